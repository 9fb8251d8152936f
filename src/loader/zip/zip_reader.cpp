/*
 * Reads a ZIP archive by way of its central directory, which is loaded into memory once when the
 * archive opens. Looking up a name walks that directory and yields an entry. The entry can then be
 * read raw, extracted whole into memory, or streamed through a buffer the caller owns. All three
 * find the data through the entry's local header and go back to the archive's file, so the archive
 * must stay open meanwhile. Extraction checks size and CRC itself, whereas a stream gathers both
 * as it is read and leaves the final comparison to a separate check.
 */
#include "loader/zip/zip_reader.h"

#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "loader/files/loader_file.h"
#include "loader/zip/inflate.h"

namespace zeq {
namespace {

// Signatures as they read after a little-endian load: the stored bytes 50 4B 05 06 become
// 0x06054b50.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kDirectoryHeaderSize = 46;
constexpr uint64_t kLocalHeaderSize = 30;
// The comment's length is a 16-bit field, so a record that ends the file starts at most 22 + 65535
// = 65557 bytes before the end. Bytes appended after the archive use up the same window.
constexpr uint64_t kTailWindow = kEndRecordSize + 65535;

constexpr Status malformed() { return status_of(ErrorCode::source_malformed); }

// The whole range or 13201; the file layer's failures as they came.
Status read_exact(FileRecord* file, uint64_t offset, void* buffer, uint64_t length) {
  const Outcome<uint64_t> got = loader_read_at(file, offset, buffer, length);
  if (!got.status.ok()) return got.status;
  return got.value == length ? status_ok() : malformed();
}

struct EndRecord {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Needs 22 readable bytes at p. The fields are widened to 64 bits, so that later sums of offset
// and size cannot wrap.
EndRecord end_record_at(const uint8_t* tail, uint64_t tail_length, uint64_t p) {
  return {load_u16_le(tail_length, tail, p + 10), load_u32_le(tail_length, tail, p + 12),
          load_u32_le(tail_length, tail, p + 16)};
}

// A record is taken only when it describes a directory that ends before it
// and opens with a directory header (or an empty one), so that a stray
// signature in a comment or in appended bytes is passed over.
Status consistent_at(const ZipArchive& archive, const EndRecord& e, uint64_t record_at, bool* consistent) {
  *consistent = false;
  // All-ones fields are how ZIP64 says that the real value is stored elsewhere. Such a record is
  // passed over, and the search goes on.
  if (e.entries == 0xFFFF || e.size == 0xFFFFFFFFu || e.offset == 0xFFFFFFFFu) return status_ok();
  // The directory may end before the record without touching it. With the record at 1000, offset
  // 900 and size 100 pass, while offset 901 and size 100 do not.
  if (e.offset + e.size > record_at) return status_ok();
  if (e.size == 0) {
    *consistent = e.entries == 0;
    return status_ok();
  }
  if (e.size < kDirectoryHeaderSize) return status_ok();
  uint8_t signature[4];
  // A failed read ends the whole search with its own status instead of counting as an inconsistent
  // record.
  const Status read = read_exact(archive.file, e.offset, signature, sizeof signature);
  if (!read.ok()) return read;
  *consistent = load_u32_le(sizeof signature, signature, 0) == kDirectorySignature;
  return status_ok();
}

// The end record, searched backwards over the tail window: the last
// consistent one whose comment reaches the end of the file exactly, else
// (bytes appended after the archive, which other readers accept) the last
// consistent one whose comment lies within the file. -1 when there is none.
Status find_end_record(const ZipArchive& archive, const uint8_t* tail, uint64_t tail_length, int64_t* found) {
  *found = -1;
  const uint64_t tail_start = archive.file_size - tail_length;
  for (const bool exact : {true, false}) {
    // The caller guarantees at least 22 bytes of tail, so the subtraction cannot go below zero.
    // The index is signed so that the loop can end after testing offset 0.
    for (int64_t at = static_cast<int64_t>(tail_length - kEndRecordSize); at >= 0; --at) {
      const uint64_t p = static_cast<uint64_t>(at);
      if (load_u32_le(tail_length, tail, p) != kEndSignature) continue;
      const uint64_t comment = load_u16_le(tail_length, tail, p + 20);
      const uint64_t after = tail_length - p - kEndRecordSize;
      // For a record at 100 in a 127-byte tail, 5 bytes follow it. The first pass wants a comment
      // length of exactly 5; the second accepts 0 to 4, since 5 has already been tried.
      if (exact ? comment != after : comment >= after) continue;
      bool consistent = false;
      const Status checked = consistent_at(archive, end_record_at(tail, tail_length, p), tail_start + p, &consistent);
      if (!checked.ok()) return checked;
      if (consistent) {
        *found = at;
        return status_ok();
      }
    }
  }
  return status_ok();
}

// Leaves the directory's size at 0 until its bytes have been read. On a late failure the block
// stays attached to the archive, and zip_open releases it through zip_close.
Status load_directory(ZipArchive& archive) {
  if (archive.file_size <= 21) return malformed();
  const uint64_t tail_length = archive.file_size < kTailWindow ? archive.file_size : kTailWindow;
  uint8_t* tail = static_cast<uint8_t*>(mem_alloc(tail_length));
  if (tail == nullptr) return status_of(ErrorCode::out_of_memory);
  Status status = read_exact(archive.file, archive.file_size - tail_length, tail, tail_length);
  int64_t found = -1;
  if (status.ok()) status = find_end_record(archive, tail, tail_length, &found);
  if (status.ok() && found < 0) status = malformed();
  uint64_t entries = 0, size = 0, offset = 0;
  if (status.ok()) {
    const EndRecord e = end_record_at(tail, tail_length, static_cast<uint64_t>(found));
    entries = e.entries;
    size = e.size;
    offset = e.offset;
    if (entries == 0xFFFF || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) status = malformed();
    if (offset + size > archive.file_size) status = malformed();
  }
  mem_free(tail);
  if (!status.ok()) return status;
  // An empty directory still asks for one byte, so that a zero-size request never reaches the
  // allocator.
  archive.directory = static_cast<uint8_t*>(mem_alloc(size == 0 ? 1 : size));
  if (archive.directory == nullptr) return status_of(ErrorCode::out_of_memory);
  status = read_exact(archive.file, offset, archive.directory, size);
  if (!status.ok()) return status;
  archive.directory_size = size;
  archive.entry_count = static_cast<uint32_t>(entries);
  return status_ok();
}

// Where the entry's stored bytes begin, after its local header; they must
// end within the file.
Status data_start(const ZipArchive& archive, const ZipEntry& entry, uint64_t* start) {
  // The file pointer is null after zip_close, so reading an entry from a closed archive is refused
  // here.
  if (archive.file == nullptr) return status_of(ErrorCode::invalid_argument);
  uint8_t header[kLocalHeaderSize];
  if (entry.local_header_offset > archive.file_size) return malformed();
  const Status status = read_exact(archive.file, entry.local_header_offset, header, sizeof header);
  if (!status.ok()) return status;
  // The name and extra lengths come from the local header, because its extra field may differ in
  // length from the directory's copy. A header at 100 with a 5-byte name and 4 extra bytes puts
  // the data at 100 + 30 + 5 + 4 = 139.
  if (load_u32_le(sizeof header, header, 0) != kLocalSignature) return malformed();
  *start = entry.local_header_offset + kLocalHeaderSize + load_u16_le(sizeof header, header, 26) +
           load_u16_le(sizeof header, header, 28);
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (*start > archive.file_size || entry.compressed_size > archive.file_size - *start) return malformed();
  return status_ok();
}

}  // namespace

Status zip_open(const char* path, ZipArchive& archive) {
  archive = ZipArchive{};
  const Status opened = loader_file_open(path, &archive.file);
  if (!opened.ok()) return opened;
  archive.owns_file = 1;
  Status status;
  const Outcome<int64_t> size = loader_file_size(archive.file);
  if (!size.status.ok()) {
    status = size.status;
  } else {
    archive.file_size = static_cast<uint64_t>(size.value);
    status = load_directory(archive);
  }
  // Every failure after the file was opened ends here, so a failed open leaves neither a directory
  // block nor an open file behind.
  if (!status.ok()) zip_close(archive);
  return status;
}

// Clears the pointers and the ownership flag, so that later lookups find nothing and the file is
// not closed twice.
void zip_close(ZipArchive& archive) {
  mem_free(archive.directory);
  archive.directory = nullptr;
  archive.directory_size = 0;
  if (archive.owns_file != 0) loader_file_close(archive.file);
  archive.file = nullptr;
  archive.owns_file = 0;
}

// Scans linearly and takes the first record whose name matches byte for byte, case included; a
// later duplicate is never reached. An absent name is a success with *found false, and *entry is
// then left untouched.
Status zip_find_entry(const ZipArchive& archive, const char* name, bool* found, ZipEntry* entry) {
  *found = false;
  const uint64_t size = archive.directory_size;
  const uint8_t* dir = archive.directory;
  if (size < kDirectoryHeaderSize || dir == nullptr) return status_ok();
  const uint64_t wanted = std::strlen(name);
  uint64_t at = 0;
  for (;;) {
    // At least 46 bytes remain here, by the size test before the loop or the one at its end, so
    // the fixed header lies inside the directory.
    if (load_u32_le(size, dir, at) != kDirectorySignature) return malformed();
    const uint64_t name_length = load_u16_le(size, dir, at + 28);
    const uint64_t record = kDirectoryHeaderSize + name_length + load_u16_le(size, dir, at + 30) +
                            load_u16_le(size, dir, at + 32);
    // Must come before the name comparison: it proves that the name lies within the directory. It
    // also keeps the next step from passing the end.
    if (record > size - at) return malformed();
    if (name_length == wanted && std::memcmp(dir + at + kDirectoryHeaderSize, name, wanted) == 0) {
      ZipEntry e;
      // The comparison used the full name, but the copy in the entry is cut to fit its array with
      // a terminator. A long name can therefore match and still come back shortened.
      const uint64_t kept = name_length < sizeof e.name ? name_length : sizeof e.name - 1;
      std::memcpy(e.name, dir + at + kDirectoryHeaderSize, kept);
      e.name[kept] = 0;
      e.method = load_u16_le(size, dir, at + 10);
      e.crc32 = load_u32_le(size, dir, at + 16);
      e.compressed_size = load_u32_le(size, dir, at + 20);
      e.uncompressed_size = load_u32_le(size, dir, at + 24);
      e.local_header_offset = load_u32_le(size, dir, at + 42);
      // The ZIP64 markers are checked for the matching record alone, so such an entry does not
      // hinder the lookup of others.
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

// Gives the bytes as stored, still compressed for method 8; the caller frees them with mem_free.
// The block has one spare byte past the data, left unset here, which zip_extract needs for its
// terminator.
Status zip_read_raw(const ZipArchive& archive, const ZipEntry& entry, uint8_t** out) {
  *out = nullptr;
  uint64_t start = 0;
  Status status = data_start(archive, entry, &start);
  if (!status.ok()) return status;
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
    // One byte above the declared size makes an excess visible. With 100 declared the cap is 101:
    // output of 101 bytes returns and fails the size comparison below, while 102 stops the
    // inflater with buffer_too_small.
    const uint64_t cap = declared < kZipExtractCap ? declared + 1 : kZipExtractCap;
    status = inflate_to_buffer(raw, entry.compressed_size, declared, cap, &content, &content_length);
    mem_free(raw);
    if (!status.ok()) {
      // Running into a cap set by the declared size means that the directory and the data
      // disagree, hence corrupted. At the general extraction cap the status stays
      // buffer_too_small.
      if (status.code == ErrorCode::buffer_too_small && declared < kZipExtractCap) {
        return status_of(ErrorCode::corrupted);
      }
      return status;
    }
  } else {
    // Fits in the spare byte zip_read_raw allocates, and gives stored content the same terminator
    // as inflated content.
    content[content_length] = 0;
  }
  // The CRC-32 of no bytes is 0, so empty content needs no call.
  const uint32_t crc = content_length == 0 ? 0 : crc32(content, content_length);
  if (content_length != entry.uncompressed_size || crc != entry.crc32) {
    mem_free(content);
    return status_of(ErrorCode::corrupted);
  }
  *out = content;
  *length = content_length;
  return status_ok();
}

Status zip_stream_open(const ZipArchive& archive, const ZipEntry& entry, ZipEntryStream* stream) {
  *stream = ZipEntryStream{};
  if (entry.method != 0 && entry.method != 8) return malformed();
  uint64_t start = 0;
  const Status status = data_start(archive, entry, &start);
  if (!status.ok()) return status;
  // Kept as a pointer, so the archive must stay in place and open for as long as the stream is
  // read.
  stream->archive = &archive;
  stream->method = entry.method;
  stream->data_offset = start;
  stream->data_length = entry.compressed_size;
  stream->expected_crc = entry.crc32;
  stream->expected_size = entry.uncompressed_size;
  if (entry.method == 8) {
    stream->input = static_cast<uint8_t*>(mem_alloc(kZipStreamInput));
    if (stream->input == nullptr) return status_of(ErrorCode::out_of_memory);
    stream->inflater.input = stream->input;
    // The input window starts empty; this flag makes the first read fill it. With no compressed
    // bytes at all it stays 0, and the inflater then reports a malformed stream.
    stream->inflater.input_more = entry.compressed_size > 0 ? 1 : 0;
  }
  return status_ok();
}

namespace {

// Tops the window up from the file once the unread input runs low, keeping
// the few bytes before the position that a stored block may give back.
Status refill_input(ZipEntryStream& s) {
  InflateState& in = s.inflater;
  if (in.input_more == 0 || in.input_length - in.position >= kZipStreamInput / 2) return status_ok();
  const uint64_t keep_from = in.position > kInflateInputKeep ? in.position - kInflateInputKeep : 0;
  // With the position at 5000 and 5400 bytes loaded, the move starts at 4984: 416 bytes go to the
  // front and the position becomes 16. The ranges may overlap, hence memmove.
  std::memmove(s.input, s.input + keep_from, in.input_length - keep_from);
  in.input_length -= keep_from;
  in.position -= keep_from;
  uint64_t want = kZipStreamInput - in.input_length;
  if (want > s.data_length - s.data_taken) want = s.data_length - s.data_taken;
  const Status read = read_exact(s.archive->file, s.data_offset + s.data_taken, s.input + in.input_length, want);
  if (!read.ok()) return read;
  s.data_taken += want;
  in.input_length += want;
  // Once the last compressed byte is in the window, the inflater must no longer stop at its input
  // margin, or the end of the stream would never be decoded.
  if (s.data_taken == s.data_length) in.input_more = 0;
  return status_ok();
}

}  // namespace

// Appends at *fill and advances it. For method 8 the bytes before *fill serve as the match window,
// so they must be earlier output of this stream. Inside a Huffman block 257 free bytes or fewer
// give success with no progress, so the caller has to make more room than that.
Status zip_stream_read(ZipEntryStream* stream, uint8_t* output, uint64_t capacity, uint64_t* fill) {
  ZipEntryStream& s = *stream;
  if (s.done != 0 || *fill >= capacity) return status_ok();
  const uint64_t before = *fill;
  Status status;
  if (s.method == 0) {
    uint64_t n = capacity - before;
    if (n > s.data_length - s.data_taken) n = s.data_length - s.data_taken;
    status = read_exact(s.archive->file, s.data_offset + s.data_taken, output + before, n);
    if (!status.ok()) return status;
    s.data_taken += n;
    *fill = before + n;
    if (s.data_taken == s.data_length) s.done = 1;
  } else {
    // A step that stopped for input alone goes on once the window is topped up.
    for (;;) {
      status = refill_input(s);
      if (!status.ok()) return status;
      const uint64_t at = *fill;
      status = inflate_step(s.inflater, output, capacity, fill);
      if (!status.ok()) return status;
      if (s.inflater.done != 0) {
        s.done = 1;
        break;
      }
      // Goes round again only if nothing was written, more input exists and there is room to
      // write. Without the loop, a caller could get an empty read in the middle of a stream.
      if (*fill != at || s.inflater.input_more == 0 || capacity - *fill <= 257) break;
    }
  }
  s.produced += *fill - before;
  s.running_crc = crc32_update(s.running_crc, *fill - before, output + before);
  // Stops an oversized member early, though the bytes of this call are already in the output by
  // then.
  if (s.produced > s.expected_size) return status_of(ErrorCode::corrupted);
  return status_ok();
}

// Compares the totals so far, so it means something only once the stream is done. The running CRC
// is kept without its final inversion, which is applied here.
Status zip_stream_check(const ZipEntryStream& s) {
  if (s.produced != s.expected_size || (s.running_crc ^ 0xFFFFFFFFu) != s.expected_crc) {
    return status_of(ErrorCode::corrupted);
  }
  return status_ok();
}

// The inflater holds a second pointer to the freed window, so the whole stream is reset, not just
// the one field.
void zip_stream_close(ZipEntryStream* stream) {
  mem_free(stream->input);
  *stream = ZipEntryStream{};
}

}  // namespace zeq
