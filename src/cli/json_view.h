// The console's reader of the JSON documents the engine answers (the query
// result before it becomes CSV or Markdown): it checks a document's syntax
// in place and finds members and elements by scanning the recorded spans
// again; nothing is built and nothing allocated. Strict about syntax: no
// trailing commas, no leading zeros, no raw control bytes in strings; bytes
// of 0x80 and above are taken as they are. Nesting is bounded by 128
// levels, the outermost included.
//
// A JsonValue borrows the caller's buffer and is valid as long as it is.
// Threads: any; stateless.
#pragma once

#include <cstdint>

namespace zeq::cli {

enum class JsonKind : uint8_t { none = 0, null = 1, boolean = 2, number = 3, string = 4, object = 5, array = 6 };

struct JsonValue {
  JsonKind kind = JsonKind::none;
  const char* data = nullptr;  // first byte of the value
  uint64_t len = 0;            // brackets and quotation marks included
};

// One value filling the whole buffer but for blanks (space, tab, line feed,
// carriage return) around it.
bool json_parse_document(uint64_t buf_len, const char* buf, JsonValue& out);

// The value of the first member whose name is exactly these bytes as written
// in the document (escapes are not decoded). `out` is cleared when there is
// none.
bool json_object_get(const JsonValue& object, const char* name, JsonValue& out);

// The unescaped UTF-8 text of a string value and its byte count, or -1 when
// it is not a string, holds a bad escape or does not fit (nothing is cut).
// No NUL is written. Unpaired surrogates come out in their three-byte form.
int64_t json_string_value(const JsonValue& value, char* out, uint64_t capacity);

// A walk over the elements of an array, in order. It ends at the closing
// bracket or at the first thing that is not well formed.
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
// False at the end, and for a walk over an object.
bool json_next_element(JsonIterator& it, JsonValue& element);

}  // namespace zeq::cli
