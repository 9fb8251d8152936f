/*
 * Turns result columns and cells into JSON through the caller's writer. json_column_type and
 * json_value_kind_type write only the members that describe a type, so an object must already be
 * open; json_write_cell writes one value and picks the helper by cell state first, then by value
 * kind. Text is built in fixed stack buffers and handed over whole. plain_datetime_text and
 * quick_decimal_text are fast forms that answer 0 when a value does not suit them, and their
 * caller then takes the general formatter.
 */
#include "query/json_cells.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/civil_time.h"
#include "core/double_text.h"
#include "core/status.h"
#include "eval/value_text.h"

namespace zeq {
namespace {

void member(JsonWriter& w, const char* key, const char* text) {
  json_write_key(w, key, std::strlen(key));
  json_write_string(w, text, std::strlen(text));
}

void type_members(JsonWriter& w, const char* type, const char* format_key, const char* format) {
  member(w, "type", type);
  if (format_key != nullptr) member(w, format_key, format);
}

// Rewrites a link text such as "[12 7]" as the raw JSON array [12,7]: digits and brackets are
// copied, spaces become commas, other characters are dropped. The caller has checked that the text
// begins with '['. The two bytes beyond the cap leave room for the closing bracket.
void write_link_array(JsonWriter& w, const char* text, size_t length) {
  char out[kJsonLinkTextCap + 2];
  size_t n = 0;
  for (size_t i = 0; i < length && n < kJsonLinkTextCap; ++i) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || c == '[' || c == ']') {
      out[n++] = c;
    } else if (c == ' ') {
      out[n++] = ',';
    }
  }
  // A text that ends without its bracket is closed here. "[12 " has become "[12,", so the comma
  // goes first and the result is [12] instead of the invalid [12,].
  if (n > 0 && out[n - 1] == ',') --n;
  if (n == 0 || out[n - 1] != ']') out[n++] = ']';
  json_write_raw(w, out, n);
}

// Formats first and then judges the text: a digit, or a minus followed by a digit, means a finite
// number, and other texts are turned into one of three quoted words.
void write_number(JsonWriter& w, Decimal64 d, int32_t decimals) {
  char text[512];
  text[0] = '\0';
  if (decimals >= 0) {
    decimal64_format_fixed(&d, decimals, text, sizeof(text));
  } else {
    decimal64_format(&d, text, sizeof(text));
  }
  const bool numeric = (text[0] >= '0' && text[0] <= '9') || (text[0] == '-' && text[1] >= '0' && text[1] <= '9');
  if (numeric) {
    // The test looks at the stored number, not at the text rounded to decimals. 9007199254740993
    // (2^53 + 1) has no double of its own, so it goes out quoted and a reader that parses numbers
    // as doubles cannot change it.
    if (decimal_fits_double(d)) {
      json_write_raw(w, text, std::strlen(text));
    } else {
      json_write_string(w, text, std::strlen(text));
    }
    return;
  }
  const char* word = text[0] == 'n' ? "NaN" : text[0] == '-' ? "-Infinity" : "Infinity";
  json_write_string(w, word, std::strlen(word));
}

}  // namespace

// Only the kind without a fraction is taken; the millisecond and nanosecond kinds give 0 and need
// the general formatter.
uint32_t plain_datetime_text(const Value& v, char* text) {
  if (v.kind != ValueKind::datetime) return 0;
  const CivilDate c = civil_date_of_day(value_day(v));
  // Each field must fit the fixed digits written below, because the helper keeps just the last two
  // digits of what it gets. Year 987 passes and is written as 09 and 87, giving "0987".
  if (c.year < 0 || c.year > 9999 || value_hour(v) >= 100 || value_minute(v) >= 100 || value_second(v) >= 100) {
    return 0;
  }
  uint32_t n = 0;
  const auto two = [&](uint32_t x) {
    text[n++] = static_cast<char>('0' + x / 10 % 10);
    text[n++] = static_cast<char>('0' + x % 10);
  };
  two(static_cast<uint32_t>(c.year) / 100);
  two(static_cast<uint32_t>(c.year) % 100);
  text[n++] = '-';
  two(static_cast<uint32_t>(c.month));
  text[n++] = '-';
  two(static_cast<uint32_t>(c.day));
  text[n++] = 'T';
  two(value_hour(v));
  text[n++] = ':';
  two(value_minute(v));
  text[n++] = ':';
  two(value_second(v));
  return n;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of n, two at a time from the end of `end`; their count.
uint32_t digits_before(uint64_t n, char* end) {
  // Fills backwards from the end, so the length need not be known first: 12345 writes "45", then
  // "23", then "1", and returns 5. The caller needs 20 bytes before the end for the largest 64-bit
  // value.
  char* at = end;
  while (n >= 100) {
    const uint64_t pair = n % 100;
    n /= 100;
    at -= 2;
    std::memcpy(at, kDigitPairs + 2 * pair, 2);
  }
  // One or two digits are left here. Zero comes straight to the one-digit branch and gives "0", so
  // the count is at least 1.
  if (n >= 10) {
    at -= 2;
    std::memcpy(at, kDigitPairs + 2 * n, 2);
  } else {
    *--at = static_cast<char>('0' + n);
  }
  return static_cast<uint32_t>(end - at);
}

}  // namespace

