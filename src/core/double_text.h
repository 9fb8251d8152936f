// Doubles to text and back in the C locale's form whatever LC_NUMERIC the
// host set: a comma locale must not put "1,5" into a dump, a JSON text or a
// cell, nor make "1.5" unreadable.
#pragma once

#include <cstdint>

namespace zeq {

// The text "%.*g" gives in the C locale, NUL-ended; its length, or 0 when it
// does not fit the capacity (NUL included).
uint32_t double_text_g(double value, int precision, char* out, uint32_t capacity);
// The same for "%.*f".
uint32_t double_text_f(double value, int precision, char* out, uint32_t capacity);

// strtod's reading in the C locale of [begin, end): leading white space and a
// plus sign skipped, infinity or a signed zero past the double range. The
// number of bytes read (0 when no number starts there).
uint64_t double_from_text(const char* begin, const char* end, double* value);

}  // namespace zeq
