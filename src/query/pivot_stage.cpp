/*
 * Does its whole work on the first pull. pivot_next runs pivot_fill once, which drains the input
 * and then reads the group block the input has left in the RowContext. Two value sets steer the
 * fill: one maps an encoded row key to a row number, the other a column value to its position.
 * Later pulls only count through the finished rows, and a failure ends the stream for good.
 */
#include "query/pivot_stage.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/status.h"
#include "eval/eval_helpers.h"
#include "eval/value_keys.h"
#include "eval/value_sets.h"
#include "table/unique_keys.h"

namespace zeq {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct PivotState {
  RowStream input;
  const ExprNode* pivot = nullptr;
  int32_t* error_slot = nullptr;
  uint8_t filled = 0;
  uint8_t failed = 0;
  uint8_t published = 0;
  uint32_t cursor = 0;
  uint16_t leading = 0;
  uint16_t per_row = 0;
  Value* rows = nullptr;
  uint32_t row_count = 0;
  uint32_t row_room = 0;
  ValueSet row_keys;
  ValueSet columns;
  PivotRowBlock block;
  uint8_t key_buffer[kPivotKeyBytes];
};

bool fail(PivotState& s, ErrorCode code) {
  set_slot_error(s.error_slot, code);
  s.failed = 1;
  return false;
}

// Room goes 16, 32, 64 and so on. s.rows changes only after success, so pivot_close still has the
// old block to free.
bool grow_rows(PivotState& s) {
  const uint32_t room = s.row_room == 0 ? 16 : s.row_room * 2;
  if (room < s.row_room) return false;
  void* grown = mem_realloc(s.rows, uint64_t{room} * s.per_row * sizeof(Value) + 16);
  if (grown == nullptr) return false;
  s.rows = static_cast<Value*>(grown);
  // The new tail must be set, because a row with no group for some column keeps this default Value
  // in that cell.
  for (uint64_t i = uint64_t{s.row_room} * s.per_row; i < uint64_t{room} * s.per_row; ++i) s.rows[i] = Value{};
  s.row_room = room;
  return true;
}

// The local date of a datetime in the thread's zone.
Value local_date_of(const Value& v) {
  const int64_t day = static_cast<int32_t>(static_cast<uint32_t>(v.payload));
  const int64_t seconds = ((v.payload >> 32) & 0xFF) * 3600 + ((v.payload >> 40) & 0xFF) * 60 +
                          ((v.payload >> 48) & 0xFF);
  const int64_t local = seconds + int64_t{thread_session_offset()} * 60;
  int64_t shift = local / kSecondsPerDay;
  // Division truncates toward zero, so a negative remainder needs one more day back: 00:30 at
  // offset -60 gives 1800 - 3600 = -1800, shift 0, then -1. 23:30 at +60 gives 88200 and shift 1.
  if (local < 0 && local % kSecondsPerDay != 0) --shift;
  Value d;
  d.kind = ValueKind::date;
  d.payload = static_cast<uint32_t>(static_cast<int32_t>(day + shift));
  return d;
}

bool pivot_fill(PivotState& s, RowContext& context) {
  uint64_t id = 0;
  // The row numbers are dropped; the loop runs for the group block. The slot is read afterwards
  // because a false from stream_next can mean the end or a failure.
  while (stream_next(s.input, context, &id)) {
  }
  if (s.error_slot != nullptr && *s.error_slot != 0) return fail(s, static_cast<ErrorCode>(*s.error_slot));
  const GroupBlock* groups = context.group_block;
  if (groups == nullptr) return true;
  const uint64_t col_count = s.pivot->pivot_columns.count;
  if (!value_set_init(&s.columns, col_count == 0 ? 4 : static_cast<uint32_t>(col_count))) {
    return fail(s, ErrorCode::out_of_memory);
  }
  for (uint64_t c = 0; c < col_count; ++c) {
    if (!value_set_insert(&s.columns, s.pivot->pivot_columns.items[c].key, c)) return fail(s, ErrorCode::out_of_memory);
  }
  if (!value_set_init(&s.row_keys, 64)) return fail(s, ErrorCode::out_of_memory);
  s.row_keys.raw_text = 1;
  const uint32_t by = s.pivot->pivot_key_index;
  const uint32_t cell = s.pivot->pivot_cell_index;
  const ExprNode* group_node = s.pivot->input;
  for (uint32_t g = 0; g < groups->group_count; ++g) {
    const Value* keys = groups->keys + uint64_t{g} * groups->key_count;
    uint32_t position = 0;
    bool encodable = true;
    for (uint32_t k = 0; k < groups->key_count && encodable; ++k) {
      if (k == by) continue;
      const bool exact = group_node != nullptr && group_node->group_keys.items != nullptr &&
                         k < group_node->group_keys.count && is_exact_call(group_node->group_keys.items[k]);
      encodable = encode_group_key(keys[k], s.key_buffer, &position, kPivotKeyBytes, exact);
    }
    // A group left out here makes no row and raises no error. If the by key is the only group key,
    // position stays 0 and the groups all meet in one row.
    if (!encodable) continue;
    Value key;
    key.kind = ValueKind::text;
    key.payload = position;
    value_set_bytes(key, s.key_buffer);
    const uint32_t found = value_set_find(&s.row_keys, key);
    uint32_t row = 0;
    if (found != kValueSetAbsent) {
      row = static_cast<uint32_t>(s.row_keys.items[found].payload);
    } else {
      // The row is made before its column is looked up, so a group whose by value is not listed
      // still yields a row.
      if (s.row_count == s.row_room && !grow_rows(s)) return fail(s, ErrorCode::out_of_memory);
      row = s.row_count++;
      Value* out = s.rows + uint64_t{row} * s.per_row;
      uint32_t at = 0;
      for (uint32_t k = 0; k < groups->key_count && at < s.leading; ++k) {
        if (k != by) out[at++] = keys[k];
      }
      if (!value_set_insert(&s.row_keys, key, row)) return fail(s, ErrorCode::out_of_memory);
    }
    if (by >= groups->key_count) continue;
    Value by_value = keys[by];
    uint32_t column = value_set_find(&s.columns, by_value);
    if (column == kValueSetAbsent && (by_value.kind == ValueKind::datetime || by_value.kind == ValueKind::datetime_ms ||
                                      by_value.kind == ValueKind::datetime_ns)) {
      column = value_set_find(&s.columns, local_date_of(by_value));
    }
    if (column == kValueSetAbsent) continue;
    const uint64_t p = s.columns.items[column].payload;
    if (cell < groups->aggregate_count) {
      // With 2 leading keys and 3 columns per_row is 5, so row 3, column position 1 lands at 3 * 5
      // + 2 + 1 = 18.
      s.rows[uint64_t{row} * s.per_row + s.leading + p] =
          groups->aggregates[uint64_t{g} * groups->aggregate_count + cell];
    }
  }
  return true;
}

bool pivot_next(void* state, RowContext& context, uint64_t* row) {
  PivotState& s = *static_cast<PivotState*>(state);
  if (s.failed) return false;
  if (!s.filled) {
    if (!pivot_fill(s, context)) return false;
    s.filled = 1;
  }
  if (!s.published) {
    s.block = PivotRowBlock{s.rows, s.per_row, s.row_count};
    s.published = 1;
  }
  // Set on each pull after the fill, the last included, so a reader sees the block even when there
  // are no rows.
  context.pivot_rows = &s.block;
  context.group_block = nullptr;
  if (s.cursor >= s.row_count) return false;
  context.current_pivot_row = static_cast<int32_t>(s.cursor);
  *row = s.cursor++;
  return true;
}

void pivot_close(void* state) {
  PivotState* s = static_cast<PivotState*>(state);
  close_stream(s->input);
  mem_free(s->rows);
  value_set_free(&s->row_keys);
  value_set_free(&s->columns);
  s->~PivotState();
  mem_free(s);
}

}  // namespace

// Takes over input at once and closes it even when the state cannot be allocated. The pivot node
// and the slot are borrowed and must outlive the stream.
RowStream open_pivot_stage(RowStream input, const ExprNode* pivot, int32_t* error_slot) {
  void* block = mem_alloc(sizeof(PivotState));
  if (block == nullptr) {
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  PivotState* s = new (block) PivotState();
  s->input = input;
  s->pivot = pivot;
  s->error_slot = error_slot;
  const uint64_t keys = pivot->input != nullptr ? pivot->input->group_keys.count : 0;
  s->leading = static_cast<uint16_t>(keys > 0 ? keys - 1 : 0);
  s->per_row = static_cast<uint16_t>(s->leading + pivot->pivot_columns.count);
  return RowStream{s, pivot_next, pivot_close};
}

}  // namespace zeq
