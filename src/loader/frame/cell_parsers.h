// The text parsers of imported cells: ids, numbers, bools, dates, times,
// date-times and zones, date patterns, geo-points, vectors, hex and base64.
// The cell store converts with them; the analysers that guess a column's type
// try them too.
//
// Pure functions over a byte span (texts need no NUL): no allocation, any
// thread. A malformed text is 11406 (conversion_error) unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"
#include "core/status.h"

namespace zeq {

// An optional sign, then digits only; within the signed 64-bit range.
Outcome<int64_t> parse_int64(const char* text, size_t length);

// A double read from `*position`: sign, digits, point, exponent. The position
// moves past what was read; false when no number starts there.
bool parse_double_prefix(const char* text, size_t length, size_t* position, double* out);
// The whole text is one number of parse_double_prefix; NaN with 11406 otherwise.
Outcome<double> parse_float(const char* text, size_t length);

// An exact number of at most 16 significant digits: 12306 for more, 11406
// for anything else that is no number.
Outcome<Decimal64> parse_number_cell(const char* text, size_t length);
// The number rule of the cell store: a run of digits (and underscores) with
// more than 16 significant digits is refused before it is read.
Outcome<Decimal64> parse_number_for_cell(const char* text, size_t length);

// A number of more than 16 significant digits rounded to 16, half to even
// (a text of 16 or fewer reads as parse_number_cell reads it); `*rounded`
// tells whether digits were dropped. 11406 for a text that is no number or
// lies past the range of one.
Outcome<Decimal64> parse_number_rounded(const char* text, size_t length, bool* rounded);

// Whether a number read from the text would not give it back as written: a
// leading "+", or a leading zero before a digit ("007", "-01"; "0", "0.5"
// and "-0.5" come back). Postal codes, ids and phone numbers look like
// this, and type detection keeps them text.
bool number_drops_characters(const char* text, size_t length);

// The unquoted CSV fields that stand for a cell nobody filled, as an empty
// field does: "{}" (zeq's own CSV output of an empty cell) and "\N" (the
// common null marker).
inline bool is_empty_cell_marker(const char* text, size_t length) {
  return length == 2 && ((text[0] == '{' && text[1] == '}') || (text[0] == '\\' && text[1] == 'N'));
}

// The common short form of parse_number_for_cell: an optional sign, digits,
// and an optional point with digits after it, 16 digits at most; the same
// value. False for any other text, which the general rule then reads.
bool parse_plain_decimal(const char* text, size_t length, Decimal64* out);

// "1", "true", "yes" / "0", "false", "no", ASCII case-insensitive, whole text.
Outcome<bool> parse_bool_word(const char* text, size_t length);

// "+HH", "+HHMM" or "+HH:MM" (or "-"): hours at most 14, minutes at most 59;
// the offset in seconds.
Outcome<int32_t> parse_utc_offset(const char* text, size_t length);

// For a text holding ":": a trailing "Z" (either case) or a "+"/"-" offset
// after the time is split off.
struct ZoneSplit {
  size_t length = 0;  // of the text without the suffix
  bool zone = false;
  int32_t offset_seconds = 0;
};
ZoneSplit split_tz_suffix(const char* text, size_t length);

struct DateTimeParts {
  int64_t day = 0;  // Julian day number
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t fraction = 0;  // as written
  uint32_t fraction_digits = 0;
};
// YYYY-MM-DDTHH:MM:SS[.fraction] (a blank may stand for the T), or a bare
// YYYY-MM-DD as midnight. No zone.
Outcome<DateTimeParts> parse_datetime_cell(const char* text, size_t length);

// The fixed layout YYYY-MM-DD HH:MM:SS (or with the T) with every field in
// range: the parts parse_datetime_cell gives, and it holds no zone suffix.
// False for any other text, which the general road then reads.
bool parse_fixed_datetime(const char* text, size_t length, DateTimeParts* out);

// Exactly YYYY-MM-DD: the Julian day number.
Outcome<int32_t> parse_date_cell(const char* text, size_t length);
// HH:MM:SS (a zone suffix is the caller's to split off).
struct TimeParts {
  uint32_t hour = 0, minute = 0, second = 0;
};
Outcome<TimeParts> parse_time_cell(const char* text, size_t length);

// The D, M and Y fields of a pattern such as DD.MM.YYYY or D.M.YY; a day
// past the month's end runs into the next month.
Outcome<int32_t> parse_date_pattern(const char* text, size_t length, const char* pattern);

// "point(X Y)", or the GeoJSON {"type":"Point","coordinates":[X,Y]}: X the
// longitude, Y the latitude.
struct GeoPoint {
  double latitude = 0, longitude = 0;
};
Outcome<GeoPoint> parse_geo_point(const char* text, size_t length);

// "[a, b, ...]" into `out` (capacity elements): the element count; 10009
// past the capacity.
Outcome<uint32_t> parse_vector(const char* text, size_t length, float* out, uint32_t capacity);

// Pairs of hex digits, or standard base64, into `out`: the byte count;
// 10009 past the capacity.
Outcome<uint32_t> decode_hex(const char* text, size_t length, uint8_t* out, uint32_t capacity);
Outcome<uint32_t> decode_base64(const char* text, size_t length, uint8_t* out, uint32_t capacity);

// The shortest "%.*g" text (precision 15, 16 or 17) that reads back as the
// same double; its length (the buffer holds at least 48 bytes).
uint32_t format_double_shortest(double value, char* buffer);

// The name of a column spec's type code.
const char* spec_type_name(uint32_t code);

// The message of a number refused for its digits or its range ("%s import:
// ..."); false when there is none to give. kind 1 integer, 3 text.
bool format_number_overflow(char* buffer, size_t capacity, const char* format, uint8_t type, uint8_t kind,
                            int64_t integer, const char* text, size_t length, const char* column);

}  // namespace zeq
