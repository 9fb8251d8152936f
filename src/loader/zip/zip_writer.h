// Writing a zip archive into a file, one deflated entry at a time: the
// single-disk, non-ZIP64 subset that the zip reader reads and that
// spreadsheet packages need.
//
// Single pass: an entry's local header goes out with zero CRC and sizes, its
// compressed bytes stream behind it, and its end writes the three fields
// into the header in place (positioned writes, so no seek is shared). The
// finish writes the central directory and the end record and closes the
// file. Every entry bears one fixed time stamp; no clock is read.
//
// States: idle -> entry open (zip_begin_entry) -> idle (zip_end_entry,
// whether it succeeded or not) -> finished (zip_finish: the file is closed
// and every call refuses). A short write sets `failed`, which is sticky:
// later calls refuse and the finish writes no directory but still closes
// the file, so the caller can remove it. Offsets of 0xFFFFFFFF and beyond do
// not fit the 32-bit fields and are refused, as are entries of 4 GiB.
//
// The caller opens the file, zeroes the writer's counters with
// zip_writer_init and owns the record (about 700 KiB: allocate it). No
// messages are written here; the caller words them.
//
// Threads: a writer belongs to one thread from init to finish.
#pragma once

#include <cstdint>

#include "loader/zip/deflate.h"

namespace zeq {

inline constexpr uint32_t kZipMaxEntries = 80;
inline constexpr uint32_t kZipNameBytes = 64;
inline constexpr uint64_t kZipOffsetLimit = 0xFFFFFFFFull;
inline constexpr uint32_t kZipStageBytes = 32768;

struct ZipEntryRecord {
  char name[kZipNameBytes];  // NUL-terminated, 1 to 63 bytes
  uint32_t name_length;
  uint32_t crc32;
  uint64_t compressed_size;
  uint64_t uncompressed_size;
  uint64_t local_header_offset;
};

struct ZipWriter {
  int fd;             // the archive file; -1 once finished
  uint64_t position;  // where the next byte goes
  ZipEntryRecord entries[kZipMaxEntries];
  uint32_t entry_count;
  uint8_t entry_open;
  uint8_t failed;
  uint32_t running_crc;
  uint64_t uncompressed_size;
  uint64_t compressed_size;
  // Small writes collect here before the checksum and the encoder see them.
  uint8_t stage[kZipStageBytes];
  uint32_t stage_fill;
  DeflateState encoder;
};

// A writer over an open file descriptor (written from offset 0).
void zip_writer_init(ZipWriter& writer, int fd);
bool zip_begin_entry(ZipWriter& writer, const char* name);
bool zip_write(ZipWriter& writer, const void* bytes, uint64_t length);
bool zip_end_entry(ZipWriter& writer);
// True only when the directory, the end record, the sync and the close all
// succeeded.
bool zip_finish(ZipWriter& writer);

}  // namespace zeq
