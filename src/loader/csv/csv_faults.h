// What stops a CSV file from being read, and the words that tell the user:
// the file, the line and byte offset where the fault is, and what to do.
// Offsets count bytes from the file's first byte (a byte-order mark
// included) from 0; lines count from 1, LF, CR and CR LF ending one each.
//
// Pure functions of their arguments, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

namespace zeq {

enum class CsvFaultKind : uint8_t {
  none = 0,
  unreadable,  // opening, sizing or reading failed: `status`
  empty,       // 0 bytes
  not_utf8,    // `byte` at `offset` starts no well-formed UTF-8 sequence
  nul_byte,    // a 0 byte at `offset`
  not_utf16,   // an unpaired surrogate at `offset`
  nul_char,    // a UTF-16 NUL at `offset`
};

struct CsvFault {
  CsvFaultKind kind = CsvFaultKind::none;
  Status status;
  uint64_t offset = 0;
  uint64_t line = 0;
  uint8_t byte = 0;
};

// The first byte of `bytes` that is a NUL or, with `utf8`, starts an
// ill-formed UTF-8 sequence; false when there is none.
bool csv_first_bad_byte(const uint8_t* bytes, uint64_t length, bool utf8, uint64_t* at);

// The first unpaired surrogate or NUL among UTF-16 units (the bytes after
// the byte-order mark); its offset counts the mark. False when none.
bool csv_find_utf16_fault(const uint8_t* units, uint64_t byte_count, bool big_endian, CsvFault* fault);

// "<family>: <path> is not UTF-8: byte 0xE9 at line 2, byte offset 14 - ...".
void csv_fault_text(const char* family, const char* path, const CsvFault& fault, char* out, size_t capacity);

// Malformed quoting: a closing quote followed by a byte other than the
// delimiter or a line end (`at` is that byte), or, with `open_quote`, a
// quoted field never closed (`at` is its opening quote).
void csv_quoting_text(const char* family, const char* path, bool open_quote, uint64_t line, uint64_t at, char* out,
                      size_t capacity);

// A record of `fields` fields in a file of `columns` columns.
void csv_extra_fields_text(const char* path, uint64_t line, uint64_t fields, uint64_t columns, char* out,
                           size_t capacity);

// `columns` to import where a table holds 64; `in_file` says they are the
// file's own columns rather than the specs' included ones.
void csv_too_many_columns_text(const char* path, uint64_t columns, bool in_file, char* out, size_t capacity);

}  // namespace zeq
