// Readers of literal texts: the single definitions of the date, time,
// datetime and interval forms, the digit runs with '_' separators, the digit
// and range check of number literals, and the string escapes. Pure functions
// over a byte span: no parser, no allocation, callable from any thread. All
// outputs are zeroed first and written only on success; the error code is 0
// on success.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error_code.h"

namespace zeq {

// "YYYY-MM-DD": 10005 when malformed, 12304 outside the calendar.
bool parse_date_text(const char* text, size_t length, uint16_t* year, uint8_t* month, uint8_t* day, ErrorCode* error);
// "HH:MM:SS".
bool parse_time_text(const char* text, size_t length, uint8_t* hour, uint8_t* minute, uint8_t* second,
                     ErrorCode* error);
// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of 1 to 9 digits; no zone.
bool parse_datetime_text(const char* text, size_t length, uint16_t* year, uint8_t* month, uint8_t* day, uint8_t* hour,
                         uint8_t* minute, uint8_t* second, uint32_t* fraction, uint8_t* fraction_digits,
                         ErrorCode* error);
// A digit run with a unit letter d, h, m or s, as nanoseconds; 10008 past 2^63 - 1 ns.
bool parse_interval_text(const char* text, size_t length, int64_t* nanoseconds, ErrorCode* error);
// Digits with '_' anywhere; 10005 without a digit, with another byte, or past
// 2^63 - 1 (the value is then 2^63 - 1).
bool parse_digit_run(const char* text, size_t length, int64_t* value, ErrorCode* error);
// A number text without separators or sign: 0 fits a decimal64, 1 more than 16
// significant digits, 2 outside its range.
int check_number_text(const char* text, size_t length);
// Copies the content of a string literal replacing its escapes; false on a
// malformed escape or a destination too small.
bool decode_string_escapes(const char* source, size_t source_length, char* destination, size_t capacity,
                           size_t* length);

}  // namespace zeq
