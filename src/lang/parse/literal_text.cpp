// The textual forms of literals, shared by the parser, the host API and the importers.
#include <cstdint>

#include "lang/parse/literals.h"

#include "core/civil_time.h"

namespace zeq {

namespace {

// Reads dates, clocks, intervals, digit runs, number literals and string escapes out of byte
// spans. The date, time and datetime readers check length and separators first, then take their
// fields through parse_digit_run, and test ranges only once the shape is right, which keeps
// malformed_input apart from invalid_date. The datetime reader combines the date reader, the clock
// reader shared with the time form, and a fraction. The functions keep no state between calls, so
// they may be called in any order.
constexpr int64_t kInt64Max = INT64_MAX;

// The error pointer may be null: nested calls pass null when the outer function reports a code of
// its own.
void set_error(ErrorCode* error, ErrorCode code) {
  if (error) *error = code;
}

// Stricter than parse_digit_run: an underscore fails, and so does an empty span.
bool plain_digits(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return length > 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Underscores are skipped wherever they stand, so 1_000 gives 1000, while a lone underscore leaves
// any false and fails like an empty run.
bool parse_digit_run(const char* text, size_t length, int64_t* value, ErrorCode* error) {
  if (value) *value = 0;
  set_error(error, ErrorCode::none);
  int64_t v = 0;
  bool any = false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '_') continue;
    if (c < '0' || c > '9') {
      set_error(error, ErrorCode::malformed_input);
      return false;
    }
    int d = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // digit 7 gives exactly 2^63 - 1 and passes; for 8 the bound drops to 922337203685477579 and
    // the run is refused.
    if (v > (kInt64Max - d) / 10) {
      if (value) *value = kInt64Max;
      set_error(error, ErrorCode::malformed_input);
      return false;
    }
    v = v * 10 + d;
    any = true;
  }
  if (!any) {
    set_error(error, ErrorCode::malformed_input);
    return false;
  }
  if (value) *value = v;
  return true;
}

bool parse_date_text(const char* text, size_t length, uint16_t* year, uint8_t* month, uint8_t* day, ErrorCode* error) {
  if (year) *year = 0;
  if (month) *month = 0;
  if (day) *day = 0;
  set_error(error, ErrorCode::none);
  int64_t y = 0, m = 0, d = 0;
  // The length test comes first, so the fixed indexes and the three field reads stay inside the
  // span.
  if (!text || length != 10 || text[4] != '-' || text[7] != '-' || !parse_digit_run(text, 4, &y, nullptr) ||
      !parse_digit_run(text + 5, 2, &m, nullptr) || !parse_digit_run(text + 8, 2, &d, nullptr)) {
    set_error(error, ErrorCode::malformed_input);
    return false;
  }
  // Year and month are bounded before days_in_month runs, so it sees only years 1 to 9999 and
  // months 1 to 12. 2023-02-29 has the right shape but fails here.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 ||
      d > days_in_month(static_cast<int32_t>(y), static_cast<int32_t>(m))) {
    set_error(error, ErrorCode::invalid_date);
    return false;
  }
  if (year) *year = static_cast<uint16_t>(y);
  if (month) *month = static_cast<uint8_t>(m);
  if (day) *day = static_cast<uint8_t>(d);
  return true;
}

namespace {

// Two characters at offset as one clock field; 0 malformed, 1 out of range, 2 fine.
int clock_field(const char* text, int64_t limit, int64_t* out) {
  if (!parse_digit_run(text, 2, out, nullptr)) return 0;
  return *out > limit ? 1 : 2;
}

// The outputs are written without a null check, so callers pass locals and copy them out
// afterwards.
bool read_clock(const char* h, const char* m, const char* s, uint8_t* hour, uint8_t* minute, uint8_t* second,
                ErrorCode* error) {
  int64_t hv = 0, mv = 0, sv = 0;
  int a = clock_field(h, 23, &hv);
  int b = clock_field(m, 59, &mv);
  int c = clock_field(s, 59, &sv);
  // All fields are read before any verdict, so a malformed field outranks one out of range:
  // 25:0x:00 is malformed_input, 25:00:00 is invalid_date.
  if (a == 0 || b == 0 || c == 0) {
    set_error(error, ErrorCode::malformed_input);
    return false;
  }
  if (a == 1 || b == 1 || c == 1) {
    set_error(error, ErrorCode::invalid_date);
    return false;
  }
  *hour = static_cast<uint8_t>(hv);
  *minute = static_cast<uint8_t>(mv);
  *second = static_cast<uint8_t>(sv);
  return true;
}

}  // namespace

