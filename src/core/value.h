// Value: the 24-byte record in which every single datum travels between the
// language, the query engine, storage and the host API. Its layout is part of
// the host interface (values are passed by address).
//
// A value either holds its datum inline or, for texts and blobs, a length and a
// pointer. Only texts and blobs can be owned; an owned value's bytes are a
// query-tree block freed with the value. A borrowed value's bytes belong to
// whoever made it and must outlive it. Values are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

enum class ValueKind : uint8_t {
  none = 0,
  row_id = 1,  // an id, the value of a table's id column
  number = 2,  // Decimal64 bits
  boolean = 3,
  text = 4,         // payload: byte length; data: pointer to UTF-8 bytes
  date = 5,         // payload: Julian day number (i32) in the first four bytes
  time = 6,         // payload: hour, minute, second bytes
  datetime = 7,     // payload: day (i32), hour, minute, second
  datetime_ms = 8,  // as datetime; data: milliseconds (u16)
  datetime_ns = 9,  // as datetime; data: nanoseconds (u32)
  geo_point = 10,   // payload: latitude bits; data: longitude bits
  interval = 11,    // payload: signed nanoseconds
  blob = 12,        // payload: byte length; data: pointer to the bytes
};

struct Value {
  ValueKind kind = ValueKind::none;
  uint8_t owned = 0;
  uint8_t reserved[6] = {};
  uint64_t payload = 0;
  uint64_t data = 0;
};
static_assert(sizeof(Value) == 24);
static_assert(offsetof(Value, kind) == 0);
static_assert(offsetof(Value, owned) == 1);
static_assert(offsetof(Value, payload) == 8);
static_assert(offsetof(Value, data) == 16);

// Kinds whose number with bit 3 cleared is 4: the two that may point to bytes.
constexpr bool value_has_bytes(ValueKind kind) { return (static_cast<uint8_t>(kind) & ~uint8_t{8}) == 4; }
inline const char* value_bytes(const Value& v) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(v.data)); }
inline void value_set_bytes(Value& v, const void* bytes) { v.data = reinterpret_cast<uintptr_t>(bytes); }

// Shown names: "none", "number" (kinds 1 and 2), "bool", "text", "date",
// "time", "datetime" (kinds 7 to 9), "geo-point", "interval", "blob".
const char* value_kind_name(uint32_t kind);

// A borrowed text of at most 65535 bytes becomes owned; other values are left
// alone (true). False when the text is longer or the block is refused.
bool value_make_owned(Value* value);

// Copies the record; an owned text or blob gets its own bytes. On failure the
// destination is a none value and the answer is false.
bool value_clone(Value* destination, const Value* source);

// Gives back the bytes of each owned text or blob and clears it; the array itself stays.
void free_values(uint64_t count, Value* values);

// Column type codes seen by the language (link 0, number 1, bool 2, texts 3-6,
// date 7, time 8, datetime 9-11, geo-point 12) to the kind a column yields.
ValueKind column_type_value_kind(uint8_t code);

// Time-zone offsets: whole minutes east of UTC within -720..+840 in steps of 15.
// Texts "Z", "UTC", "+HH", "+HH:MM" (and their "-" forms). Writes 0 on failure.
bool parse_tz_offset(size_t length, const char* text, int32_t* minutes);
// Writes "+HH:MM" or "-HH:MM" and a NUL; the capacity must be at least 7.
void format_tz_offset(int32_t minutes, size_t capacity, char* buffer);

}  // namespace zeq
