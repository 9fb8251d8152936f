// The text of values: how a computed value is shown (value_to_text, with
// numbers in plain or fixed form and datetimes in the session's zone), the
// text form that to-string, join and the conversion messages use
// (value_text_append), and the renderers of intervals, blobs and number cells,
// with the decoders of the cells they need.
//
// Renderers write into the caller's buffer, always end the text with a NUL
// inside the capacity, cut what does not fit (only number texts mark the cut,
// with ".."), never allocate and never fail. They run on the caller's thread
// and read only its session minute offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"
#include "core/status.h"
#include "core/value.h"

namespace zeq {

// Renders a value; decimals (numbers only) below 0 is the plain form. Kinds
// that do not exist write the empty text.
void value_to_text(const Value& value, char* buffer, size_t capacity, int32_t decimals);

// "1d 1h 1m 1.5s", "-1.25s", "0s"; the length written.
size_t interval_to_text(int64_t nanoseconds, char* buffer, size_t capacity);

// A number in plain (decimals < 0) or fixed form; a text that does not fit
// keeps capacity - 1 bytes, its last two replaced by "..".
void format_number_cell(Decimal64 number, char* buffer, size_t capacity, int32_t decimals);

// x"0aff": as many bytes as fit with the closing quote.
void blob_hex_text(char* buffer, size_t capacity, size_t length, const uint8_t* bytes);

// Whether a column tag asks for its blob to be shown as text: "text" or "text:...".
bool is_text_tag(const char* tag, size_t tag_length);

struct GeoPointCell {
  Status status;
  double latitude = 0;
  double longitude = 0;
};
struct DatetimeCell {
  Status status;
  int32_t day = 0;
  uint32_t hour = 0, minute = 0, second = 0;
  uint32_t fraction = 0;  // milliseconds or nanoseconds
};
// 10001 for a short cell (two quiet NaNs for a geo-point); 70001 for a part out of range.
GeoPointCell decode_geo_point(size_t length, const uint8_t* bytes);
DatetimeCell read_datetime_ms_cell(size_t length, const uint8_t* bytes);
DatetimeCell read_datetime_ns_cell(size_t length, const uint8_t* bytes);

// Appends the text form of a value at *position, never past capacity - 1 (the
// buffer stays NUL-ended when capacity > 0), and advances the position.
// Datetimes appear in the session's zone; none appends nothing.
void value_text_append(const Value& value, char* buffer, size_t* position, size_t capacity);

}  // namespace zeq
