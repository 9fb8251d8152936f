/*
 * Compares, hashes and pattern-matches text, mostly by decoding one character from each side and
 * folding both before the test. decode_utf8_char sits under all the character-wise loops, which
 * advance by the byte length it reports. Because a character and its fold may differ in byte
 * length, those loops keep a separate position for each text and do not compare lengths up front.
 * The ascii_fold routines work byte by byte instead, so there unequal lengths do settle the
 * answer.
 */
#include "core/text_fold.h"

#include <algorithm>
#include <cstring>

namespace zeq {

namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Folded unless the comparison is case-sensitive.
inline bool same_char(uint32_t a, uint32_t b, bool case_sensitive) {
  return case_sensitive ? a == b : fold_char(a) == fold_char(b);
}

// Folded, with a space standing for an underscore: the rule of names.
inline uint32_t name_char(uint32_t code_point) {
  // The space is mapped after folding, so "Unit Price" and "unit_price" give the same sequence of
  // characters.
  uint32_t folded = fold_char(code_point);
  return folded == 0x20 ? 0x5F : folded;
}

bool names_equal(const char* a, size_t a_length, const char* b, size_t b_length) {
  // Answers before either pointer is touched, which lets name_equal pass a null field with length
  // 0.
  if (a_length == 0 || b_length == 0) return a_length == b_length;
  size_t i = 0;
  size_t j = 0;
  while (i < a_length && j < b_length) {
    size_t a_step = 0;
    size_t b_step = 0;
    uint32_t x = decode_utf8_char(a + i, a_length - i, &a_step);
    uint32_t y = decode_utf8_char(b + j, b_length - j, &b_step);
    if (name_char(x) != name_char(y)) return false;
    i += a_step;
    j += b_step;
  }
  // The loop ends when either text runs out; both must be used up, or one is merely a prefix of
  // the other.
  return i == a_length && j == b_length;
}

}  // namespace

bool ascii_fold_equal(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_fold_equal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  }
  // At least one pointer now stands on its NUL, so the bytes agree only if both texts ended
  // together.
  return *a == *b;
}

uint64_t ascii_fold_hash(const char* text, size_t length) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(ascii_lower(text[i]));
    h *= 0x100000001B3ull;
  }
  return h;
}

