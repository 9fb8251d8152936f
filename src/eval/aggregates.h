// The aggregates of reduce (count, count/unique, sum, min, max, avg, median,
// percentile, stddev, variance) as accumulators fed row by row, and the
// computed reduce entries that combine aggregates with + - * / % and number
// literals.
//
// The reduce, group and group-range stages own one AggregateSlot per
// aggregate and group, on their own thread. A slot owns its value list, the
// texts copied into it and the copies of its current minimum and maximum
// (texts and blobs alike); free_aggregate_slots gives them back.
#pragma once

#include <cstdint>

#include "core/builtin_table.h"
#include "core/decimal64.h"
#include "core/expr_node.h"
#include "core/value.h"

namespace zeq {

constexpr uint32_t kMaxProgramItems = 48;

struct AggregateSpec {
  uint8_t kind = 0;                    // AggFunc
  const ExprNode* argument = nullptr;  // null for count()
  char level[24] = {};
  uint16_t level_length = 0;
  uint8_t nearest = 0;
  uint8_t population = 0;
  uint8_t unique = 0;
};

struct AggregateSlot {
  uint8_t kind = 0;
  uint64_t count = 0;
  Decimal64 sum = kDecimal64Zero;
  Value minimum;
  Value maximum;
  uint8_t seen = 0;
  uint8_t interval_mode = 0;
  int64_t interval_total = 0;
  uint8_t kind_error = 0;
  Value* values = nullptr;
  uint32_t value_count = 0;
  uint32_t value_capacity = 0;
  Decimal64 level = kDecimal64Zero;
  uint8_t nearest = 0;
  uint8_t population = 0;
  uint8_t unique = 0;
  uint8_t exact = 0;
  uint8_t out_of_memory = 0;
  int32_t recorded_error = 0;
};

// The flat list of aggregates of a reduce's entries: an entry without a
// program is one; every aggregate step of a program is one more. *specs is an
// accounted array (null when there are none), freed with mem_free.
bool expand_aggregates(uint16_t entry_count, const AggEntry* entries, AggregateSpec** specs, uint16_t* count);

void init_aggregate_slot(AggregateSlot* slot, const AggregateSpec& spec);
// is_row_marker: the row itself, for an aggregate without an argument.
void aggregate_add(AggregateSlot* slot, const Value& value, bool is_row_marker);
// Sorts the slot's list in place when the result needs it.
Value aggregate_result(AggregateSlot* slot);
void free_aggregate_slots(AggregateSlot* slots, uint32_t count);

// Flat accumulators: count() and sum, avg, min and max of a number column
// held in one to three 64-bit words each instead of a whole slot, for a
// stage with many groups, whose slots would otherwise spread each row's
// work over many cache lines. They hold exactly what a slot would after the
// same values: flat_aggregate_to_slot gives that slot back. A value of a
// kind the aggregate does not take is refused (false), as a slot would
// mark it; a flat accumulator never needs memory.
// 0 when the aggregate has no flat form over a column of `column_type`.
uint32_t flat_aggregate_words(const AggregateSpec& spec, uint8_t column_type);
void flat_aggregate_init(uint8_t kind, uint64_t* words);
bool flat_aggregate_add(uint8_t kind, uint64_t* words, const Value& value, bool is_row_marker);
// The slot holding what the words hold (the slot made by init_aggregate_slot).
void flat_aggregate_to_slot(const AggregateSpec& spec, const uint64_t* words, AggregateSlot* slot);

// Small counts turned into numbers, for flat_aggregate_result over many
// groups (each group's count() and avg() turn the same count).
struct FlatCountCache {
  static constexpr uint32_t kCounts = 64;
  uint64_t filled = 0;  // bit n: numbers[n] holds count n
  Decimal64 numbers[kCounts] = {};
};
// What aggregate_result gives for the slot flat_aggregate_to_slot makes of
// the words, without making it.
Value flat_aggregate_result(uint8_t kind, const uint64_t* words, FlatCountCache* counts);

// compare_values_for_sort without exact.
int compare_values_for_reduce(const Value& a, const Value& b);

// A date, time or datetime moved by a signed count of nanoseconds, keeping
// its kind (a date keeps whole days, a time wraps around midnight).
Value shift_moment_by_nanos(const Value& moment, int64_t nanoseconds);

struct ProgramFlags {
  uint8_t kind_error = 0;
  uint8_t time_minus_time = 0;
  uint8_t arithmetic_error = 0;
};

// Runs a postfix program over the results of its aggregates, in order.
Value eval_aggregate_program(const AggStep* items, uint32_t item_count, const Value* aggregate_values,
                             ProgramFlags* flags);

// One group's entry results. slots holds the group's aggregates in
// expand_aggregates order; errors (null outside per-cell error mode) gets one
// code per entry. False, with 11401 and its message recorded, after a kind
// error in a program; *arithmetic_error reports an 11405 seen in a program.
bool finish_group_results(uint16_t entry_count, const AggEntry* entries, AggregateSlot* slots, Value* results,
                          int32_t* errors, bool* arithmetic_error);

// finish_group_results over one group's flat accumulators (aggregate a's at
// words + offsets[a]); flat accumulators record no errors. One cache serves
// every group of a stage.
bool finish_flat_group_results(uint16_t entry_count, const AggEntry* entries, const AggregateSpec* specs,
                               const uint16_t* offsets, const uint64_t* words, FlatCountCache* counts, Value* results,
                               int32_t* errors, bool* arithmetic_error);

inline constexpr const char* kTimeMinusTimeMessage =
    "two times of day have no difference: a time has no date - keep the moments as datetimes";
inline constexpr const char* kProgramKindMessage =
    "an expression over aggregates joins kinds no arithmetic joins (a moment times a number)";

}  // namespace zeq
