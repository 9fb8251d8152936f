// The built-in functions and the aggregates of the language, one row each:
// how a name is written, what its arguments must be and what it yields. The
// parser, the resolver, completion, result columns and the evaluator all read
// these rows instead of keeping their own lists.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/builtin_ids.h"

namespace zeq {

// How a built-in is written in a query.
enum class BuiltinSpelling : uint8_t {
  call,      // name(arguments), in one of its forms
  fields,    // name(field: value, ...)
  window,    // name(value, [group]) over the sort order
  refused,   // a reserved name: the parser refuses the call
  internal,  // made by other syntax (within, near, inside, mask parts, window aggregates)
};

// What the type check asks of the arguments (a, b, c: the first three).
enum class BuiltinArgs : uint8_t {
  none,               // nothing checked
  text,               // a text
  texts,              // a, b and c texts
  texts_then_number,  // a and b texts, c a number
  numbers,            // a and b numbers
  rounding,           // numbers, or with a step a number, time or datetime and its step
  date,               // a date or datetime
  time,               // a time or datetime
  geo_subject,        // a geo-point, with its own message
  geo_pair,           // a and b geo-points
  number,             // a a number
  all_numbers,        // every named field a number
  window_aggregate,   // as the aggregate it carries
};

// The kind a call yields.
enum class BuiltinResult : uint8_t {
  text,
  number,
  boolean,
  first_argument,  // the first argument's kind
  rounding,        // a number; with a step, the first argument's kind
  aggregate,       // min and max keep the argument's kind, others are numbers
  untyped,
};

enum class BuiltinWindow : uint8_t {
  none,
  ordered,    // needs the sort order of its rows
  unordered,  // over its whole group
};

// One way of writing a call: its refinement, the flags it sets and its argument count.
struct BuiltinForm {
  const char* refinement;  // null: written without one
  uint32_t flags;
  uint8_t arguments;
};

struct BuiltinRow {
  BuiltinFunction id;
  const char* name;
  BuiltinSpelling spelling;
  uint8_t offered;  // place among the call words completion offers, from 1; 0: never offered
  uint8_t min_arguments;
  uint8_t max_arguments;
  BuiltinForm forms[3];  // spelling call only; the unused ones have no arguments
  BuiltinArgs arguments;
  BuiltinResult result;
  BuiltinWindow window;
  bool formula_typed;   // a computed column's class follows from the result
  bool keeps_decimals;  // shown with the decimals of its first argument
  const char* detail;   // completion's description; null: not a completion word
};

namespace builtin_rows {
using F = BuiltinFunction;
using S = BuiltinSpelling;
using A = BuiltinArgs;
using R = BuiltinResult;
using W = BuiltinWindow;
constexpr bool typed = true;  // formula_typed
constexpr bool keeps = true;  // keeps_decimals

// clang-format off
inline constexpr BuiltinRow kTable[kBuiltinFunctionCount] = {
    {F::trim, "trim", S::call, 14, 1, 1, {{nullptr, 0, 1}}, A::text, R::text, W::none, typed, false,
     "text without leading and trailing blanks"},
    {F::upper, "upper", S::call, 15, 1, 1, {{nullptr, 0, 1}}, A::text, R::text, W::none, typed, false,
     "text in upper case"},
    {F::lower, "lower", S::call, 16, 1, 1, {{nullptr, 0, 1}}, A::text, R::text, W::none, typed, false,
     "text in lower case"},
    {F::replace, "replace", S::call, 17, 3, 3, {{nullptr, 0, 3}, {"all", 1, 3}}, A::texts, R::text, W::none, typed,
     false, "text with a part replaced"},
    {F::take_before, "take-before", S::call, 18, 2, 2, {{nullptr, 0, 2}}, A::texts, R::text, W::none, typed, false,
     "text before a part"},
    {F::take_after, "take-after", S::call, 19, 2, 2, {{nullptr, 0, 2}}, A::texts, R::text, W::none, typed, false,
     "text after a part"},
    {F::take_between, "take-between", S::call, 20, 3, 3, {{nullptr, 0, 3}}, A::texts, R::text, W::none, typed, false,
     "text between two parts"},
    {F::split_part, "split-part", S::call, 21, 3, 3, {{nullptr, 0, 3}}, A::texts_then_number, R::text, W::none,
     typed, false, "the n-th part of a split text"},
    {F::length_of, "length-of", S::call, 22, 1, 1, {{nullptr, 0, 1}}, A::text, R::number, W::none, typed, false,
     "the number of characters"},
    {F::round, "round", S::call, 23, 1, 2, {{nullptr, 0, 1}, {"to", kCallFlagTo, 2}, {"step", kCallFlagStep, 2}},
     A::rounding, R::rounding, W::none, typed, false, "round a number"},
    {F::floor, "floor", S::call, 24, 1, 2, {{nullptr, 0, 1}, {"step", kCallFlagStep, 2}}, A::rounding, R::rounding,
     W::none, typed, false, "round down"},
    {F::ceil, "ceil", S::call, 25, 1, 1, {{nullptr, 0, 1}}, A::numbers, R::number, W::none, typed, false,
     "round up"},
    {F::truncate, "truncate", S::call, 26, 1, 1, {{nullptr, 0, 1}}, A::numbers, R::number, W::none, typed, false,
     "cut the fraction"},
    {F::abs, "abs", S::call, 27, 1, 1, {{nullptr, 0, 1}}, A::numbers, R::number, W::none, typed, false,
     "absolute value"},
    {F::year_of, "year-of", S::call, 28, 1, 1, {{nullptr, 0, 1}}, A::date, R::number, W::none, typed, false,
     "the year of a date"},
    {F::month_of, "month-of", S::call, 29, 1, 1, {{nullptr, 0, 1}}, A::date, R::number, W::none, typed, false,
     "the month of a date"},
    {F::day_of, "day-of", S::call, 30, 1, 1, {{nullptr, 0, 1}, {"week", 1, 1}}, A::date, R::number, W::none, typed,
     false, "the day of a date"},
    {F::is_numeric, "is-numeric", S::call, 33, 1, 1, {{nullptr, 0, 1}}, A::text, R::boolean, W::none, typed, false,
     "whether a text reads as a number"},
    {F::extract, "extract", S::refused, 37, 1, 1, {}, A::none, R::untyped, W::none, false, false, nullptr},
    {F::mask, "mask", S::internal, 0, 1, 3, {}, A::texts, R::text, W::none, typed, false,
     "text with characters hidden"},
    {F::geo_within, "geo-within", S::internal, 0, 3, 3, {}, A::geo_subject, R::boolean, W::none, false, false,
     nullptr},
    {F::geo_near, "geo-near", S::internal, 0, 3, 3, {}, A::geo_subject, R::boolean, W::none, false, false, nullptr},
    {F::geo_inside, "geo-inside", S::internal, 0, 1, 1, {}, A::geo_subject, R::boolean, W::none, false, false,
     nullptr},
    {F::distance, "distance", S::call, 1, 2, 2, {{nullptr, 0, 2}}, A::geo_pair, R::number, W::none, false, false,
     "geo: distance between two points"},
    {F::running_sum, "running-sum", S::window, 8, 1, 1, {}, A::number, R::number, W::ordered, false, keeps,
     "window: cumulative sum"},
    {F::moving_avg, "moving-avg", S::call, 10, 2, 2, {{nullptr, 0, 2}}, A::number, R::number, W::ordered, false,
     keeps, "window: moving average"},
    {F::moving_sum, "moving-sum", S::call, 11, 2, 2, {{nullptr, 0, 2}}, A::number, R::number, W::ordered, false,
     keeps, "window: moving sum"},
    {F::row_number, "row-number", S::window, 12, 0, 0, {}, A::none, R::number, W::ordered, false, false,
     "window: the row's position"},
    {F::rank, "rank", S::window, 13, 1, 1, {}, A::number, R::number, W::ordered, false, false,
     "window: rank in sort order"},
    {F::is_date, "is-date", S::call, 34, 1, 1, {{nullptr, 0, 1}}, A::text, R::boolean, W::none, typed, false,
     "whether a text reads as a date"},
    {F::is_datetime, "is-datetime", S::call, 35, 1, 1, {{nullptr, 0, 1}}, A::text, R::boolean, W::none, typed, false,
     "whether a text reads as a datetime"},
    {F::is_bool, "is-bool", S::call, 36, 1, 1, {{nullptr, 0, 1}}, A::text, R::boolean, W::none, typed, false,
     "whether a text reads as a bool"},
    {F::start_of, "start-of", S::call, 32, 1, 1, {{"week", 1, 1}, {"month", 2, 1}, {"year", 3, 1}}, A::date,
     R::first_argument, W::none, typed, false, "the start of a period"},
    {F::power, "power", S::call, 3, 2, 2, {{nullptr, 0, 2}}, A::numbers, R::number, W::none, false, false,
     "a number raised to a power"},
    {F::sqrt, "sqrt", S::call, 4, 1, 1, {{nullptr, 0, 1}}, A::numbers, R::number, W::none, false, false,
     "square root"},
    {F::compound, "compound", S::fields, 5, 3, 3, {}, A::all_numbers, R::number, W::none, false, false,
     "finance: compound growth"},
    {F::payment, "payment", S::fields, 6, 3, 3, {}, A::all_numbers, R::number, W::none, false, false,
     "finance: periodic payment"},
    {F::balance, "balance", S::fields, 7, 4, 4, {}, A::all_numbers, R::number, W::none, false, false,
     "finance: remaining balance"},
    {F::exact, "exact", S::call, 2, 1, 1, {{nullptr, 0, 1}}, A::text, R::text, W::none, false, false,
     "compare text exactly (letter case counts)"},
    {F::share, "share", S::window, 9, 1, 1, {}, A::number, R::number, W::unordered, false, false,
     "window: share of the total"},
    {F::hour_of, "hour-of", S::call, 31, 1, 1, {{nullptr, 0, 1}}, A::time, R::number, W::none, false, false,
     "the hour of a time"},
    // Its flags carry the aggregate's code, which decides its decimals.
    {F::win_agg, "win-agg", S::internal, 0, 0, 1, {}, A::window_aggregate, R::aggregate, W::unordered, false, keeps,
     nullptr},
};
// clang-format on
}  // namespace builtin_rows

// Row i is the built-in whose id is i.
inline constexpr const auto& kBuiltinTable = builtin_rows::kTable;

// The ids of the offered call words, in the order completion offers them.
inline constexpr auto kBuiltinsOffered = [] {
  struct Order {
    std::array<uint16_t, kBuiltinFunctionCount> ids{};
    uint16_t count = 0;
  } order;
  for (uint16_t place = 1; place <= kBuiltinFunctionCount; ++place) {
    for (const BuiltinRow& row : kBuiltinTable) {
      if (row.offered == place) order.ids[order.count++] = static_cast<uint16_t>(row.id);
    }
  }
  return order;
}();

// The row of a built-in id; null past the table.
constexpr const BuiltinRow* builtin_row(uint16_t id) {
  return id < kBuiltinFunctionCount ? &kBuiltinTable[id] : nullptr;
}

// The row named `name`, whatever its spelling; null when none is.
const BuiltinRow* find_builtin_named(std::string_view name);

// Aggregate functions of reduce and of window aggregates, by code.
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

struct AggregateRow {
  AggFunc code;
  const char* name;        // also the name of an unnamed reduce entry
  uint8_t window_offered;  // place among the window aggregates completion offers, from 1; 0: not one
  bool keeps_decimals;     // shown with the decimals of its argument
  const char* detail;
};

// Row i is the aggregate whose code is i.
inline constexpr AggregateRow kAggregateTable[kAggFuncCount] = {
    {AggFunc::count, "count", 5, false, "aggregate: number of rows"},
    {AggFunc::sum, "sum", 1, true, "aggregate: sum"},
    {AggFunc::min, "min", 3, true, "aggregate: smallest value"},
    {AggFunc::max, "max", 4, true, "aggregate: largest value"},
    {AggFunc::avg, "avg", 2, true, "aggregate: average"},
    {AggFunc::median, "median", 0, true, "aggregate: median"},
    {AggFunc::percentile, "percentile", 0, true, "aggregate: percentile"},
    {AggFunc::stddev, "stddev", 0, false, "aggregate: standard deviation"},
    {AggFunc::variance, "variance", 0, false, "aggregate: variance"},
};

// "count", "sum", ..., "variance"; null past the table.
constexpr const char* agg_func_name(uint8_t code) {
  return code < kAggFuncCount ? kAggregateTable[code].name : nullptr;
}

constexpr bool aggregate_keeps_decimals(uint8_t code) {
  return code < kAggFuncCount && kAggregateTable[code].keeps_decimals;
}

}  // namespace zeq
