// The group stage's state, shared by the plain group fill and the range
// grouping that is a mode of it. Internal to the two stage modules.
#pragma once

#include <cstdint>

#include "eval/aggregates.h"
#include "eval/value_sets.h"
#include "query/group_key_limits.h"
#include "query/query_run.h"

namespace zeq {

struct GroupState {
  RowStream input;
  uint16_t key_count = 0;
  ExprNode* const* keys = nullptr;
  const AggEntry* entries = nullptr;
  uint16_t entry_count = 0;
  AggregateSpec* specs = nullptr;
  uint16_t spec_count = 0;
  uint16_t source = 0;
  int32_t* error_slot = nullptr;
  uint8_t per_cell = 0;
  ValueSet set;
  uint32_t group_count = 0;
  uint32_t capacity = 0;
  AggregateSlot* slots = nullptr;
  Value* key_values = nullptr;
  Value* results = nullptr;
  int32_t* errors = nullptr;
  GroupBlock block;
  uint8_t filled = 0;
  uint8_t failed = 0;
  uint32_t cursor = 0;
  uint8_t ranges = 0;
  const ExprNode* gap = nullptr;
  uint8_t key_buffer[kGroupKeyBytes];
  Value key_scratch[kMaxGroupKeys];
};

// The island of a row in range mode: it replaces the last two keys and
// appends its index to the key.
struct RangeIsland {
  Value start;
  Value end;
  uint32_t index = 0;
};

// Adds a bound row to its group (created on first sight); range null outside
// range mode. False when the stage fails (the code in its error slot).
bool add_row_to_group(GroupState& s, const EvalRow* row, const RangeIsland* range);
// The results of every group and the stage's three failure checks.
bool finish_group_stage(GroupState& s);
// Range mode's fill (group_ranges.cpp).
bool fill_group_ranges(GroupState& s, RowContext& context);

}  // namespace zeq