uint32_t decode_utf8_char(const char* bytes, size_t remaining, size_t* length) {
  if (remaining == 0) {
    *length = 0;
    return 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  unsigned char b = p[0];
  if (b < 0x80) {
    *length = 1;
    return b;
  }
  // The remaining count is tested before the following byte is read, so a lead byte at the very
  // end falls through to the last return. For 0xC3 0xA4, 0xC3 gives 3, shifted to 0xC0, and 0xA4
  // adds 0x24, which makes 0xE4.
  if (b >= 0xC0 && b <= 0xDF && remaining >= 2 && is_continuation(p[1])) {
    *length = 2;
    return (uint32_t{b} & 0x1F) << 6 | (p[1] & 0x3Fu);
  }
  if (b >= 0xE0 && b <= 0xEF && remaining >= 3 && is_continuation(p[1]) && is_continuation(p[2])) {
    *length = 3;
    return (uint32_t{b} & 0x0F) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
  }
  if (b >= 0xF0 && b <= 0xF7 && remaining >= 4 && is_continuation(p[1]) && is_continuation(p[2]) &&
      is_continuation(p[3])) {
    *length = 4;
    return (uint32_t{b} & 0x07) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  }
  // A stray continuation byte, a cut sequence or 0xF8-0xFF: the byte itself.
  *length = 1;
  return b;
}

uint32_t like_decode_char(size_t length, const char* text, size_t* position) {
  if (*position >= length) return 0;
  size_t step = 0;
  uint32_t code_point = decode_utf8_char(text + *position, length - *position, &step);
  *position += step;
  return code_point;
}

uint32_t fold_beyond_ascii(uint32_t code_point) {
  const uint32_t* end = fold_table_from + kFoldTableSize;
  const uint32_t* hit = std::lower_bound(fold_table_from, end, code_point);
  // lower_bound stops at the first entry not below the code point, which may be a larger
  // neighbour, so equality is checked. The two tables run in parallel: the index of the hit also
  // finds its fold.
  if (hit != end && *hit == code_point) return fold_table_to[hit - fold_table_from];
  return code_point;
}

const char* fixed_name_len(const char* field, uint16_t* length) {
  if (field == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  const void* nul = std::memchr(field, 0, kFixedNameBytes);
  // The search is bounded by the field size, so a name that fills all 64 bytes without a NUL gets
  // length 64.
  auto n = static_cast<uint16_t>(nul ? static_cast<const char*>(nul) - field : kFixedNameBytes);
  if (length != nullptr) *length = n;
  return n == 0 ? nullptr : field;
}

bool name_equal(const char* field, const char* text) {
  uint16_t name_length = 0;
  const char* name = fixed_name_len(field, &name_length);
  if (text == nullptr) return name == nullptr;
  return names_equal(field, name_length, text, std::strlen(text));
}

bool fold_equal(const char* a, size_t a_length, const char* b, size_t b_length) {
  return names_equal(a, a_length, b, b_length);
}

int fold_compare(const char* a, size_t a_length, const char* b, size_t b_length) {
  size_t i = 0;
  size_t j = 0;
  while (i < a_length && j < b_length) {
    uint32_t x = fold_char(like_decode_char(a_length, a, &i));
    uint32_t y = fold_char(like_decode_char(b_length, b, &j));
    // The order is that of code point numbers, not of any language: 'z' (0x7A) sorts before
    // U+00E4.
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a_length) return 1;
  if (j < b_length) return -1;
  return 0;
}

int fold_match_at(const char* subject, size_t subject_length, size_t start, const char* needle, size_t needle_length) {
  // A start equal to the length is allowed: an empty needle there answers 2, while at an earlier
  // start it answers 1. The start should lie on a character boundary, because inside a character
  // the continuation byte is decoded as a character of its own.
  if (start > subject_length) return 0;
  size_t s = start;
  size_t n = 0;
  while (n < needle_length) {
    if (s >= subject_length) return 0;
    uint32_t x = fold_char(like_decode_char(subject_length, subject, &s));
    uint32_t y = fold_char(like_decode_char(needle_length, needle, &n));
    if (x != y) return 0;
  }
  return s == subject_length ? 2 : 1;
}

bool like_match(size_t subject_length, const char* subject, size_t pattern_length, const char* pattern,
                bool case_sensitive) {
  size_t p = 0;
  size_t s = 0;
  bool has_star = false;
  size_t star = 0;    // pattern position just after the latest '%'
  size_t resume = 0;  // subject position that latest '%' last stood for
  while (s < subject_length) {
    if (p < pattern_length) {
      size_t p_step = 0;
      uint32_t pc = decode_utf8_char(pattern + p, pattern_length - p, &p_step);
      // Tested before the literal comparison; otherwise a '%' in the subject would use up the
      // wildcard as an ordinary character.
      if (pc == '%') {
        has_star = true;
        star = p + p_step;
        // The wildcard first stands for nothing. Overwriting the earlier star is enough, since the
        // pieces before this one already matched at their earliest place and moving them later
        // could not help.
        resume = s;
        p = star;
        continue;
      }
      size_t s_step = 0;
      uint32_t sc = decode_utf8_char(subject + s, subject_length - s, &s_step);
      if (same_char(pc, sc, case_sensitive)) {
        p += p_step;
        s += s_step;
        continue;
      }
    }
    // Reached on a mismatch or when the pattern is used up with subject left. For "%ab" on "aab",
    // the second 'a' fails against 'b'; resume moves from 0 to 1, the pattern returns to its 'a',
    // and "ab" then matches to the end.
    if (!has_star) return false;
    // Let the '%' swallow one more subject character and try again from there.
    like_decode_char(subject_length, subject, &resume);
    p = star;
    s = resume;
  }
  while (p < pattern_length && pattern[p] == '%') ++p;
  return p == pattern_length;
}

bool like_equal(size_t subject_length, const char* subject, size_t pattern_length, const char* pattern,
                bool case_sensitive) {
  size_t s = 0;
  size_t p = 0;
  while (s < subject_length && p < pattern_length) {
    uint32_t sc = like_decode_char(subject_length, subject, &s);
    uint32_t pc = like_decode_char(pattern_length, pattern, &p);
    if (!same_char(sc, pc, case_sensitive)) return false;
  }
  return s == subject_length && p == pattern_length;
}

}  // namespace zeq
