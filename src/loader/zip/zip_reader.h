// Reading a zip archive from a file: the single-disk, non-ZIP64 subset that
// spreadsheet packages use. The whole central directory is loaded at open;
// entries are looked up by exact name and extracted (stored or deflated)
// with a size and CRC-32 check.
//
// The archive owns its open file and its directory; every buffer an entry
// read returns is an accounted block that belongs to the caller (mem_free).
// Failures: 13201 for anything malformed, 70001 for a size or CRC-32 that does
// not match the directory, 40002 when a buffer is refused, the file layer's
// own codes for open and read failures. No message is written here.
//
// Threads: an archive belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/file_layer.h"

namespace zeq {

struct ZipArchive {
  FileRecord* file = nullptr;  // accounted record, owned while owns_file is set
  uint8_t owns_file = 0;
  uint64_t file_size = 0;
  uint8_t* directory = nullptr;  // the whole central directory as read
  uint64_t directory_size = 0;
  uint32_t entry_count = 0;  // as the end record says; lookups walk by byte size
};

struct ZipEntry {
  char name[260] = {};  // cut to 259 bytes
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
};

constexpr uint64_t kZipExtractCap = 268435456;  // 256 MiB

// Opens the file (UTF-8 path) read-only and loads the directory; clears the
// archive first and leaves it closed on failure.
Status zip_open(const char* path, ZipArchive& archive);
// Frees the directory and closes the file when owned. Safe on a cleared record.
void zip_close(ZipArchive& archive);
// Exact, case-sensitive name lookup. Not found is success with *found = false.
Status zip_find_entry(const ZipArchive& archive, const char* name, bool* found, ZipEntry* entry);
// The entry's stored bytes (compressed size of them) in a block one byte longer.
Status zip_read_raw(const ZipArchive& archive, const ZipEntry& entry, uint8_t** out);
// The entry's content, NUL-terminated after *length bytes, checked against the
// directory's size and CRC-32.
Status zip_extract(const ZipArchive& archive, const ZipEntry& entry, uint8_t** out, uint64_t* length);

}  // namespace zeq
