// The numbers of the built-in functions that call nodes carry, and the call
// flags of their refinements; their names and rules are in builtin_table.h.
#pragma once

#include <cstdint>

namespace zeq {

// Built-in functions of call nodes, by number.
enum class BuiltinFunction : uint16_t {
  trim = 0,
  upper = 1,
  lower = 2,
  replace = 3,
  take_before = 4,
  take_after = 5,
  take_between = 6,
  split_part = 7,
  length_of = 8,
  round = 9,
  floor = 10,
  ceil = 11,
  truncate = 12,
  abs = 13,
  year_of = 14,
  month_of = 15,
  day_of = 16,
  is_numeric = 17,
  extract = 18,
  mask = 19,
  geo_within = 20,
  geo_near = 21,
  geo_inside = 22,
  distance = 23,
  running_sum = 24,
  moving_avg = 25,
  moving_sum = 26,
  row_number = 27,
  rank = 28,
  is_date = 29,
  is_datetime = 30,
  is_bool = 31,
  start_of = 32,
  power = 33,
  sqrt = 34,
  compound = 35,
  payment = 36,
  balance = 37,
  exact = 38,
  share = 39,
  hour_of = 40,
  win_agg = 41,
};
constexpr uint16_t kBuiltinFunctionCount = 42;

// Call-node flag bits.
constexpr uint32_t kCallFlagTo = 2;    // round/to
constexpr uint32_t kCallFlagStep = 4;  // round/step, floor/step

}  // namespace zeq
