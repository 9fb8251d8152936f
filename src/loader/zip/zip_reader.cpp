#include "loader/zip/zip_reader.h"

#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "loader/files/loader_file.h"
#include "loader/zip/inflate.h"
#include "storage/file_object.h"

namespace zeq {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kDirectoryHeaderSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kTailWindow = kEndRecordSize + 65535;

constexpr Status malformed() { return status_of(ErrorCode::source_malformed); }

// The whole range or 13201; the file layer's failures as they came.
Status read_exact(FileRecord* file, uint64_t offset, void* buffer, uint64_t length) {
  const Outcome<uint64_t> got = loader_read_at(file, offset, buffer, length);
  if (!got.status.ok()) return got.status;
  return got.value == length ? status_ok() : malformed();
}

Status load_directory(ZipArchive& archive) {
  if (archive.file_size <= 21) return malformed();
  const uint64_t tail_length = archive.file_size < kTailWindow ? archive.file_size : kTailWindow;
  uint8_t* tail = static_cast<uint8_t*>(mem_alloc(tail_length));
  if (tail == nullptr) return status_of(ErrorCode::out_of_memory);
  Status status = read_exact(archive.file, archive.file_size - tail_length, tail, tail_length);
  int64_t found = -1;
  if (status.ok()) {
    // The comment length must reach the end of the file exactly, so that a
    // signature inside a comment or appended data is not taken for the record.
    for (int64_t at = static_cast<int64_t>(tail_length - kEndRecordSize); at >= 0; --at) {
      const uint64_t p = static_cast<uint64_t>(at);
      if (load_u32_le(tail_length, tail, p) != kEndSignature) continue;
      if (load_u16_le(tail_length, tail, p + 20) == tail_length - p - kEndRecordSize) {
        found = at;
        break;
      }
    }
    if (found < 0) status = malformed();
  }
  uint64_t entries = 0, size = 0, offset = 0;
  if (status.ok()) {
    const uint64_t p = static_cast<uint64_t>(found);
    entries = load_u16_le(tail_length, tail, p + 10);
    size = load_u32_le(tail_length, tail, p + 12);
    offset = load_u32_le(tail_length, tail, p + 16);
    if (entries == 0xFFFF || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) status = malformed();
    if (offset + size > archive.file_size) status = malformed();
  }
  mem_free(tail);
  if (!status.ok()) return status;
  archive.directory = static_cast<uint8_t*>(mem_alloc(size == 0 ? 1 : size));
  if (archive.directory == nullptr) return status_of(ErrorCode::out_of_memory);
  status = read_exact(archive.file, offset, archive.directory, size);
  if (!status.ok()) return status;
  archive.directory_size = size;
  archive.entry_count = static_cast<uint32_t>(entries);
  return status_ok();
}

}  // namespace

Status zip_open(const char* path, ZipArchive& archive) {
  archive = ZipArchive{};
  const Status opened = file_open_impl(path, &archive.file);
  if (!opened.ok()) return opened;
  archive.owns_file = 1;
  Status status;
  const Outcome<int64_t> size = file_size(*archive.file);
  if (!size.status.ok()) {
    status = size.status;
  } else {
    archive.file_size = static_cast<uint64_t>(size.value);
    status = load_directory(archive);
  }
  if (!status.ok()) zip_close(archive);
  return status;
}

void zip_close(ZipArchive& archive) {
  mem_free(archive.directory);
  archive.directory = nullptr;
  archive.directory_size = 0;
  if (archive.owns_file != 0) loader_file_close(archive.file);
  archive.file = nullptr;
  archive.owns_file = 0;
}

