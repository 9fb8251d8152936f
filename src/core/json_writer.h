// Streaming JSON writer over a buffer that the caller owns.
//
// Every JSON text the engine hands out (results, plans, descriptions,
// statistics, token listings) is produced here. The writer never allocates: it
// appends bytes, puts the commas between items itself and escapes strings.
// When the buffer is full it drops what does not fit and raises `overflow`, so
// the caller reports buffer_too_small instead of handing out a cut document.
// After an overflow later writes still run (and may still land when they are
// small enough), so the item counters stay consistent; the text is unusable.
//
// A writer lives on one thread's stack for one document. It writes no NUL;
// callers that return a NUL-ended text use json_writer_init_for_buffer and
// json_finish_into_buffer, which keep one byte for it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error_code.h"

namespace zeq {

inline constexpr int32_t kJsonMaxDepth = 32;

struct JsonWriter {
  char* buf = nullptr;
  uint64_t capacity = 0;  // bytes that may be written
  uint64_t len = 0;       // bytes written so far
  uint8_t overflow = 0;   // 1 once any byte did not fit
  int32_t depth = 0;      // 0 at the top, at most kJsonMaxDepth
  int32_t items[kJsonMaxDepth + 1] = {};
  uint8_t after_key = 0;  // the next value follows a member name: no comma
};

// One text of json_write_string_array.
struct JsonText {
  uint64_t len;
  const char* data;
};

// Writes at most `capacity` bytes into `buf`. A null `buf` is taken as no room.
void json_writer_init(JsonWriter& writer, char* buf, uint64_t capacity);

// For a caller's buffer of `size` bytes that must end up holding a NUL-ended
// text: keeps the last byte for the NUL (a size of 0 leaves no room at all).
void json_writer_init_for_buffer(JsonWriter& writer, char* buf, uint64_t size);

// Ends a document begun with json_writer_init_for_buffer on the same buffer:
// stores the NUL behind the text and answers none, or, when the text did not
// fit, stores an empty text and answers buffer_too_small. A size of 0 answers
// buffer_too_small and writes nothing.
ErrorCode json_finish_into_buffer(const JsonWriter& writer, char* buf, uint64_t size);

void json_begin_object(JsonWriter& writer);
void json_end_object(JsonWriter& writer);
void json_begin_array(JsonWriter& writer);
void json_end_array(JsonWriter& writer);

// A member name; the next value written is its value.
void json_write_key(JsonWriter& writer, const char* name, uint64_t len);
void json_write_string(JsonWriter& writer, const char* bytes, uint64_t len);
// The quoted, escaped bytes only: no separator, no item counted. Bytes that
// are not well-formed UTF-8 come out as U+FFFD, one per ill-formed piece.
void json_write_escaped(JsonWriter& writer, const char* bytes, uint64_t len);
void json_write_int(JsonWriter& writer, int64_t value);
void json_write_bool(JsonWriter& writer, bool value);
void json_write_null(JsonWriter& writer);
// Bytes that are already JSON (a formatted number, a nested document), unchanged.
void json_write_raw(JsonWriter& writer, const char* bytes, uint64_t len);
void json_write_string_array(JsonWriter& writer, uint64_t count, const JsonText* texts);

inline void json_write_key(JsonWriter& writer, std::string_view name) {
  json_write_key(writer, name.data(), name.size());
}
inline void json_write_string(JsonWriter& writer, std::string_view text) {
  json_write_string(writer, text.data(), text.size());
}
inline void json_write_raw(JsonWriter& writer, std::string_view text) {
  json_write_raw(writer, text.data(), text.size());
}
inline void json_write_string_array(JsonWriter& writer, std::span<const JsonText> texts) {
  json_write_string_array(writer, texts.size(), texts.data());
}

inline std::string_view json_text(const JsonWriter& writer) {
  return std::string_view(writer.buf == nullptr ? "" : writer.buf, writer.buf == nullptr ? 0 : writer.len);
}

}  // namespace zeq
