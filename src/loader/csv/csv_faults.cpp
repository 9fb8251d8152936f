/*
 * Finds where the text of a CSV file goes wrong and words the messages that stop an import. The
 * two scanners report the first fault through an out parameter, which they write only when they
 * return true. The message writers search for nothing: they print the kind, line and offset they
 * are handed, so a caller must first turn a window position into a file position. In the import,
 * read_into scans each fresh stretch of the window, refuse_bytes fills a CsvFault from the hit,
 * and csv_fault_text words it.
 */
#include "loader/csv/csv_faults.h"

#include <cstdio>
#include <cstring>

#include "loader/files/loader_file.h"
#include "loader/frame/text_encoding.h"

namespace zeq {
namespace {

// Room for the rest of the longest message beside the path.
constexpr size_t kShownPath = 72;

using ull = unsigned long long;

// Reads two bytes at `p`, so the caller must have checked that both lie inside the buffer.
uint32_t unit_at(const uint8_t* p, bool big_endian) {
  return big_endian ? (static_cast<uint32_t>(p[0]) << 8) | p[1] : (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

}  // namespace

// A NUL is well-formed UTF-8, so validation alone would pass it and it gets its own search. The
// importer's read_into passes `utf8` false and validates separately, because a window's end may
// cut a sequence in two.
bool csv_first_bad_byte(const uint8_t* bytes, uint64_t length, bool utf8, uint64_t* at) {
  const void* nul = std::memchr(bytes, 0, length);
  uint64_t first = nul != nullptr ? static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - bytes) : length;
  if (utf8) {
    // Only the bytes before the NUL are validated, so a bad offset found here is the earlier
    // fault. For C3 00 the NUL is at 1, and the lone C3 before it moves `first` to 0.
    const Utf8Check check = utf8_validate(first, bytes);
    if (!check.valid) first = check.bad_offset;
  }
  if (first >= length) return false;
  *at = first;
  return true;
}

bool csv_find_utf16_fault(const uint8_t* units, uint64_t byte_count, bool big_endian, CsvFault* fault) {
  uint64_t line = 1;
  bool after_cr = false;
  // An odd last byte forms no unit and is passed over without a fault.
  for (uint64_t i = 0; i + 1 < byte_count; i += 2) {
    const uint32_t unit = unit_at(units + i, big_endian);
    CsvFaultKind kind = CsvFaultKind::none;
    if (unit == 0) {
      kind = CsvFaultKind::nul_char;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate in the last unit has no partner to read and counts as unpaired.
      const bool paired = i + 3 < byte_count && unit_at(units + i + 2, big_endian) >= 0xDC00 &&
                          unit_at(units + i + 2, big_endian) <= 0xDFFF;
      if (!paired) kind = CsvFaultKind::not_utf16;
      // Steps over the low half, which would otherwise be met next and reported as unpaired.
      if (paired) i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      kind = CsvFaultKind::not_utf16;
    }
    if (kind != CsvFaultKind::none) {
      fault->kind = kind;
      // The 2 is the byte-order mark before `units`: a fault in the second unit has i = 2 and file
      // offset 4.
      fault->offset = i + 2;
      fault->line = line;
      return true;
    }
    // The CR of a CR LF has already counted the line, so its LF must not count again.
    if (unit == '\n' && !after_cr) ++line;
    if (unit == '\r') ++line;
    after_cr = unit == '\r';
  }
  return false;
}

void csv_fault_text(const char* family, const char* path, const CsvFault& f, char* out, size_t capacity) {
  char shown[kShownPath];
  loader_path_for_message(path, shown, sizeof shown);
  // %llu takes unsigned long long, which uint64_t need not be on every platform.
  const ull line = f.line;
  const ull offset = f.offset;
  switch (f.kind) {
    case CsvFaultKind::none:
    case CsvFaultKind::unreadable: loader_unreadable_text(family, path, f.status, out, capacity); break;
    case CsvFaultKind::empty:
      std::snprintf(out, capacity, "%s: %s is empty (0 bytes) - there is nothing to import", family, shown);
      break;
    case CsvFaultKind::not_utf8:
      std::snprintf(out, capacity,
                    "%s: %s is not UTF-8: byte 0x%02X at line %llu, byte offset %llu - the file must be UTF-8, or "
                    "UTF-16 with a byte-order mark (convert it first)",
                    family, shown, f.byte, line, offset);
      break;
    case CsvFaultKind::nul_byte:
      std::snprintf(out, capacity,
                    "%s: %s holds a NUL byte at line %llu, byte offset %llu - the file must be UTF-8 text, or UTF-16 "
                    "with a byte-order mark",
                    family, shown, line, offset);
      break;
    case CsvFaultKind::not_utf16:
      std::snprintf(out, capacity,
                    "%s: %s is not UTF-16: an unpaired surrogate at line %llu, byte offset %llu - the file must be "
                    "UTF-8, or UTF-16 with a byte-order mark",
                    family, shown, line, offset);
      break;
    case CsvFaultKind::nul_char:
      std::snprintf(out, capacity,
                    "%s: %s holds a NUL character at line %llu, byte offset %llu - a CSV file holds text only", family,
                    shown, line, offset);
      break;
  }
}

void csv_quoting_text(const char* family, const char* path, bool open_quote, uint64_t line, uint64_t at, char* out,
                      size_t capacity) {
  char shown[kShownPath];
  loader_path_for_message(path, shown, sizeof shown);
  if (open_quote) {
    std::snprintf(out, capacity,
                  "%s: malformed quoting in %s: the quoted field that opens at line %llu, byte offset %llu is never "
                  "closed (close it; inside it write a quote twice)",
                  family, shown, static_cast<ull>(line), static_cast<ull>(at));
  } else {
    std::snprintf(out, capacity,
                  "%s: malformed quoting in %s at line %llu, byte offset %llu: a closing quote must be followed by "
                  "the delimiter or a line end (inside a quoted field write a quote twice)",
                  family, shown, static_cast<ull>(line), static_cast<ull>(at));
  }
}

// `fields` counts the record's empty fields too. In the import only a non-empty field past the
// columns leads here: with 3 columns "a,b,c," passes, while "a,b,c,,x" is reported as 5 fields.
void csv_extra_fields_text(const char* path, uint64_t line, uint64_t fields, uint64_t columns, char* out,
                           size_t capacity) {
  char shown[kShownPath];
  loader_path_for_message(path, shown, sizeof shown);
  std::snprintf(out, capacity,
                "csv import: line %llu of %s has %llu fields, but the file has %llu columns - import stopped (quote "
                "a value that holds the delimiter, or remove the extra values)",
                static_cast<ull>(line), shown, static_cast<ull>(fields), static_cast<ull>(columns));
}

void csv_too_many_columns_text(const char* path, uint64_t columns, bool in_file, char* out, size_t capacity) {
  char shown[kShownPath];
  loader_path_for_message(path, shown, sizeof shown);
  // 70 columns give 6 to leave out; the test keeps the unsigned subtraction from wrapping at 64 or
  // fewer. Both messages spell out the same 64, so the limit has to change in all of these places
  // together.
  const ull over = columns > 64 ? columns - 64 : 0;
  // The two formats take the path and the count in opposite order, so their argument lists are not
  // interchangeable.
  if (in_file) {
    std::snprintf(out, capacity,
                  "csv import: %s has %llu columns and a table holds at most 64 - leave %llu of them out (zeq "
                  "import --skip, or column specs with include = 0)",
                  shown, static_cast<ull>(columns), over);
  } else {
    std::snprintf(out, capacity,
                  "csv import: %llu columns of %s to import and a table holds at most 64 - leave %llu of them out "
                  "(zeq import --skip, or column specs with include = 0)",
                  static_cast<ull>(columns), shown, over);
  }
}

}  // namespace zeq