bool parse_time_text(const char* text, size_t length, uint8_t* hour, uint8_t* minute, uint8_t* second,
                     ErrorCode* error) {
  if (hour) *hour = 0;
  if (minute) *minute = 0;
  if (second) *second = 0;
  set_error(error, ErrorCode::none);
  if (!text || length != 8 || text[2] != ':' || text[5] != ':') {
    set_error(error, ErrorCode::malformed_input);
    return false;
  }
  uint8_t h = 0, m = 0, s = 0;
  if (!read_clock(text, text + 3, text + 6, &h, &m, &s, error)) return false;
  if (hour) *hour = h;
  if (minute) *minute = m;
  if (second) *second = s;
  return true;
}

bool parse_datetime_text(const char* text, size_t length, uint16_t* year, uint8_t* month, uint8_t* day, uint8_t* hour,
                         uint8_t* minute, uint8_t* second, uint32_t* fraction, uint8_t* fraction_digits,
                         ErrorCode* error) {
  if (year) *year = 0;
  if (month) *month = 0;
  if (day) *day = 0;
  if (hour) *hour = 0;
  if (minute) *minute = 0;
  if (second) *second = 0;
  if (fraction) *fraction = 0;
  if (fraction_digits) *fraction_digits = 0;
  set_error(error, ErrorCode::none);
  // Only the marks around the clock are tested here; parse_date_text checks the two dashes.
  if (!text || length < 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    set_error(error, ErrorCode::malformed_input);
    return false;
  }
  uint16_t y = 0;
  uint8_t mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!parse_date_text(text, 10, &y, &mo, &d, error)) return false;
  if (!read_clock(text + 11, text + 14, text + 17, &h, &mi, &s, error)) return false;
  int64_t frac = 0;
  uint8_t digits = 0;
  // Length 20 would be a dot without digits and is refused; 21 to 29 leave one to nine digits, and
  // 999999999 still fits the uint32_t output. The digit count is returned too because .5 and .005
  // both read as 5.
  if (length != 19) {
    // The fraction takes plain digits only: a separator would throw off its scale.
    if (text[19] != '.' || length < 21 || length > 29 || !plain_digits(text + 20, length - 20) ||
        !parse_digit_run(text + 20, length - 20, &frac, nullptr)) {
      set_error(error, ErrorCode::malformed_input);
      return false;
    }
    digits = static_cast<uint8_t>(length - 20);
  }
  if (year) *year = y;
  if (month) *month = mo;
  if (day) *day = d;
  if (hour) *hour = h;
  if (minute) *minute = mi;
  if (second) *second = s;
  if (fraction) *fraction = static_cast<uint32_t>(frac);
  if (fraction_digits) *fraction_digits = digits;
  return true;
}

// The last byte picks the unit and the rest is the count: 1_5m is 15 * 60'000'000'000 =
// 900'000'000'000 ns. Overflow gives too_large, not the malformed_input of parse_digit_run, and
// parse_interval_literal chooses its message by that code.
bool parse_interval_text(const char* text, size_t length, int64_t* nanoseconds, ErrorCode* error) {
  if (nanoseconds) *nanoseconds = 0;
  set_error(error, ErrorCode::none);
  if (!text || length < 2) {
    set_error(error, ErrorCode::malformed_input);
    return false;
  }
  int64_t unit = 0;
  switch (text[length - 1]) {
    case 'd': unit = 86'400'000'000'000; break;
    case 'h': unit = 3'600'000'000'000; break;
    case 'm': unit = 60'000'000'000; break;
    case 's': unit = 1'000'000'000; break;
    default: set_error(error, ErrorCode::malformed_input); return false;
  }
  int64_t value = 0;
  bool any = false;
  for (size_t i = 0; i + 1 < length; ++i) {
    char c = text[i];
    if (c == '_') continue;
    if (c < '0' || c > '9') {
      set_error(error, ErrorCode::malformed_input);
      return false;
    }
    int digit = c - '0';
    if (value > (kInt64Max - digit) / 10) {
      set_error(error, ErrorCode::too_large);
      return false;
    }
    value = value * 10 + digit;
    any = true;
  }
  if (!any) {
    set_error(error, ErrorCode::malformed_input);
    return false;
  }
  // Dividing the limit avoids overflowing the product: for days it is 106751, so 106751d passes
  // and 106752d does not.
  if (value > kInt64Max / unit) {
    set_error(error, ErrorCode::too_large);
    return false;
  }
  if (nanoseconds) *nanoseconds = value * unit;
  return true;
}

