// Reading a zip archive from a file: the single-disk, non-ZIP64 subset that
// spreadsheet packages use. The whole central directory is loaded at open;
// entries are looked up by exact name and extracted (stored or deflated)
// with a size and CRC-32 check. The end record is searched for backwards
// over the last 65,557 bytes (the record and the largest comment); bytes
// appended after the archive are accepted when the record they follow
// describes a directory that lies before it.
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
#include "loader/zip/inflate.h"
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
constexpr uint64_t kZipStreamInput = 262144;    // the stream's window over the stored bytes

// An entry read piece by piece into a buffer the caller owns and slides, so
// that an entry of any size passes through bounded memory: a stored entry is
// read from the file straight into it, a deflated one inflated from a window
// over its stored bytes. The bytes produced are counted and checksummed; a
// stream that produces more than the directory's size fails at once (70001),
// and the size and CRC-32 are compared once it is done.
struct ZipEntryStream {
  const ZipArchive* archive = nullptr;
  uint16_t method = 0;
  uint64_t data_offset = 0;  // the stored bytes' place in the file
  uint64_t data_length = 0;
  uint64_t data_taken = 0;   // stored bytes read so far
  uint8_t* input = nullptr;  // deflated: kZipStreamInput bytes, accounted
  InflateState inflater{};
  uint64_t produced = 0;
  uint32_t running_crc = 0xFFFFFFFFu;
  uint32_t expected_crc = 0;
  uint64_t expected_size = 0;
  uint8_t done = 0;  // every byte of the entry has been produced
};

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

// Opens a stream on an entry of method 0 or 8 (13201 for another method or a
// bad local header). The archive must stay open under it.
Status zip_stream_open(const ZipArchive& archive, const ZipEntry& entry, ZipEntryStream* stream);
// Appends what comes next to output[*fill, capacity). A deflated entry reads
// the last 32,768 bytes before *fill as its window: when the caller moves
// data to make room it keeps them. Success may add nothing only when the
// room is short (fewer than 258 bytes) or the stream is done. 13201 for
// malformed deflate data or an entry cut short, 70001 for more bytes than
// the directory says.
Status zip_stream_read(ZipEntryStream* stream, uint8_t* output, uint64_t capacity, uint64_t* fill);
// Once done: 70001 when the size or the CRC-32 differs from the directory.
Status zip_stream_check(const ZipEntryStream& stream);
void zip_stream_close(ZipEntryStream* stream);  // safe on a cleared or closed stream

}  // namespace zeq
