// The pieces every statistics JSON document shares: fixed-point numbers in
// the width each member is printed with, shares capped at 1, dates of Julian
// day numbers, and the shorthand of a member name followed by its value.
//
// A share that was never measured (NaN) prints null, so a document stays
// valid JSON whatever the statistics hold.
//
// Pure writers over the caller's JsonWriter, any thread.
#pragma once

#include <cstdint>

#include "core/json_writer.h"

namespace zeq {

// `value` with `decimals` places as a raw JSON number; NaN and infinities: null.
void json_fixed(JsonWriter& writer, double value, int decimals);
// part / whole capped at 1 with `decimals` places; 0 (as "0" followed by the
// places) when whole is 0.
void json_share(JsonWriter& writer, uint64_t part, uint64_t whole, int decimals);
// The Julian day number as a "%04d-%02d-%02d" string.
void json_day(JsonWriter& writer, uint32_t julian_day);
void json_text(JsonWriter& writer, const char* text);

inline void json_member_int(JsonWriter& w, const char* key, int64_t value) {
  json_write_key(w, key);
  json_write_int(w, value);
}
inline void json_member_uint(JsonWriter& w, const char* key, uint64_t value) {
  json_write_key(w, key);
  json_write_int(w, value > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(value));
}
inline void json_member_bool(JsonWriter& w, const char* key, bool value) {
  json_write_key(w, key);
  json_write_bool(w, value);
}
inline void json_member_text(JsonWriter& w, const char* key, const char* text) {
  json_write_key(w, key);
  json_text(w, text);
}
inline void json_member_null(JsonWriter& w, const char* key) {
  json_write_key(w, key);
  json_write_null(w);
}

}  // namespace zeq
