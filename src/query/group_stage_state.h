// The group stage's state, shared by the plain group fill and the range
// grouping that is a mode of it. Internal to the two stage modules.
#pragma once

#include <cstdint>

#include "eval/aggregates.h"
#include "eval/value_sets.h"
#include "query/group_key_limits.h"
#include "query/query_run.h"

namespace zeq {

inline constexpr uint16_t kMaxFlatAggregates = 16;
inline constexpr uint8_t kMaxFlatArguments = 4;
inline constexpr uint8_t kNoFlatArgument = 0xFF;
inline constexpr uint16_t kNoColumnSum = 0xFFFF;
// A group's flat words at most: three per aggregate and per ColumnSum.
inline constexpr uint32_t kMaxFlatWords = 3 * kMaxFlatAggregates + 3 * kMaxFlatArguments;
inline constexpr uint8_t kMaxFlatBlocks = 32;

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
  // Flat mode (every aggregate has a flat accumulator over a plain cell of
  // the source table): each group's accumulators lie in flat_words words of
  // the flat chunks instead of slots, which then stay null; flat_offsets[a] is
  // aggregate a's first word and flat_argument_of[a] the index of its
  // argument among the distinct cells read per row.
  uint8_t flat = 0;
  uint32_t flat_words = 0;
  // The words of groups c * kFlatChunkGroups on lie in flat_chunks[c]. The
  // first chunk grows with the groups until it is whole; after it, a chunk
  // is made whole at once and never moves, so that many groups grow without
  // copying their words (flat_group_words finds a group's).
  uint64_t** flat_chunks = nullptr;
  uint32_t flat_chunk_count = 0;
  uint32_t flat_chunk_room = 0;
  // The blocks holding the chunks past the first, one per growth (the
  // capacity doubles, so a few dozen at most).
  void* flat_blocks[kMaxFlatBlocks] = {};
  uint8_t flat_block_count = 0;
  uint16_t flat_offsets[kMaxFlatAggregates] = {};
  uint8_t flat_argument_of[kMaxFlatAggregates] = {};
  const ExprNode* flat_arguments[kMaxFlatArguments] = {};
  uint8_t flat_argument_count = 0;
  // Column mode (the batch path): the sums and averages of each argument
  // share one ColumnSum (column_groups.h) of two words, which are also
  // those aggregates' words; column_sum_at[k] is argument k's first word, or
  // kNoColumnSum. flat_shared[a] marks an aggregate whose words are an
  // earlier one's, fed only through that one.
  uint8_t column_sums = 0;
  uint8_t flat_shared[kMaxFlatAggregates] = {};
  uint16_t column_sum_at[kMaxFlatArguments] = {kNoColumnSum, kNoColumnSum, kNoColumnSum, kNoColumnSum};
  uint16_t column_hot_words = 0;  // the words every row touches lie first
  uint8_t key_buffer[kGroupKeyBytes];
  Value key_scratch[kMaxGroupKeys];
};

inline constexpr uint32_t kFlatChunkShift = 12;
inline constexpr uint32_t kFlatChunkGroups = uint32_t{1} << kFlatChunkShift;

inline uint64_t* flat_group_words(const GroupState& s, uint32_t group) {
  return s.flat_chunks[group >> kFlatChunkShift] + uint64_t{group & (kFlatChunkGroups - 1)} * s.flat_words;
}

// The island of a row in range mode: it replaces the last two keys and
// appends its index to the key.
struct RangeIsland {
  Value start;
  Value end;
  uint32_t index = 0;
};

// Turns flat mode on when every aggregate has a flat form over at most four
// plain cells of the source table (the table's record, null for a block
// source).
void choose_flat_groups(GroupState& s, const TableRecord* table);
// Adds a bound row to its group (created on first sight); range null outside
// range mode. False when the stage fails (the code in its error slot).
bool add_row_to_group(GroupState& s, const EvalRow* row, const RangeIsland* range);
// The row's keys evaluated into key_scratch (in range mode the last two from
// the island); false when the stage fails.
bool eval_group_keys(GroupState& s, const EvalRow* row, const RangeIsland* range);
// The group of the keys in key_scratch (and the range's island), made on
// first sight; false when the stage fails (the code in its error slot).
bool group_of_keys(GroupState& s, const RangeIsland* range, uint32_t* group);
// Feeds a bound row to the group's aggregates; false when the stage fails.
bool feed_group_row(GroupState& s, uint32_t group, const EvalRow* row);
// The results of every group and the stage's three failure checks.
bool finish_group_stage(GroupState& s);
// Range mode's fill (group_ranges.cpp).
bool fill_group_ranges(GroupState& s, RowContext& context);

}  // namespace zeq
