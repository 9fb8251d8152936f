// The CSV dialect as the engine reads it: fields separated by one delimiter
// byte, records ended by LF, CR or CR LF (counted once) or by the end of the
// text, a field that starts with the quote byte runs to its closing quote,
// and a doubled quote inside it stands for one. Nothing is trimmed; a field
// that starts with a space is unquoted; an empty line is a record of one
// empty field; a final line end does not start another record.
//
// The reader is a cursor over a byte span it does not own. Pure functions,
// any thread.
#pragma once

#include <cstdint>

#include "core/error_code.h"

namespace zeq {

struct CsvReader {
  uint64_t length = 0;
  const char* text = nullptr;
  uint64_t position = 0;  // of the next unread byte
  uint8_t delimiter = ',';
  uint8_t quote = '"';
};

enum class CsvFieldEnd : uint8_t {
  more = 0,           // a delimiter followed; the record goes on
  end_of_record = 1,  // a line end or the end of the text followed
  end_of_input = 2,   // nothing was left to read; no field was read
};

struct CsvField {
  ErrorCode status = ErrorCode::none;  // source_malformed for a bad quote
  CsvFieldEnd end = CsvFieldEnd::end_of_input;
  uint64_t length = 0;      // of the whole value, also when it did not fit
  bool truncated = false;   // a buffer was given and the value was longer
  bool open_quote = false;  // the text ended inside quotes (status is malformed)
  bool quoted = false;
};

// Reads one field at the position and advances past it and its separator.
// The value's bytes are copied while they fit `capacity`; the buffer (may be
// null) is not NUL-terminated. On a malformed field the position is left
// after the last byte examined.
CsvField csv_read_field(CsvReader& reader, uint64_t capacity, char* buffer);

// Reads the rest of the current record without copying; the number of
// fields read, and whether a read failed.
struct CsvSkip {
  uint64_t fields = 0;
  bool failed = false;
  bool open_quote = false;
};
CsvSkip csv_skip_record(CsvReader& reader);

}  // namespace zeq