// Works on digit positions without building the value. Zeros before the first and after the last
// nonzero digit do not count: 12.50 has first = 0 and last = 2, so 3 significant digits. Other
// bytes in the mantissa are skipped, not rejected.
int check_number_text(const char* text, size_t length) {
  if (!text) return 0;
  size_t mantissa = 0;
  while (mantissa < length && text[mantissa] != 'e' && text[mantissa] != 'E') ++mantissa;
  if (mantissa == 0) return 0;
  size_t integer_length = 0;
  while (integer_length < mantissa && text[integer_length] != '.') ++integer_length;
  int64_t first = -1, last = -1, index = 0;
  for (size_t i = 0; i < mantissa; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') continue;
    if (c != '0') {
      if (first < 0) first = index;
      last = index;
    }
    ++index;
  }
  // Zero fits whatever its exponent, so 0e9999 returns before the range test.
  if (first < 0) return 0;
  int64_t significant = last - first + 1;
  if (significant > 16) return 1;
  int64_t exponent = 0;
  if (mantissa < length) {
    size_t i = mantissa + 1;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Digits past the seventh are dropped, which keeps a long exponent from overflowing.
      if (exponent <= 999'999) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // e is the power of ten of the last significant digit: 12.50 gives 2 - 1 - 2 = -1, that is
  // 125e-1. The first digit's power is e + significant - 1.
  int64_t e = static_cast<int64_t>(integer_length) - 1 - last + exponent;
  if (e + significant - 1 > 384 || e < -398) return 2;
  return 0;
}

// The output never outgrows the source, since an escape takes at least two bytes and yields at
// most two. On failure length stays 0, but destination may already hold some bytes.
bool decode_string_escapes(const char* source, size_t source_length, char* destination, size_t capacity,
                           size_t* length) {
  if (length) *length = 0;
  size_t out = 0;
  for (size_t i = 0; i < source_length; ++i) {
    char c = source[i];
    char produced[2];
    size_t n = 1;
    if (c != '\\') {
      produced[0] = c;
    } else {
      if (i + 1 >= source_length) return false;
      char e = source[++i];
      switch (e) {
        case '"': produced[0] = '"'; break;
        case '\\': produced[0] = '\\'; break;
        case '0': produced[0] = '\0'; break;
        case 'n': produced[0] = '\n'; break;
        case 'r': produced[0] = '\r'; break;
        case 't': produced[0] = '\t'; break;
        case 'x': {
          // i stands on the x, so both digits need i + 2 inside the source; \x41 becomes the
          // single byte A.
          if (i + 2 >= source_length) return false;
          int hi = hex_value(source[i + 1]);
          int lo = hex_value(source[i + 2]);
          if (hi < 0 || lo < 0) return false;
          produced[0] = static_cast<char>((hi << 4) | lo);
          i += 2;
          break;
        }
        default:
          // An unknown escape is kept as written, backslash included: \q stays two bytes and is no
          // error.
          produced[0] = '\\';
          produced[1] = e;
          n = 2;
          break;
      }
    }
    if (out + n > capacity) return false;
    for (size_t k = 0; k < n; ++k) destination[out++] = produced[k];
  }
  if (length) *length = out;
  return true;
}

}  // namespace zeq
