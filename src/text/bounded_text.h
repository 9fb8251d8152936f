// The bounded text writer that the schema text and the saved definitions
// append into: a caller's buffer, its capacity and a running position.
//
// A piece of n bytes at position p is copied only when p + n stays below the
// capacity, so a NUL always follows the text; a piece that does not fit moves
// the position to the capacity, after which nothing fits. A final position
// equal to the capacity therefore means the text was cut. The buffer keeps
// the pieces that fitted, NUL-terminated (when the capacity is at least 1).
//
// Stored comments, tags and notes go through append_escaped: a control byte
// (below 0x20, or 0x7F) is written as "\t", "\n", "\r" or "\x" and two
// lower-case hex digits, so such a text never breaks its line.
//
// Threads: the caller's; no state beyond the record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

struct BoundedText {
  char* buffer = nullptr;
  uint32_t capacity = 0;
  uint32_t position = 0;
};

void bounded_append(BoundedText* out, const char* bytes, size_t length);
void bounded_append(BoundedText* out, const char* text);  // NUL-ended
void bounded_append_u64(BoundedText* out, uint64_t value);
// The text with its control bytes escaped, as one piece.
void bounded_append_escaped(BoundedText* out, const char* bytes, size_t length);

// Writes the escaped form of the bytes into `out` (room for 4 bytes per input
// byte and a NUL); answers its length.
size_t escape_control_bytes(const char* bytes, size_t length, char* out);

// The bytes of a fixed NUL-padded field up to its first NUL (the whole field
// when it has none).
size_t field_length(const char* field, size_t capacity);

}  // namespace zeq