// Works on the coefficient and exponent directly. 12.50 is 1250 with exponent -2: with places
// below 0 it is stripped to 125 and -1 and gives "12.5", with places 3 it gives "12.500".
uint32_t quick_decimal_text(Decimal64 number, int32_t places, char* text) {
  if (decimal64_is_special(number) || decimal64_is_large_form(number) || places > 16) return 0;
  uint64_t m = decimal64_coefficient(number);
  int32_t e = decimal64_biased_exponent(number) - kDecimal64Bias;
  // The lower bound keeps the text inside the caller's 40 bytes: the longest is a minus, "0." and
  // 32 digits, 35 bytes.
  if (e > 0 || e < -32) return 0;
  if (places < 0) {
    // Zero is answered before the stripping loop, which would otherwise divide it until the
    // exponent reached 0. Its sign is dropped here and below.
    if (m == 0) {
      text[0] = '0';
      return 1;
    }
    // Stops at exponent 0, so the zeros of a whole number such as 100 stay.
    while (e < 0 && m % 10 == 0) {
      m /= 10;
      ++e;
    }
  } else if (e < -places) {
    return 0;  // rounds: the general road's
  }
  uint32_t n = 0;
  if (decimal64_sign(number) != 0 && m != 0) text[n++] = '-';
  char digits[20];
  const uint32_t count = digits_before(m, digits + sizeof digits);
  const char* first = digits + sizeof digits - count;
  const uint32_t fraction = static_cast<uint32_t>(-e);
  if (fraction == 0) {
    std::memcpy(text + n, first, count);
    n += count;
  } else if (count > fraction) {
    // The digits straddle the point: 1250 with two fraction digits splits into "12" and "50".
    const uint32_t whole = count - fraction;
    std::memcpy(text + n, first, whole);
    n += whole;
    text[n++] = '.';
    std::memcpy(text + n, first + whole, fraction);
    n += fraction;
  } else {
    // All digits lie behind the point, so zeros fill the gap: 5 with three fraction digits becomes
    // "0.005".
    text[n++] = '0';
    text[n++] = '.';
    std::memset(text + n, '0', fraction - count);
    n += fraction - count;
    std::memcpy(text + n, first, count);
    n += count;
  }
  // Pads to the requested places. A whole number has no point yet, so it is added first; places 0
  // adds neither point nor zeros.
  if (places > 0 && static_cast<uint32_t>(places) > fraction) {
    if (fraction == 0) text[n++] = '.';
    std::memset(text + n, '0', static_cast<uint32_t>(places) - fraction);
    n += static_cast<uint32_t>(places) - fraction;
  }
  return n;
}

namespace {

// Shifts a copy into the session zone before the date is taken from it, so a shift over midnight
// also changes the day. With offset 0 no suffix is written.
void write_datetime(JsonWriter& w, const Value& v) {
  Value m = v;
  const int32_t zone = thread_session_offset();
  char suffix[24] = "";
  if (zone != 0) {
    shift_by_session_offset(&m, zone);
    // The sign is printed apart from the size, so that division works on a positive number: -330
    // minutes gives 330, then "-05:30".
    const int32_t a = zone < 0 ? -zone : zone;
    std::snprintf(suffix, sizeof(suffix), "%c%02d:%02d", zone < 0 ? '-' : '+', a / 60, a % 60);
  }
  char text[80];
  if (zone == 0) {
    // The common form without the formatter: it is most of a large answer.
    const uint32_t plain = plain_datetime_text(m, text);
    if (plain != 0) {
      json_write_string(w, text, plain);
      return;
    }
  }
  const CivilDate c = civil_date_of_day(value_day(m));
  int n = 0;
  if (m.kind == ValueKind::datetime_ms) {
    n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02u:%02u:%02u.%03u%s", c.year, c.month, c.day, value_hour(m),
                      value_minute(m), value_second(m), value_millis(m), suffix);
  } else if (m.kind == ValueKind::datetime_ns) {
    n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02u:%02u:%02u.%09u%s", c.year, c.month, c.day, value_hour(m),
                      value_minute(m), value_second(m), value_nanos(m), suffix);
  } else {
    n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02u:%02u:%02u%s", c.year, c.month, c.day, value_hour(m),
                      value_minute(m), value_second(m), suffix);
  }
  // snprintf returns the length it wanted, which may exceed the buffer, or a negative number on
  // failure; both are brought back to what the buffer holds.
  json_write_string(w, text, n < 0 ? 0 : static_cast<size_t>(n) < sizeof(text) ? n : sizeof(text) - 1);
}

