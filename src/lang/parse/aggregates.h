// Aggregate functions of the language: their codes and names, and the window
// aggregate codes. The parse functions of aggregate and window calls are
// declared in parser.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

enum class AggFunc : uint8_t {
  count = 0,
  sum = 1,
  min = 2,
  max = 3,
  avg = 4,
  median = 5,
  percentile = 6,
  stddev = 7,
  variance = 8,
};
constexpr uint8_t kAggFuncCount = 9;

// "count", "sum", ..., "variance": also the names of unnamed reduce entries.
const char* agg_func_name(uint8_t code);

// Writes '%', the letter and the decimal number, then a NUL; the buffer holds
// at least 8 bytes. Hidden names cannot be written in the language.
void format_hidden_name(char* buffer, char letter, uint32_t number);

}  // namespace zeq
