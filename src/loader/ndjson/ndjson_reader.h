// The NDJSON reader: a file of one flat JSON object a line, handed out line
// by line through a window over the file, and the parser of one line into
// its key/value entries. Only the first level of an object is kept: a value
// that is an array or an object is stepped over and marked nested.
//
// Lines end at LF; trailing space, tab and CR are not part of a line, and a
// line of nothing but blanks is skipped, never counted. Bytes are not
// checked as UTF-8 here (the cell store does that) and a byte-order mark is
// an ordinary byte, so a file starting with one fails on its first line.
//
// Invariants:
//  1. A ParsedLine's buffers only grow, by doubling from 256 bytes; a text
//     value's data points into the value buffer and stays valid until the
//     next parse of the same line record.
//  2. Every key and every text value is followed by a NUL byte.
//  3. The window holds at least one whole line; it grows (accounted) only
//     while a line does not fit, so memory follows the longest line, not
//     the file.
//
// Threads: a ParsedLine or a NdjsonFile belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "core/error_code.h"
#include "core/status.h"
#include "loader/frame/cell_store.h"
#include "storage/file_layer.h"

namespace zeq {

inline constexpr uint32_t kNdjsonMaxEntries = 128;
inline constexpr uint32_t kNdjsonKeyKept = 64;  // bytes of a key a name keeps

struct NdjsonEntry {
  uint32_t key_offset = 0;  // into the key buffer
  uint32_t key_length = 0;  // up to the first NUL
  SourceValue value;
};

struct ParsedLine {
  char* keys = nullptr;
  uint64_t key_capacity = 0;
  uint64_t key_used = 0;
  char* values = nullptr;
  uint64_t value_capacity = 0;
  uint64_t value_used = 0;
  NdjsonEntry entries[kNdjsonMaxEntries];
  uint32_t entry_count = 0;
  uint8_t out_of_memory = 0;
};

void parsed_line_free(ParsedLine& line);

// One line (without its LF): none, source_malformed, buffer_too_small past
// 128 pairs, out_of_memory when a buffer cannot grow.
ErrorCode parse_ndjson_line(const char* bytes, uint64_t length, ParsedLine& line);

inline const char* line_key(const ParsedLine& line, uint32_t entry) {
  return line.keys + line.entries[entry].key_offset;
}

// The part of a key that a column name keeps: at most 64 bytes, never
// ending inside a UTF-8 sequence.
uint32_t key_kept_length(const char* key, uint32_t length);

// Key folding: A-Z as a-z and a space as an underscore on both sides; the
// key compared over its kept part, the name over its whole length.
bool key_equals_name(const char* key, uint32_t key_length, const char* name);

// The first entry whose key folds equal to the name, or -1.
int32_t find_line_key(const ParsedLine& line, const char* name);

// The next non-blank line of the bytes from *position: its first byte that
// is neither space nor tab and its length without trailing blanks; the
// position moves past its LF. False at the end.
bool next_ndjson_line(const char* buffer, uint64_t length, uint64_t* position, uint64_t* start, uint64_t* line_length);

inline constexpr uint64_t kNdjsonWindowBytes = 1u << 20;

struct NdjsonFile {
  FileRecord* file = nullptr;
  uint64_t size = 0;
  char* window = nullptr;
  uint64_t capacity = 0;
  uint64_t length = 0;    // bytes held
  uint64_t base = 0;      // file offset of window[0]
  uint64_t position = 0;  // within the window: where the next line starts
  bool at_eof = false;
};

// Opens the file read-only: the file layer's code, 13201 for an empty file,
// 40002 for the window.
Status ndjson_file_open(const char* path, NdjsonFile& file, uint64_t window_bytes = kNdjsonWindowBytes);
// The next non-blank line: 1 with the line, 0 at the end, or the negated
// code of a read (40002 when a line outgrows the memory budget). The line
// stays valid until the next call.
int32_t ndjson_file_next(NdjsonFile& file, const char** line, uint64_t* length);
// The file offset where the next line starts.
inline uint64_t ndjson_file_offset(const NdjsonFile& file) { return file.base + file.position; }
void ndjson_file_close(NdjsonFile& file);

}  // namespace zeq
