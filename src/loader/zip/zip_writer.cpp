/*
 * Builds a zip archive front to back at a running file position. Content passes through a stage
 * buffer to the checksum and the deflate encoder, whose output comes back through a callback that
 * writes it to the file and counts it. Ending an entry patches its local header and admits it to
 * the in-memory table from which the finish writes the directory. Calls run init, then begin,
 * write and end for an entry, then finish; a failed file write sticks and stops further entries.
 */
#include "loader/zip/zip_writer.h"

#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "platform/file.h"

namespace zeq {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kDosTime = 0x0000;  // 00:00:00
constexpr uint16_t kDosDate = 0x5C21;  // 1 January 2026
constexpr uint32_t kLocalHeaderBytes = 30;
constexpr uint32_t kCentralHeaderBytes = 46;
constexpr uint32_t kEndRecordBytes = 22;

// A short write counts as a failure even when the call itself reports success. The position moves
// only after a full write, and the flag set here is what later calls test.
bool write_out(ZipWriter& w, const void* bytes, uint64_t length) {
  uint64_t done = 0;
  if (platform::file_pwrite(w.fd, w.position, bytes, length, &done) != 0 || done != length) {
    w.failed = 1;
    return false;
  }
  w.position += length;
  return true;
}

// The encoder's output callback: user is the writer given to deflate_reset, and a nonzero return
// reports a failed write. The local header does not pass through here, so compressed_size counts
// deflated bytes alone.
int sink_write(void* user, const uint8_t* bytes, uint64_t length) {
  auto& w = *static_cast<ZipWriter*>(user);
  if (!write_out(w, bytes, length)) return 1;
  w.compressed_size += length;
  return 0;
}

// Hands the staged bytes to the checksum and the encoder.
bool drain_stage(ZipWriter& w) {
  if (w.stage_fill == 0) return true;
  w.running_crc = crc32_update(w.running_crc, w.stage_fill, w.stage);
  const bool ok = deflate_write(w.encoder, w.stage, w.stage_fill);
  w.stage_fill = 0;
  return ok;
}

}  // namespace

void zip_writer_init(ZipWriter& w, int fd) {
  w.fd = fd;
  w.position = 0;
  w.entry_count = 0;
  w.entry_open = 0;
  w.failed = 0;
  w.stage_fill = 0;
  w.encoder.active = 0;
}

bool zip_begin_entry(ZipWriter& w, const char* name) {
  if (w.fd < 0 || w.entry_open != 0 || w.failed != 0 || w.entry_count >= kZipMaxEntries || name == nullptr) {
    return false;
  }
  const size_t length = std::strlen(name);
  // At most 63 bytes, so the zeroed record keeps a terminating NUL after the name.
  if (length < 1 || length >= kZipNameBytes) return false;
  // The directory keeps the offset in 32 bits; past it the archive would
  // point at the wrong bytes.
  if (w.position >= kZipOffsetLimit) return false;
  // The slot is filled now but counted only by zip_end_entry, so an entry that fails is
  // overwritten by the next one and stays out of the directory.
  ZipEntryRecord& e = w.entries[w.entry_count];
  std::memset(&e, 0, sizeof e);
  std::memcpy(e.name, name, length);
  e.name_length = static_cast<uint32_t>(length);
  e.local_header_offset = w.position;
  uint8_t header[kLocalHeaderBytes + kZipNameBytes] = {};
  store_u32_le(sizeof header, header, 0, kLocalSignature);
  store_u16_le(sizeof header, header, 4, kVersion);
  store_u16_le(sizeof header, header, 6, 0);
  store_u16_le(sizeof header, header, 8, kMethodDeflate);
  store_u16_le(sizeof header, header, 10, kDosTime);
  store_u16_le(sizeof header, header, 12, kDosDate);
  // CRC and sizes (14..25) stay zero until the entry ends.
  store_u16_le(sizeof header, header, 26, static_cast<uint16_t>(length));
  store_u16_le(sizeof header, header, 28, 0);
  std::memcpy(header + kLocalHeaderBytes, name, length);
  if (!write_out(w, header, kLocalHeaderBytes + length)) return false;
  w.running_crc = 0xFFFFFFFFu;
  w.uncompressed_size = 0;
  w.compressed_size = 0;
  w.stage_fill = 0;
  // The encoder gets this writer's address as callback data, so the writer must not move while the
  // entry is open.
  deflate_reset(w.encoder, &sink_write, &w);
  w.entry_open = 1;
  return true;
}