Status zip_find_entry(const ZipArchive& archive, const char* name, bool* found, ZipEntry* entry) {
  *found = false;
  const uint64_t size = archive.directory_size;
  const uint8_t* dir = archive.directory;
  if (size < kDirectoryHeaderSize || dir == nullptr) return status_ok();
  const uint64_t wanted = std::strlen(name);
  uint64_t at = 0;
  for (;;) {
    if (load_u32_le(size, dir, at) != kDirectorySignature) return malformed();
    const uint64_t name_length = load_u16_le(size, dir, at + 28);
    const uint64_t record = kDirectoryHeaderSize + name_length + load_u16_le(size, dir, at + 30) +
                            load_u16_le(size, dir, at + 32);
    if (record > size - at) return malformed();
    if (name_length == wanted && std::memcmp(dir + at + kDirectoryHeaderSize, name, wanted) == 0) {
      ZipEntry e;
      const uint64_t kept = name_length < sizeof e.name ? name_length : sizeof e.name - 1;
      std::memcpy(e.name, dir + at + kDirectoryHeaderSize, kept);
      e.name[kept] = 0;
      e.method = load_u16_le(size, dir, at + 10);
      e.crc32 = load_u32_le(size, dir, at + 16);
      e.compressed_size = load_u32_le(size, dir, at + 20);
      e.uncompressed_size = load_u32_le(size, dir, at + 24);
      e.local_header_offset = load_u32_le(size, dir, at + 42);
      if (e.compressed_size == 0xFFFFFFFFu || e.uncompressed_size == 0xFFFFFFFFu ||
          e.local_header_offset == 0xFFFFFFFFu) {
        return malformed();
      }
      *entry = e;
      *found = true;
      return status_ok();
    }
    at += record;
    if (size - at < kDirectoryHeaderSize) return status_ok();
  }
}

Status zip_read_raw(const ZipArchive& archive, const ZipEntry& entry, uint8_t** out) {
  *out = nullptr;
  if (archive.file == nullptr) return status_of(ErrorCode::invalid_argument);
  uint8_t header[kLocalHeaderSize];
  if (entry.local_header_offset > archive.file_size) return malformed();
  Status status = read_exact(archive.file, entry.local_header_offset, header, sizeof header);
  if (!status.ok()) return status;
  if (load_u32_le(sizeof header, header, 0) != kLocalSignature) return malformed();
  const uint64_t start = entry.local_header_offset + kLocalHeaderSize + load_u16_le(sizeof header, header, 26) +
                         load_u16_le(sizeof header, header, 28);
  if (start > archive.file_size || entry.compressed_size > archive.file_size - start) return malformed();
  uint8_t* data = static_cast<uint8_t*>(mem_alloc(entry.compressed_size + 1));
  if (data == nullptr) return status_of(ErrorCode::out_of_memory);
  status = read_exact(archive.file, start, data, entry.compressed_size);
  if (!status.ok()) {
    mem_free(data);
    return status;
  }
  *out = data;
  return status_ok();
}

Status zip_extract(const ZipArchive& archive, const ZipEntry& entry, uint8_t** out, uint64_t* length) {
  *out = nullptr;
  *length = 0;
  if (entry.method != 0 && entry.method != 8) return malformed();
  uint8_t* raw = nullptr;
  Status status = zip_read_raw(archive, entry, &raw);
  if (!status.ok()) return status;
  uint8_t* content = raw;
  uint64_t content_length = entry.compressed_size;
  if (entry.method == 8) {
    // Inflating stops once the output passes the declared size: a member
    // that inflates to more than its directory says is refused before it
    // can fill memory.
    const uint64_t declared = entry.uncompressed_size;
    const uint64_t cap = declared < kZipExtractCap ? declared + 1 : kZipExtractCap;
    status = inflate_to_buffer(raw, entry.compressed_size, declared, cap, &content, &content_length);
    mem_free(raw);
    if (!status.ok()) {
      if (status.code == ErrorCode::buffer_too_small && declared < kZipExtractCap) {
        return status_of(ErrorCode::corrupted);
      }
      return status;
    }
  } else {
    content[content_length] = 0;
  }
  const uint32_t crc = content_length == 0 ? 0 : crc32(content, content_length);
  if (content_length != entry.uncompressed_size || crc != entry.crc32) {
    mem_free(content);
    return status_of(ErrorCode::corrupted);
  }
  *out = content;
  *length = content_length;
  return status_ok();
}

}  // namespace zeq
