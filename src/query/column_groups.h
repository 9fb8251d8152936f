// The group stage's accumulation over column batches: a batch's rows, their
// groups already found, fed to the groups' flat words a column at a time
// (few groups) or a row at a time (accumulators past the cache).
//
// Sums and averages of a number column run in a ColumnSum: the running sum
// as a signed coefficient at one exponent, which is exactly the word that
// adding the same values one by one with decimal_add gives while every
// partial sum fits 16 digits. The first addition that would not fit, a
// special value or an exponent past the encoder's goes through decimal_add
// itself, so the result keeps every digit, exponent, rounding and infinity
// of the row path. The aggregates' own words hold the sum only once the
// ColumnSum is settled: before a row goes the row path, before flat mode is
// left, and at the finish.
//
// Threads: the run's thread only, on the stage's own state.
#pragma once

#include <cstdint>

#include "core/decimal64.h"
#include "core/value.h"
#include "eval/aggregates.h"
#include "query/column_batch.h"
#include "query/group_stage_state.h"

namespace zeq {

struct ColumnSum {
  int64_t total = 0;
  uint32_t exponent = 0;  // biased; meaningless while total is 0
  uint32_t live = 1;      // 0: the aggregates' words hold the sum
  uint64_t count = 0;
};
static_assert(sizeof(ColumnSum) == 3 * sizeof(uint64_t));

// The sum word that decimal_add, fed the same values from zero, gives.
Decimal64 column_sum_word(const ColumnSum& sum);
// Adds one number (a row id as the exact number of its value), exactly as
// decimal_add would; false when the sum must leave the ColumnSum (the caller
// then adds the value to the settled word with decimal_add).
bool column_sum_add(ColumnSum& sum, Decimal64 value);
// A ColumnSum holding the word (a finite one), with count values in it;
// false for an infinity or NaN, which stays in the word.
bool column_sum_load(ColumnSum& sum, Decimal64 word, uint64_t count);

// Appends the ColumnSum words to the flat layout; before any group exists.
void plan_column_sums(GroupState& s);
// A new group's ColumnSums, empty and live.
void init_column_sums(const GroupState& s, uint64_t* words);
// Writes a group's live sums into its aggregates' words: the group's own,
// or a copy of them (words).
void settle_column_sums_in(const GroupState& s, uint64_t* words);
void settle_column_sums(GroupState& s, uint32_t group);
void settle_all_column_sums(GroupState& s);

// Rows [from, to) of the batch, their groups in groups[], fed to the flat
// accumulators; false (the code in the error slot) on a value of a kind an
// aggregate does not take.
bool feed_batch_groups(GroupState& s, const ColumnBatch& b, const uint8_t* argument_column, const uint32_t* groups,
                       uint32_t from, uint32_t to);

// The reduce stage's form: values [from, to) of a batch column added to one
// sum or average slot, or to one min or max slot, exactly as aggregate_add
// adds them one by one (which takes every value these do not).
void add_column_to_sum_slot(AggregateSlot& slot, const Value* values, uint32_t from, uint32_t to);
void add_column_to_extreme_slot(AggregateSlot& slot, const Value* values, uint32_t from, uint32_t to);

}  // namespace zeq
