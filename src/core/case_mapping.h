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

uint32_t upper_case_of(uint32_t code_point);
uint32_t lower_case_of(uint32_t code_point);

// Writes the UTF-8 form of a code point (1 to 4 bytes; values above U+10FFFF
// and surrogates are written in the 4- and 3-byte forms as they come) and
// returns its length.
size_t encode_utf8(uint32_t code_point, char out[4]);
inline size_t utf8_length_of(uint32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

}  // namespace zeq