bool zip_write(ZipWriter& w, const void* bytes, uint64_t length) {
  if (w.entry_open == 0 || w.failed != 0) return false;
  const auto* p = static_cast<const uint8_t*>(bytes);
  w.uncompressed_size += length;
  // With 30,000 bytes staged, a write of 2,768 still fits exactly; one of 3,000 drains the stage
  // first and is then staged alone.
  if (length <= kZipStageBytes - w.stage_fill) {
    std::memcpy(w.stage + w.stage_fill, p, length);
    w.stage_fill += static_cast<uint32_t>(length);
    return true;
  }
  if (!drain_stage(w)) return false;
  if (length < kZipStageBytes) {
    std::memcpy(w.stage, p, length);
    w.stage_fill = static_cast<uint32_t>(length);
    return true;
  }
  // A block of a full stage or more skips the copy. The stage was drained above, so checksum and
  // encoder still see the bytes in the order written.
  w.running_crc = crc32_update(w.running_crc, length, p);
  return deflate_write(w.encoder, p, length);
}

bool zip_end_entry(ZipWriter& w) {
  if (w.entry_open == 0) return false;
  // Cleared before anything can fail, so either result leaves no entry open.
  w.entry_open = 0;
  const bool drained = w.failed == 0 && drain_stage(w);
  // deflate_finish stands first in the condition so that it runs even when the drain failed.
  if (!deflate_finish(w.encoder) || !drained || w.failed != 0) return false;
  ZipEntryRecord& e = w.entries[w.entry_count];
  // The final inversion pairs with the all-ones start value set in zip_begin_entry, as the zip
  // CRC-32 requires.
  e.crc32 = w.running_crc ^ 0xFFFFFFFFu;
  e.compressed_size = w.compressed_size;
  e.uncompressed_size = w.uncompressed_size;
  if (e.compressed_size >= kZipOffsetLimit || e.uncompressed_size >= kZipOffsetLimit) return false;
  uint8_t fields[12];
  store_u32_le(sizeof fields, fields, 0, e.crc32);
  store_u32_le(sizeof fields, fields, 4, static_cast<uint32_t>(e.compressed_size));
  store_u32_le(sizeof fields, fields, 8, static_cast<uint32_t>(e.uncompressed_size));
  uint64_t done = 0;
  // Fills header bytes 14 to 25: CRC, compressed size, uncompressed size. The write goes behind
  // w.position, which therefore stays at the end of the data.
  if (platform::file_pwrite(w.fd, e.local_header_offset + 14, fields, sizeof fields, &done) != 0 ||
      done != sizeof fields) {
    w.failed = 1;
    return false;
  }
  ++w.entry_count;
  return true;
}

bool zip_finish(ZipWriter& w) {
  if (w.fd < 0) return false;
  bool ok = w.entry_open == 0 && w.failed == 0;
  const uint64_t directory_offset = w.position;
  uint64_t directory_size = 0;
  if (ok && directory_offset >= kZipOffsetLimit) ok = false;
  for (uint32_t i = 0; ok && i < w.entry_count; ++i) {
    const ZipEntryRecord& e = w.entries[i];
    uint8_t header[kCentralHeaderBytes + kZipNameBytes] = {};
    store_u32_le(sizeof header, header, 0, kCentralSignature);
    store_u16_le(sizeof header, header, 4, kVersion);
    store_u16_le(sizeof header, header, 6, kVersion);
    store_u16_le(sizeof header, header, 8, 0);
    store_u16_le(sizeof header, header, 10, kMethodDeflate);
    store_u16_le(sizeof header, header, 12, kDosTime);
    store_u16_le(sizeof header, header, 14, kDosDate);
    store_u32_le(sizeof header, header, 16, e.crc32);
    store_u32_le(sizeof header, header, 20, static_cast<uint32_t>(e.compressed_size));
    store_u32_le(sizeof header, header, 24, static_cast<uint32_t>(e.uncompressed_size));
    store_u16_le(sizeof header, header, 28, static_cast<uint16_t>(e.name_length));
    // Extra and comment lengths, disk, attributes: zero.
    store_u32_le(sizeof header, header, 42, static_cast<uint32_t>(e.local_header_offset));
    std::memcpy(header + kCentralHeaderBytes, e.name, e.name_length);
    ok = write_out(w, header, kCentralHeaderBytes + e.name_length);
    // The end record needs the total: names of 10 and 20 bytes give 56 + 66 = 122.
    directory_size += kCentralHeaderBytes + e.name_length;
  }
  if (ok) {
    uint8_t end[kEndRecordBytes] = {};
    store_u32_le(sizeof end, end, 0, kEndSignature);
    store_u16_le(sizeof end, end, 8, static_cast<uint16_t>(w.entry_count));
    store_u16_le(sizeof end, end, 10, static_cast<uint16_t>(w.entry_count));
    store_u32_le(sizeof end, end, 12, static_cast<uint32_t>(directory_size));
    store_u32_le(sizeof end, end, 16, static_cast<uint32_t>(directory_offset));
    ok = write_out(w, end, sizeof end);
  }
  // The bytes are on disk before the caller renames the file into place.
  if (ok && platform::file_sync(w.fd) != 0) ok = false;
  // Reached on failure too, so the descriptor is closed exactly once, and the -1 below makes a
  // second finish refuse.
  if (platform::file_close(w.fd) != 0) ok = false;
  w.fd = -1;
  return ok;
}

}  // namespace zeq
