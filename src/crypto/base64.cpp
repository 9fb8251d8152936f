#include "crypto/base64.h"

#include <array>

#include "core/invariant.h"

namespace zeq {
namespace {

void require(bool condition, const char* text) {
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character to 6-bit value; 0xFF for anything outside the alphabet.
constexpr std::array<uint8_t, 256> make_decode(const char* alphabet) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kStandardDecode = make_decode(kStandard);
constexpr auto kUrlDecode = make_decode(kUrl);

// The characters for whole groups and the final one, without padding.
size_t encode_groups(const uint8_t* in, size_t length, const char* alphabet, char* out) {
  size_t n = 0;
  for (; length >= 3; in += 3, length -= 3) {
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    out[n++] = alphabet[v >> 18];
    out[n++] = alphabet[(v >> 12) & 63];
    out[n++] = alphabet[(v >> 6) & 63];
    out[n++] = alphabet[v & 63];
  }
  if (length == 1) {
    out[n++] = alphabet[in[0] >> 2];
    out[n++] = alphabet[(in[0] & 3) << 4];
  } else if (length == 2) {
    out[n++] = alphabet[in[0] >> 2];
    out[n++] = alphabet[(in[0] & 3) << 4 | in[1] >> 4];
    out[n++] = alphabet[(in[1] & 15) << 2];
  }
  return n;
}

uint8_t value_of(const std::array<uint8_t, 256>& table, char c) { return table[static_cast<uint8_t>(c)]; }

}  // namespace

size_t base64_encode(size_t length, const void* bytes, size_t capacity, char* out) {
  size_t needed = base64_encoded_length(length);
  require(capacity >= needed, "base64_encode: output shorter than the encoding");
  size_t n = encode_groups(static_cast<const uint8_t*>(bytes), length, kStandard, out);
  while (n < needed) out[n++] = '=';
  return n;
}

int64_t base64_decode(size_t length, const char* text, size_t capacity, uint8_t* out) {
  if (length % 4 != 0) return -1;
  size_t written = 0;
  for (size_t at = 0; at < length; at += 4) {
    const bool last = at + 4 == length;
    uint8_t v[4] = {};
    size_t data = 4;
    if (last && text[at + 3] == '=') data = text[at + 2] == '=' ? 2 : 3;
    for (size_t i = 0; i < 4; ++i) {
      if (i >= data) continue;  // the padding checked above
      v[i] = value_of(kStandardDecode, text[at + i]);
      if (v[i] == 0xFF) return -1;  // "=" out of place lands here too
    }
    size_t produce = data - 1;
    if (capacity - written < produce) return -1;
    out[written++] = static_cast<uint8_t>(v[0] << 2 | v[1] >> 4);
    if (produce >= 2) out[written++] = static_cast<uint8_t>(v[1] << 4 | v[2] >> 2);
    if (produce == 3) out[written++] = static_cast<uint8_t>(v[2] << 6 | v[3]);
  }
  return static_cast<int64_t>(written);
}

size_t base64url_encode(size_t length, const void* bytes, size_t capacity, char* out) {
  require(capacity >= base64url_encoded_length(length) + 1, "base64url_encode: output shorter than the encoding");
  size_t n = encode_groups(static_cast<const uint8_t*>(bytes), length, kUrl, out);
  out[n] = '\0';
  return n;
}

int64_t base64url_decode(size_t length, const char* text, size_t capacity, uint8_t* out) {
  if (length % 4 == 1) return -1;
  uint32_t bits = 0;
  int held = 0;
  size_t written = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t v = value_of(kUrlDecode, text[i]);
    if (v == 0xFF) return -1;
    bits = (bits << 6 | v) & 0xFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (written == capacity) return -1;
      out[written++] = static_cast<uint8_t>(bits >> held);
    }
  }
  // Only the canonical encoding: the 2 or 4 bits left over are zero.
  if (held != 0 && (bits & ((1u << held) - 1)) != 0) return -1;
  return static_cast<int64_t>(written);
}

}  // namespace zeq