// The latitude's bits lie in payload and the longitude's in data. GeoJSON puts longitude first,
// hence the swapped order in the output.
void write_geo(JsonWriter& w, const Value& v) {
  double latitude = 0;
  double longitude = 0;
  std::memcpy(&latitude, &v.payload, sizeof(double));
  std::memcpy(&longitude, &v.data, sizeof(double));
  char text[96];
  char lon[32];
  char lat[32];
  double_text_g(longitude, 10, lon, sizeof lon);
  double_text_g(latitude, 10, lat, sizeof lat);
  const int n = std::snprintf(text, sizeof(text), "{\"type\":\"Point\",\"coordinates\":[%s,%s]}", lon, lat);
  json_write_raw(w, text, static_cast<size_t>(n));
}

void write_blob(JsonWriter& w, const Value& v, int32_t max_text, uint64_t* cut_count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t length = v.payload;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(value_bytes(v));
  if (bytes == nullptr) length = 0;
  // max_text counts hex digits, two per byte, so an odd limit rounds down: 5 keeps 2 bytes and
  // writes 4 digits.
  if (max_text > 0 && length * 2 > static_cast<uint64_t>(max_text)) {
    length = static_cast<uint64_t>(max_text) / 2;
    if (cut_count != nullptr) ++*cut_count;
  }
  // Bounds the stack buffer below, whatever max_text allows.
  if (length > kJsonBlobByteCap) length = kJsonBlobByteCap;
  char hex[kJsonBlobByteCap * 2];
  for (uint64_t i = 0; i < length; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  json_write_string(w, hex, length * 2);
}

}  // namespace

void json_column_type(JsonWriter& w, uint32_t code) {
  switch (code) {
    case 0: type_members(w, "array", "format", "id"); break;
    case 1: type_members(w, "number", nullptr, nullptr); break;
    case 3: type_members(w, "boolean", nullptr, nullptr); break;
    case 8: type_members(w, "string", "format", "date"); break;
    case 9: type_members(w, "string", "format", "time"); break;
    case 10:
    case 11:
    case 12: type_members(w, "string", "format", "date-time"); break;
    case 13: type_members(w, "object", "format", "geojson"); break;
    case 14: type_members(w, "string", "contentEncoding", "base16"); break;
    // A computed column gets no "type" member, only this mark.
    case kComputedTypeCode:
      json_write_key(w, "computed", 8);
      json_write_bool(w, true);
      break;
    default: type_members(w, "string", nullptr, nullptr); break;
  }
}

void json_value_kind_type(JsonWriter& w, ValueKind kind) {
  switch (kind) {
    case ValueKind::none: break;
    case ValueKind::row_id: type_members(w, "integer", "format", "id"); break;
    case ValueKind::number: type_members(w, "number", nullptr, nullptr); break;
    case ValueKind::boolean: type_members(w, "boolean", nullptr, nullptr); break;
    case ValueKind::text: type_members(w, "string", nullptr, nullptr); break;
    case ValueKind::date: type_members(w, "string", "format", "date"); break;
    case ValueKind::time: type_members(w, "string", "format", "time"); break;
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: type_members(w, "string", "format", "date-time"); break;
    case ValueKind::geo_point: type_members(w, "object", "format", "geojson"); break;
    case ValueKind::interval: type_members(w, "string", "format", "duration"); break;
    case ValueKind::blob: type_members(w, "string", "contentEncoding", "base16"); break;
  }
}

