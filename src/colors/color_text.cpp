#include "colors/color_text.h"

#include "core/text_fold.h"

namespace zeq {

namespace {

thread_local uint64_t like_steps = 0;

// The steps of one match, added to like_steps at its end so that the
// thread-local variable stays out of the loops.
struct Steps {
  uint64_t count = 0;
  ~Steps() { like_steps += count; }
};

// The folded code point at `*at`, which moves past it.
inline uint32_t next_folded(Steps& steps, const char* text, uint64_t end, uint64_t* at) {
  ++steps.count;
  size_t step = 0;
  const uint32_t cp = decode_utf8_char(text + *at, end - *at, &step);
  *at += step;
  return fold_char(cp);
}

// Whether text[*at, end) begins with the whole of piece[from, to); moves *at past it.
bool starts_with(Steps& steps, const char* text, uint64_t end, uint64_t* at, const char* piece, uint64_t from,
                 uint64_t to) {
  uint64_t t = *at;
  uint64_t p = from;
  while (p < to) {
    if (t >= end) return false;
    if (next_folded(steps, text, end, &t) != next_folded(steps, piece, to, &p)) return false;
  }
  *at = t;
  return true;
}

// Arithmetic modulo the Mersenne prime 2^61 - 1.
constexpr uint64_t kModulus = (uint64_t{1} << 61) - 1;
constexpr uint64_t kBase = 1000003;

inline uint64_t mul_mod(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  uint64_t r = static_cast<uint64_t>(product & kModulus) + static_cast<uint64_t>(product >> 61);
  if (r >= kModulus) r -= kModulus;
  return r;
}
inline uint64_t add_mod(uint64_t a, uint64_t b) {
  uint64_t r = a + b;
  if (r >= kModulus) r -= kModulus;
  return r;
}

// Finds the leftmost place in text[*at, end) where piece[from, to) occurs and
// moves *at just past it; false when it does not occur. The window of the
// piece's length slides with a rolling hash, and only a matching hash is
// compared character by character.
bool find_piece(Steps& steps, const char* text, uint64_t end, uint64_t* at, const char* piece, uint64_t from,
                uint64_t to) {
  uint64_t length = 0;  // the piece in code points
  uint64_t target = 0;
  uint64_t power = 1;  // kBase^(length - 1)
  for (uint64_t p = from; p < to; ++length) {
    target = add_mod(mul_mod(target, kBase), next_folded(steps, piece, to, &p));
    if (length > 0) power = mul_mod(power, kBase);
  }
  if (length == 0) return true;
  uint64_t window_start = *at;
  uint64_t window_end = *at;
  uint64_t hash = 0;
  for (uint64_t filled = 0; filled < length; ++filled) {
    if (window_end >= end) return false;
    hash = add_mod(mul_mod(hash, kBase), next_folded(steps, text, end, &window_end));
  }
  for (;;) {
    if (hash == target) {
      uint64_t probe = window_start;
      if (starts_with(steps, text, end, &probe, piece, from, to)) {
        *at = probe;
        return true;
      }
    }
    if (window_end >= end) return false;
    const uint32_t leaving = next_folded(steps, text, end, &window_start);
    hash = add_mod(hash, kModulus - mul_mod(leaving, power));
    hash = add_mod(mul_mod(hash, kBase), next_folded(steps, text, end, &window_end));
  }
}

// The byte where the last `count` code points of text[from, end) begin, or
// false when it holds fewer. Decoding runs forward from `from`, as matching does.
bool last_code_points(Steps& steps, const char* text, uint64_t from, uint64_t end, uint64_t count, uint64_t* start) {
  uint64_t lead = from;
  uint64_t trail = from;
  for (uint64_t i = 0; i < count; ++i) {
    if (lead >= end) return false;
    next_folded(steps, text, end, &lead);
  }
  while (lead < end) {
    next_folded(steps, text, end, &lead);
    next_folded(steps, text, end, &trail);
  }
  *start = trail;
  return true;
}

uint64_t code_point_count(Steps& steps, const char* text, uint64_t from, uint64_t to) {
  uint64_t n = 0;
  for (uint64_t p = from; p < to; ++n) next_folded(steps, text, to, &p);
  return n;
}

}  // namespace

bool color_text_equal(const char* a, uint64_t a_length, const char* b, uint64_t b_length) {
  // While both sides are ASCII the code points line up byte for byte, and two
  // ASCII letters fold alike only when they are the same letter.
  uint64_t i = 0;
  const uint64_t shorter = a_length < b_length ? a_length : b_length;
  for (; i < shorter; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) break;
    if (x != y && ascii_lower(static_cast<char>(x)) != ascii_lower(static_cast<char>(y))) return false;
  }
  if (i == a_length && i == b_length) return true;
  return like_equal(a_length - i, a + i, b_length - i, b + i, false);
}

uint64_t color_like_steps() { return like_steps; }

bool color_like(const char* text, uint64_t text_length, const char* pattern, uint64_t pattern_length) {
  // The pieces between "%" bytes; "%" never occurs inside a UTF-8 sequence.
  uint64_t first_star = 0;
  while (first_star < pattern_length && pattern[first_star] != '%') ++first_star;
  if (first_star == pattern_length) return color_text_equal(text, text_length, pattern, pattern_length);
  Steps steps;
  uint64_t last_star = pattern_length - 1;
  while (pattern[last_star] != '%') --last_star;

  uint64_t at = 0;
  if (!starts_with(steps, text, text_length, &at, pattern, 0, first_star)) return false;
  // The last piece must end the text; the middle ones must fit before it.
  const uint64_t tail_from = last_star + 1;
  uint64_t tail_start = text_length;
  if (tail_from < pattern_length) {
    const uint64_t tail_length = code_point_count(steps, pattern, tail_from, pattern_length);
    if (!last_code_points(steps, text, at, text_length, tail_length, &tail_start)) return false;
    uint64_t probe = tail_start;
    if (!starts_with(steps, text, text_length, &probe, pattern, tail_from, pattern_length)) return false;
  }
  uint64_t piece = first_star + 1;
  while (piece <= last_star) {
    uint64_t piece_end = piece;
    while (pattern[piece_end] != '%') ++piece_end;
    if (!find_piece(steps, text, tail_start, &at, pattern, piece, piece_end)) return false;
    piece = piece_end + 1;
  }
  return true;
}

}  // namespace zeq
