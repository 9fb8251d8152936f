/*
 * Appends JSON tokens to the caller's buffer and derives the punctuation between them from the
 * writer's own state. A value passes through separator, which writes a comma unless the value
 * follows a key or opens its level, then writes its bytes, then goes through count_item so that
 * the next sibling sees an item. The depth selects the item counter in use, and a container counts
 * in its parent when it closes. Text goes in through the three put functions, which check the room
 * first and raise overflow, a flag that stays up until the writer is initialised again.
 */
#include "core/json_writer.h"

#include <cstring>

#include "core/utf8.h"

namespace zeq {
namespace {

// The put functions keep len at or below capacity, so this cannot wrap.
uint64_t room(const JsonWriter& w) { return w.capacity - w.len; }

void put_byte(JsonWriter& w, char c) {
  if (room(w) >= 1) {
    w.buf[w.len++] = c;
  } else {
    w.overflow = 1;
  }
}

// Whole or not at all, so that a cut never leaves half a word or number.
void put_whole(JsonWriter& w, const char* bytes, uint64_t n) {
  if (n > room(w)) {
    w.overflow = 1;
    return;
  }
  // With no room the buffer may be null, so an empty write must not reach memcpy.
  if (n > 0) std::memcpy(w.buf + w.len, bytes, n);
  w.len += n;
}

// Plain bytes, kept one by one: as many as fit.
void put_cut(JsonWriter& w, const char* bytes, uint64_t n) {
  // Ten bytes with room for four copy four and raise overflow.
  uint64_t fit = n < room(w) ? n : room(w);
  if (fit > 0) std::memcpy(w.buf + w.len, bytes, fit);
  w.len += fit;
  if (fit < n) w.overflow = 1;
}

void count_item(JsonWriter& w) {
  // Only "none yet" versus "some" matters; saturate rather than wrap.
  if (w.items[w.depth] < INT32_MAX) ++w.items[w.depth];
}

// At depth 0 no comma is written, so a caller should write one value there.
void separator(JsonWriter& w) {
  if (w.after_key) {
    w.after_key = 0;
    return;
  }
  if (w.depth > 0 && w.items[w.depth] > 0) put_byte(w, ',');
}

void enter_level(JsonWriter& w, char bracket) {
  separator(w);
  put_byte(w, bracket);
  // The last valid index of items is kJsonMaxDepth; a deeper bracket leaves depth alone and makes
  // the text unusable through overflow.
  if (w.depth >= kJsonMaxDepth) {
    w.overflow = 1;
    return;
  }
  ++w.depth;
  // An earlier sibling container at this depth left its own count behind.
  w.items[w.depth] = 0;
}

void leave_level(JsonWriter& w, char bracket) {
  put_byte(w, bracket);
  if (w.depth > 0) --w.depth;
  // Runs after the decrement, so the closed container counts as one item of its parent.
  count_item(w);
}

// Bytes of 0x80 and above stop a plain run too: they are copied only as
// part of a well-formed character.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

}  // namespace

void json_writer_init(JsonWriter& writer, char* buf, uint64_t capacity) {
  writer = JsonWriter{};
  writer.buf = buf;
  writer.capacity = buf == nullptr ? 0 : capacity;
}

void json_writer_init_for_buffer(JsonWriter& writer, char* buf, uint64_t size) {
  // A size of 0 must not wrap around to a huge capacity.
  json_writer_init(writer, buf, size == 0 ? 0 : size - 1);
}

ErrorCode json_finish_into_buffer(const JsonWriter& writer, char* buf, uint64_t size) {
  if (buf == nullptr || size == 0) return ErrorCode::buffer_too_small;
  // The length test also covers a writer that was set up with more capacity than size.
  if (writer.overflow || writer.len >= size) {
    buf[0] = '\0';
    return ErrorCode::buffer_too_small;
  }
  buf[writer.len] = '\0';
  return ErrorCode::none;
}

void json_begin_object(JsonWriter& writer) { enter_level(writer, '{'); }
void json_end_object(JsonWriter& writer) { leave_level(writer, '}'); }
void json_begin_array(JsonWriter& writer) { enter_level(writer, '['); }
void json_end_array(JsonWriter& writer) { leave_level(writer, ']'); }

// In {"a":1,"b":2} the count is 0 at "a"; the value 1 raises it, so "b" gets its comma. The key
// itself is not counted.
void json_write_key(JsonWriter& writer, const char* name, uint64_t len) {
  // A key never follows a key, so the item count alone decides the comma.
  if (writer.items[writer.depth] > 0) put_byte(writer, ',');
  json_write_escaped(writer, name, len);
  put_byte(writer, ':');
  writer.after_key = 1;
}

void json_write_string(JsonWriter& writer, const char* bytes, uint64_t len) {
  separator(writer);
  json_write_escaped(writer, bytes, len);
  count_item(writer);
}

// Alternates between copying a run of plain bytes and handling the one byte or character that
// ended it.
void json_write_escaped(JsonWriter& writer, const char* bytes, uint64_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  put_byte(writer, '"');
  uint64_t i = 0;
  while (i < len) {
    uint64_t run = i;
    while (run < len && !needs_escape(static_cast<unsigned char>(bytes[run]))) ++run;
    put_cut(writer, bytes + i, run - i);
    if (run == len) break;
    unsigned char c = static_cast<unsigned char>(bytes[run]);
    if (c >= 0x80) {
      // A file from before texts were checked may hold bytes that are not
      // UTF-8: each ill-formed piece becomes one U+FFFD, so that the
      // document stays readable.
      const Utf8Step step = utf8_step(reinterpret_cast<const uint8_t*>(bytes), len, run);
      if (step.valid) {
        put_whole(writer, bytes + run, step.length);
      } else {
        put_whole(writer, "\xEF\xBF\xBD", 3);
      }
      i = run + step.length;
      continue;
    }
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    uint64_t n = 2;
    switch (c) {
      case '\b': esc[1] = 'b'; break;
      case '\t': esc[1] = 't'; break;
      case '\n': esc[1] = 'n'; break;
      case '\f': esc[1] = 'f'; break;
      case '\r': esc[1] = 'r'; break;
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0x0F];
        n = 6;
        break;
    }
    put_whole(writer, esc, n);
    i = run + 1;
  }
  put_byte(writer, '"');
}

void json_write_int(JsonWriter& writer, int64_t value) {
  separator(writer);
  char digits[24];
  uint64_t pos = sizeof digits;
  // Negating in unsigned arithmetic gives 2^63 for the smallest int64_t, where a signed negation
  // would overflow.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits fill the array from its end, and the loop body runs once even for 0. For -42 the text
  // starts at index 21 of 24.
  do {
    digits[--pos] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--pos] = '-';
  put_whole(writer, digits + pos, sizeof digits - pos);
  count_item(writer);
}

void json_write_bool(JsonWriter& writer, bool value) {
  separator(writer);
  if (value) {
    put_whole(writer, "true", 4);
  } else {
    put_whole(writer, "false", 5);
  }
  count_item(writer);
}

void json_write_null(JsonWriter& writer) {
  separator(writer);
  put_whole(writer, "null", 4);
  count_item(writer);
}

void json_write_raw(JsonWriter& writer, const char* bytes, uint64_t len) {
  separator(writer);
  put_whole(writer, bytes, len);
  count_item(writer);
}

void json_write_string_array(JsonWriter& writer, uint64_t count, const JsonText* texts) {
  json_begin_array(writer);
  for (uint64_t i = 0; i < count; ++i) json_write_string(writer, texts[i].data, texts[i].len);
  json_end_array(writer);
}

}  // namespace zeq
