// Invariants of the distance rows:
//  1. Entry k of row i is the fewest typos that turn the first i subject
//     characters into the first k pattern entries, capped at typos + 1 ("too
//     many"); a wildcard entry adds nothing and may absorb any run.
//  2. No entry of row i is below the smallest entry of row i - 1 (each row
//     adds a subject character, which costs a typo or is absorbed), so once
//     every entry of a row exceeds the typos the answer is false.
#include "eval/like_fuzzy.h"

#include <algorithm>

#include "core/text_fold.h"

namespace zeq {
namespace {

constexpr uint32_t kWildcard = 0xFFFFFFFFu;

thread_local LikeFuzzyPath last_path = LikeFuzzyPath::quick_reject;

uint32_t folded(uint32_t c, bool exact) { return exact ? c : fold_char(c); }

}  // namespace

LikeFuzzyPath like_fuzzy_last_path() { return last_path; }

bool like_fuzzy_match(size_t subject_length, const char* subject, size_t pattern_length, const char* pattern,
                      uint32_t typos, bool exact) {
  last_path = LikeFuzzyPath::quick_reject;
  if (typos > 3) return false;
  uint32_t entries[kLikePatternMax];
  size_t n = 0;
  size_t m = 0;
  bool wildcard = false;
  for (size_t i = 0; i < pattern_length;) {
    const uint32_t c = like_decode_char(pattern_length, pattern, &i);
    if (c == '%') {
      wildcard = true;
      if (n > 0 && entries[n - 1] == kWildcard) continue;
      if (n == kLikePatternMax) return false;
      entries[n++] = kWildcard;
    } else {
      if (n == kLikePatternMax) return false;
      entries[n++] = folded(c, exact);
      ++m;
    }
  }
  if (wildcard) {
    if (subject_length + typos < m) return false;
  } else if (subject_length > 4 * (m + typos)) {
    return false;
  }
  if (typos == 0) {
    last_path = LikeFuzzyPath::plain_match;
    return wildcard ? like_match(subject_length, subject, pattern_length, pattern, exact)
                    : like_equal(subject_length, subject, pattern_length, pattern, exact);
  }
  last_path = LikeFuzzyPath::rows;
  const auto cap = static_cast<uint8_t>(typos + 1);
  uint8_t rows[3][kLikePatternMax + 1];
  uint8_t* before = rows[0];  // row i - 2
  uint8_t* prev = rows[1];    // row i - 1
  uint8_t* cur = rows[2];
  prev[0] = 0;
  for (size_t k = 1; k <= n; ++k) {
    prev[k] = std::min<uint8_t>(cap, static_cast<uint8_t>(prev[k - 1] + (entries[k - 1] == kWildcard ? 0 : 1)));
  }
  uint32_t last_char = 0;
  size_t i = 0;
  for (size_t pos = 0; pos < subject_length;) {
    const uint32_t f = folded(like_decode_char(subject_length, subject, &pos), exact);
    ++i;
    cur[0] = static_cast<uint8_t>(std::min<size_t>(i, cap));
    uint8_t best = cur[0];
    for (size_t k = 1; k <= n; ++k) {
      const uint32_t p = entries[k - 1];
      uint32_t d = 0;
      if (p == kWildcard) {
        d = std::min(cur[k - 1], prev[k]);
      } else {
        d = std::min({prev[k - 1] + (p != f ? 1u : 0u), prev[k] + 1u, cur[k - 1] + 1u});
        if (i >= 2 && k >= 2 && p != f && entries[k - 2] != kWildcard && last_char == p && f == entries[k - 2]) {
          d = std::min(d, before[k - 2] + 1u);
        }
      }
      cur[k] = static_cast<uint8_t>(std::min<uint32_t>(d, cap));
      best = std::min(best, cur[k]);
    }
    if (best > typos) return false;
    last_char = f;
    uint8_t* spare = before;
    before = prev;
    prev = cur;
    cur = spare;
  }
  return prev[n] <= typos;
}

}  // namespace zeq
