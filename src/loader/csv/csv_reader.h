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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first byte from `from` that is the delimiter, CR or LF; `end` when
// none. Inline: the record reader calls it once per field.
inline const char* csv_field_stop(const char* from, const char* end, uint8_t delimiter) {
  const char* p = from;
#if defined(__SSE2__)
  const __m128i d = _mm_set1_epi8(static_cast<char>(delimiter));
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(chunk, d),
                                     _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const uint8_t b = static_cast<uint8_t>(*p);
    if (b == delimiter || b == '\r' || b == '\n') return p;
  }
  return end;
}

// The delimiter, CR and LF bytes among the 64 from `at` as bits (bit i for
// the byte at + i); bytes past the text's end set none. A record reader cuts
// several fields out of one block.
inline uint64_t csv_separator_bits(const CsvReader& reader, uint64_t at) {
  if (at >= reader.length) return 0;
  const char* p = reader.text + at;
  uint64_t bits = 0;
#if defined(__SSE2__)
  if (reader.length - at >= 64) {
    const __m128i d = _mm_set1_epi8(static_cast<char>(reader.delimiter));
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(chunk, d),
                                       _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)));
      bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    return bits;
  }
#endif
  const uint64_t n = reader.length - at < 64 ? reader.length - at : 64;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<uint8_t>(p[i]);
    if (b == reader.delimiter || b == '\r' || b == '\n') bits |= uint64_t{1} << i;
  }
  return bits;
}

// The position of the first delimiter, CR or LF at or after `from` (the end
// of an unquoted field); the text's length when there is none.
inline uint64_t csv_unquoted_end(const CsvReader& reader, uint64_t from) {
  if (from >= reader.length) return reader.length;
  return static_cast<uint64_t>(csv_field_stop(reader.text + from, reader.text + reader.length, reader.delimiter) -
                               reader.text);
}

// Reads the rest of the current record without copying; the number of
// fields read, and whether a read failed.
struct CsvSkip {
  uint64_t fields = 0;
  bool failed = false;
  bool open_quote = false;
};
CsvSkip csv_skip_record(CsvReader& reader);

}  // namespace zeq
