// In-place validating JSON reader.
//
// json_parse_value checks one value's syntax and records where it lies; it
// builds no tree and never allocates. Members and elements are found later by
// scanning the recorded span again, which suits the small documents the engine
// reads back (query results before an export, descriptions). Strict about
// syntax: no trailing commas, no leading zeros, no raw control bytes in
// strings; bytes of 0x80 and above are taken as they are.
//
// A JsonValue borrows the caller's buffer and is valid as long as it is. Every
// function here reads only inside the spans it is given, whatever their bytes,
// so a JsonValue made by hand is as safe to look into as a parsed one.
// Nesting is bounded by kJsonMaxNesting levels, the outermost included, which
// also bounds the recursion. Stateless: any thread may call.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeq {

inline constexpr int kJsonMaxNesting = 128;

enum class JsonKind : uint8_t { none = 0, null = 1, boolean = 2, number = 3, string = 4, object = 5, array = 6 };

struct JsonValue {
  JsonKind kind = JsonKind::none;
  const char* data = nullptr;  // first byte of the value
  uint64_t len = 0;            // brackets and quotation marks included
};

// Skips blanks (space, tab, line feed, carriage return), checks one value at
// `pos` and leaves `pos` just behind it. Callers start with depth 0. Nothing
// after the value is looked at. On failure `pos` and `out` are unchanged.
bool json_parse_value(uint64_t buf_len, const char* buf, uint64_t& pos, JsonValue& out, int depth);

// One value filling the whole buffer but for blanks around it.
bool json_parse_document(uint64_t buf_len, const char* buf, JsonValue& out);

// The value of the first member whose name is exactly these bytes as written in
// the document (escapes are not decoded, so an escaped name never matches).
// `out` is cleared when there is none.
bool json_object_get(const JsonValue& object, const char* name, uint64_t name_len, JsonValue& out);
inline bool json_object_get(const JsonValue& object, std::string_view name, JsonValue& out) {
  return json_object_get(object, name.data(), name.size(), out);
}

// The unescaped UTF-8 text of a string value and its byte count, or -1 when it
// is not a string, holds a bad escape or does not fit (nothing is cut). No NUL
// is written. Unpaired surrogates come out in their three-byte form.
int64_t json_string_value(const JsonValue& value, char* out, uint64_t capacity);

// A number's integer part as a signed 64-bit integer ("12.5" reads as 12,
// "1e3" as 1); false on overflow, `out` then 0.
bool json_int_value(const JsonValue& value, int64_t& out);

// The members of an object or the elements of an array, in order. The walk
// ends at the closing bracket or at the first thing that is not well formed.
struct JsonIterator {
  const char* data = nullptr;
  uint64_t len = 0;
  uint64_t pos = 0;
  JsonKind kind = JsonKind::none;
  bool started = false;
  bool done = true;
};

// False (and an iterator that yields nothing) for anything but an object or array.
bool json_iterate(const JsonValue& container, JsonIterator& it);
bool json_next_element(JsonIterator& it, JsonValue& element);
// `name` is the member's name as a string value (quotation marks included).
bool json_next_member(JsonIterator& it, JsonValue& name, JsonValue& value);

// Token helpers; each checks one token at `pos` and, on success, leaves `pos`
// behind it. On failure `pos` is unchanged.
bool json_scan_string(uint64_t buf_len, const char* buf, uint64_t& pos);
bool json_scan_number(uint64_t buf_len, const char* buf, uint64_t& pos);
bool json_match_literal(uint64_t buf_len, const char* buf, uint64_t& pos, const char* literal, uint64_t literal_len);

// Writes one code point as UTF-8 at `pos` of a buffer of `capacity` bytes;
// the position behind it, or -1 when it does not fit or is above U+10FFFF.
int64_t utf8_encode_char(uint32_t code_point, uint64_t capacity, char* buf, uint64_t pos);

}  // namespace zeq