void json_write_cell(JsonWriter& w, const ResultCell& cell, int32_t max_text, uint64_t* cut_count, int32_t decimals,
                     bool link) {
  // The state decides before the value is looked at: 2 is an empty object, and other nonzero
  // states are null even if a value is present.
  if (cell.state == 2) {
    json_write_raw(w, "{}", 2);
    return;
  }
  if (cell.state != 0 || cell.value.kind == ValueKind::none) {
    json_write_null(w);
    return;
  }
  const Value& v = cell.value;
  switch (v.kind) {
    case ValueKind::none: json_write_null(w); return;
    case ValueKind::row_id: json_write_int(w, static_cast<int64_t>(v.payload)); return;
    case ValueKind::number: write_number(w, static_cast<Decimal64>(v.payload), decimals); return;
    case ValueKind::boolean: json_write_bool(w, (v.payload & 0xFF) != 0); return;
    case ValueKind::text: {
      const char* bytes = value_bytes(v);
      uint64_t length = bytes == nullptr ? 0 : v.payload;
      // A link text that does not start with a bracket falls through and is written as an ordinary
      // string. The array form does not apply max_text.
      if (link && length >= 2 && bytes[0] == '[') {
        write_link_array(w, bytes, length);
        return;
      }
      if (max_text > 0 && length > static_cast<uint64_t>(max_text)) {
        // bytes[length] is the first byte dropped; while it is a UTF-8 continuation byte the cut
        // moves back. For "aé" (61 C3 A9) and a limit of 2, A9 is a continuation byte, so the cut
        // falls to 1 and "a" remains.
        length = static_cast<uint64_t>(max_text);
        while (length > 0 && (static_cast<uint8_t>(bytes[length]) & 0xC0) == 0x80) --length;
        if (cut_count != nullptr) ++*cut_count;
      }
      json_write_string(w, bytes, length);
      return;
    }
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: write_datetime(w, v); return;
    case ValueKind::geo_point: write_geo(w, v); return;
    case ValueKind::interval: {
      char text[64];
      const size_t n = format_iso_duration(static_cast<int64_t>(v.payload), text, sizeof(text));
      json_write_string(w, text, n);
      return;
    }
    case ValueKind::blob: write_blob(w, v, max_text, cut_count); return;
    case ValueKind::date:
    case ValueKind::time: {
      char text[64];
      value_to_text(v, text, sizeof(text), -1);
      json_write_string(w, text, std::strlen(text));
      return;
    }
  }
  // A kind without a case above still yields a value, which keeps the surrounding JSON well
  // formed.
  json_write_null(w);
}

// Splits the magnitude into days, hours, minutes and seconds and leaves out zero parts: 5400
// seconds gives "PT1H30M". A buffer that is too small gets a cut text, and the cut length is
// returned.
size_t format_iso_duration(int64_t nanoseconds, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  char text[80];
  size_t n = 0;
  uint64_t magnitude = static_cast<uint64_t>(nanoseconds);
  if (nanoseconds < 0) {
    text[n++] = '-';
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
    // fit a signed value.
    magnitude = ~magnitude + 1;
  }
  text[n++] = 'P';
  constexpr uint64_t kSecond = 1000000000ull;
  constexpr uint64_t kDay = 86400ull * kSecond;
  const uint64_t days = magnitude / kDay;
  if (magnitude >= kDay) n += std::snprintf(text + n, sizeof(text) - n, "%lluD", static_cast<unsigned long long>(days));
  const uint64_t seconds_total = magnitude / kSecond;
  const unsigned hours = static_cast<unsigned>(seconds_total / 3600 % 24);
  const unsigned minutes = static_cast<unsigned>(seconds_total / 60 % 60);
  const unsigned seconds = static_cast<unsigned>(seconds_total % 60);
  uint32_t fraction = static_cast<uint32_t>(magnitude % kSecond);
  // Whole days have no time part ("P2D"), while zero is below one day and so enters here and
  // becomes "PT0S".
  if (magnitude < kDay || hours != 0 || minutes != 0 || seconds != 0 || fraction != 0) {
    text[n++] = 'T';
    if (hours != 0) n += std::snprintf(text + n, sizeof(text) - n, "%uH", hours);
    if (minutes != 0) n += std::snprintf(text + n, sizeof(text) - n, "%uM", minutes);
    if (seconds != 0 || fraction != 0 || (hours == 0 && minutes == 0)) {
      if (fraction == 0) {
        n += std::snprintf(text + n, sizeof(text) - n, "%uS", seconds);
      } else {
        // Trailing zeros go, and the width keeps the leading ones: 50000000 ns strips to 5 with 2
        // digits left and prints "0.05S" after zero seconds.
        int digits = 9;
        while (fraction % 10 == 0) {
          fraction /= 10;
          --digits;
        }
        n += std::snprintf(text + n, sizeof(text) - n, "%u.%0*uS", seconds, digits, fraction);
      }
    }
  }
  if (n >= size) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return n;
}

bool decimal_fits_double(Decimal64 number) {
  if (!decimal64_is_finite(number)) return false;
  // Fifteen digits in the normal range always come back from the nearest
  // double; only longer ones need the round trip.
  const int32_t exponent = decimal64_biased_exponent(number) - kDecimal64Bias;
  if (decimal64_coefficient(number) < 1000000000000000ull && exponent >= -290 && exponent <= 290) return true;
  const double d = decimal64_to_double(&number);
  // A decimal beyond the double range becomes infinite and fails here. A nonzero one too small for
  // a double becomes 0 and fails the comparison below.
  if (!std::isfinite(d)) return false;
  const Decimal64 back = decimal64_from_double(d);
  return decimal64_is_finite(back) && decimal64_compare(number, back) == 0;
}

}  // namespace zeq
