// Simple (one code point to one) upper- and lower-case mapping of Unicode,
// and UTF-8 writing of a code point.
//
// The tables are generated into case_mapping_table.cpp by
// tools/gen_casemap.py: sorted, disjoint ranges {first, last, delta, step},
// where a code point x of a range with (x - first) divisible by step maps to
// x + delta and every other code point maps to itself. ASCII never touches a
// table. Constant data and pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

struct CaseRange {
  uint32_t first;
  uint32_t last;
  int32_t delta;
  uint8_t step;
};

constexpr size_t kUpperCaseRangeCount = 204;
constexpr size_t kLowerCaseRangeCount = 186;
extern const CaseRange upper_case_ranges[kUpperCaseRangeCount];
extern const CaseRange lower_case_ranges[kLowerCaseRangeCount];

// A code point through sorted, disjoint ranges (a binary search).
template <size_t N>
constexpr uint32_t case_range_map(const CaseRange (&ranges)[N], uint32_t cp) {
  size_t lo = 0;
  size_t hi = N;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid].last < cp) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == N || ranges[lo].first > cp) return cp;
  const CaseRange& r = ranges[lo];
  if ((cp - r.first) % r.step != 0) return cp;
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + r.delta);
}

// The one- and two-byte code points (Latin, Greek, Cyrillic, ...) are most
// of real text: direct tables, computed from the ranges at compile time
// beside them, spare them the search.
inline constexpr uint32_t kCaseDirectLimit = 0x800;
struct CaseDirectTable {
  uint32_t to[kCaseDirectLimit];
};
template <size_t N>
constexpr CaseDirectTable case_direct_table(const CaseRange (&ranges)[N]) {
  CaseDirectTable t{};
  for (uint32_t cp = 0; cp < kCaseDirectLimit; ++cp) t.to[cp] = case_range_map(ranges, cp);
  return t;
}
extern const CaseDirectTable upper_case_direct;
extern const CaseDirectTable lower_case_direct;

// The binary search over the ranges, for any code point.
uint32_t upper_case_search(uint32_t code_point);
uint32_t lower_case_search(uint32_t code_point);

inline uint32_t upper_case_of(uint32_t cp) {
  return cp < kCaseDirectLimit ? upper_case_direct.to[cp] : upper_case_search(cp);
}
inline uint32_t lower_case_of(uint32_t cp) {
  return cp < kCaseDirectLimit ? lower_case_direct.to[cp] : lower_case_search(cp);
}

// Writes the UTF-8 form of a code point (1 to 4 bytes; surrogates and values
// up to 0x1FFFFF are written in the 3- and 4-byte forms as they come) and
// returns its length.
inline size_t encode_utf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}
inline size_t utf8_length_of(uint32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

}  // namespace zeq
