#include "text/bounded_text.h"

#include <cstdio>
#include <cstring>

namespace zeq {

void bounded_append(BoundedText* out, const char* bytes, size_t length) {
  if (out->position >= out->capacity) {
    out->position = out->capacity;
    return;
  }
  if (uint64_t{out->position} + length >= out->capacity) {
    if (out->buffer != nullptr) out->buffer[out->position] = '\0';
    out->position = out->capacity;
    return;
  }
  if (length > 0) std::memcpy(out->buffer + out->position, bytes, length);
  out->position += static_cast<uint32_t>(length);
  out->buffer[out->position] = '\0';
}

void bounded_append(BoundedText* out, const char* text) { bounded_append(out, text, std::strlen(text)); }

void bounded_append_u64(BoundedText* out, uint64_t value) {
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  bounded_append(out, digits, static_cast<size_t>(n));
}

size_t escape_control_bytes(const char* bytes, size_t length, char* out) {
  static const char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b != 0x7F) {
      out[n++] = static_cast<char>(b);
      continue;
    }
    out[n++] = '\\';
    if (b == '\t') {
      out[n++] = 't';
    } else if (b == '\n') {
      out[n++] = 'n';
    } else if (b == '\r') {
      out[n++] = 'r';
    } else {
      out[n++] = 'x';
      out[n++] = kHex[b >> 4];
      out[n++] = kHex[b & 0x0F];
    }
  }
  out[n] = '\0';
  return n;
}

void bounded_append_escaped(BoundedText* out, const char* bytes, size_t length) {
  // Stored comments, tags and notes are at most 257 bytes; longer texts go in
  // slices, which only moves where a cut can fall.
  char escaped[4 * 257 + 1];
  while (length > 0) {
    const size_t take = length < 257 ? length : 257;
    bounded_append(out, escaped, escape_control_bytes(bytes, take, escaped));
    bytes += take;
    length -= take;
  }
}

size_t field_length(const char* field, size_t capacity) {
  const void* nul = std::memchr(field, 0, capacity);
  return nul == nullptr ? capacity : static_cast<size_t>(static_cast<const char*>(nul) - field);
}

}  // namespace zeq
