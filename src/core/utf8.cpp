/*
 * Checks and repairs UTF-8 by stepping through the bytes. utf8_step judges what begins at a
 * position, and the validator and the copier both advance by the length it returns, which is at
 * least 1, so their loops end. utf8_all_ascii needs no steps and only looks at the high bits.
 */
#include "core/utf8.h"

#include <cstring>

namespace zeq {

Utf8Step utf8_step(const uint8_t* bytes, uint64_t length, uint64_t position) {
  const uint8_t lead = bytes[position];
  if (lead < 0x80) return {1, true};
  // The second byte's range depends on the lead: it is what rules out
  // overlong forms, surrogates and code points past U+10FFFF.
  uint32_t size = 0;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (uint32_t k = 1; k < size; ++k) {
    if (position + k >= length) return {k, false};
    const uint8_t b = bytes[position + k];
    // The offending byte is not counted, since it may begin a character itself: E2 82 41 yields
    // length 2, and 41 is then read as 'A'.
    if (b < low || b > high) return {k, false};
    // The narrowed range holds for the second byte only; later ones take the full 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return {size, true};
}

uint64_t utf8_invalid_at(const uint8_t* bytes, uint64_t length) {
  uint64_t i = 0;
  while (i < length) {
    // ASCII runs are the common case: skip them a byte at a time.
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(bytes, length, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return kUtf8Valid;
}

uint64_t utf8_copy_replacing(const uint8_t* bytes, uint64_t length, uint8_t* out, uint64_t capacity) {
  static constexpr uint8_t kReplacement[3] = {0xEF, 0xBF, 0xBD};
  uint64_t i = 0, n = 0;
  while (i < length) {
    const Utf8Step step = utf8_step(bytes, length, i);
    const uint8_t* piece = step.valid ? bytes + i : kReplacement;
    const uint32_t size = step.valid ? step.length : 3;
    // Copying stops at the first piece that does not fit, even if a shorter one follows. An
    // ill-formed single byte grows to three, so the output may need three times the input length.
    if (capacity - n < size) break;
    for (uint32_t k = 0; k < size; ++k) out[n + k] = piece[k];
    n += size;
    i += step.length;
  }
  return n;
}

bool utf8_all_ascii(const uint8_t* bytes, uint64_t length) {
  uint64_t seen = 0;
  uint64_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    // High bits pile up in one word, so a single test after the loops covers the whole input.
    seen |= word;
  }
  for (; i < length; ++i) seen |= bytes[i];
  return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace zeq
