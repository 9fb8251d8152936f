/*
 * Changes the rows of one table that a joined query matched. The work runs in strict phases:
 * collect_matches drains the query and keeps each target row id with its evaluated values, the run
 * is closed, refuse_twice_matched checks for duplicates, and only then does write_matches touch
 * the table. Reading everything first keeps the query from running over rows that are being
 * changed. ChangeJoinState carries the matches between the phases and owns the copied bytes until
 * the end.
 */
#include "exec/change_join.h"

#include <algorithm>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/expr_builders.h"
#include "core/memory.h"
#include "eval/eval.h"
#include "exec/query_render.h"
#include "exec/statement_errors.h"
#include "query/attach_stage.h"
#include "rows/batch_flush.h"
#include "rows/row_deletes.h"

namespace zeq {
namespace {

constexpr const char* kJoinName = "zeq.c_api_query.exec_change_join";

// The code with the thread's message when it is that code's.
int32_t fail(DatabaseHandle* handle, ErrorCode code) {
  // The thread's message may belong to an earlier, different error, so it is used only when its
  // code is the one reported here.
  const bool thread_text = thread_last_error().code == static_cast<uint32_t>(code);
  return store_error(handle, code, "%s", thread_text ? thread_last_error().message : "");
}

// Room for one more matched row (and its values).
bool grow_rows(ChangeJoinState& s) {
  if (s.row_count < s.row_capacity) return true;
  const uint64_t capacity = s.row_capacity == 0 ? kChangeJoinFirstCapacity : uint64_t{s.row_capacity} * 2;
  if (capacity > 0x7FFFFFFF) return false;
  void* rows = mem_realloc(s.rows, capacity * sizeof(uint64_t));
  if (rows == nullptr) return false;
  // Each moved block is stored at once: if the second growth fails, the state still holds valid
  // pointers to free. The capacity rises only after both have succeeded.
  s.rows = static_cast<uint64_t*>(rows);
  if (s.patch_count > 0) {
    void* values = mem_realloc(s.values, capacity * s.patch_count * sizeof(Value));
    if (values == nullptr) return false;
    s.values = static_cast<Value*>(values);
  }
  s.row_capacity = static_cast<uint32_t>(capacity);
  return true;
}

// The value as kept: texts and blobs get bytes of their own, since the
// evaluator's point into the run's pages and the thread's text ring.
bool keep_value(ChangeJoinState& s, const Value& value, Value* kept) {
  *kept = value;
  // The bytes belong to the state's copies list, so nothing that later frees the value may free
  // them.
  kept->owned = 0;
  // For texts and blobs the payload is the length in bytes; an empty one has nothing to copy.
  if (!value_has_bytes(value.kind) || value.payload == 0) return true;
  if (s.copy_count == s.copy_capacity) {
    const uint64_t capacity = s.copy_capacity == 0 ? kChangeJoinFirstCapacity : uint64_t{s.copy_capacity} * 2;
    if (capacity > 0x7FFFFFFF) return false;
    void* grown = mem_realloc(s.copies, capacity * sizeof(char*));
    if (grown == nullptr) return false;
    s.copies = static_cast<char**>(grown);
    s.copy_capacity = static_cast<uint32_t>(capacity);
  }
  char* copy = static_cast<char*>(mem_alloc(value.payload));
  if (copy == nullptr) return false;
  std::memcpy(copy, value_bytes(value), value.payload);
  // The copy is listed as soon as it is filled, so it gets freed even when a later value of the
  // same row fails and the row is never counted.
  s.copies[s.copy_count++] = copy;
  value_set_bytes(*kept, copy);
  return true;
}

enum class TargetSlot : uint8_t { row = 0, no_row = 1, missing = 2 };

// The target's row in a joined row: the last slot of the target table. A
// slot without a row (an unmatched side of attach/left) has nothing to change.
TargetSlot target_row_of(const JoinedRowBlock* block, uint64_t id, uint16_t target, uint64_t* row) {
  if (block == nullptr || block->words == nullptr || id >= block->row_count) return TargetSlot::missing;
  const uint32_t places = std::min(block->words_per_row, kJoinedTables);
  // Counts down so that the last place wins when the target table appears more than once. With 3
  // places, i takes the values 2, 1 and 0.
  for (uint32_t i = places; i-- > 0;) {
    if (block->table_ids[i] != static_cast<int16_t>(target)) continue;
    *row = block->words[id * block->words_per_row + i];
    return *row == kNoJoinedRow ? TargetSlot::no_row : TargetSlot::row;
  }
  return TargetSlot::missing;
}

// Reads every joined row into the state. 0 or the negated code.
int32_t collect_matches(DatabaseHandle* handle, QueryRun* run, uint16_t target, const PatchItem* patches,
                        ChangeJoinState& state) {
  RowContext& context = run->ctx;
  uint64_t id = 0;
  while (query_run_next(run, &id)) {
    uint64_t row = 0;
    const TargetSlot slot = target_row_of(context.joined_rows, id, target, &row);
    if (slot == TargetSlot::no_row) continue;
    if (slot == TargetSlot::missing) {
      handle->last_error = 0;
      return report_engine_bug(handle, kJoinName, __LINE__);
    }
    // Must come before kept is computed below, because growing may move the values array.
    if (!grow_rows(state)) return store_error(handle, ErrorCode::out_of_memory, nullptr);
    const JoinedRowBlock& block = *context.joined_rows;
    JoinedRow joined;
    joined.context = &context;
    joined.table_ids = block.table_ids;
    joined.row_ids = block.words + id * block.words_per_row;
    joined.count = block.words_per_row;
    EvalRow eval_row;
    eval_row.context = &context;
    eval_row.joined = &joined;
    // The values lie row after row: with 2 patches, the row at index 3 owns values 6 and 7.
    Value* kept = state.values + uint64_t{state.row_count} * state.patch_count;
    for (uint32_t p = 0; p < state.patch_count; ++p) {
      const EvalResult r = eval_expr_with_message(patches[p].value, &eval_row);
      if (!r.status.ok()) return fail(handle, r.status.code);
      if (!keep_value(state, r.value, &kept[p])) {
        // The slots past the count are never read; only copies are freed.
        return store_error(handle, ErrorCode::out_of_memory, nullptr);
      }
    }
    // The row is counted only after all its values are kept, so a row that failed halfway is never
    // read.
    state.rows[state.row_count++] = row;
  }
  // The loop ends in the same way at the last row and on a failure; only the run's error tells
  // them apart, and a partial set of matches must not be written.
  if (run->error != 0) return fail(handle, static_cast<ErrorCode>(run->error));
  return 0;
}

// -12609 when one target row was matched twice, else 0 (or -40002).
int32_t refuse_twice_matched(DatabaseHandle* handle, const ChangeJoinState& state) {
  // A copy is sorted because the position in state.rows also selects the row's values. Sorting
  // brings equal ids together: 7, 3, 7 becomes 3, 7, 7, and the comparison of neighbours finds the
  // pair.
  auto* sorted = static_cast<uint64_t*>(mem_alloc(uint64_t{state.row_count} * sizeof(uint64_t)));
  if (sorted == nullptr) return store_error(handle, ErrorCode::out_of_memory, nullptr);
  std::memcpy(sorted, state.rows, uint64_t{state.row_count} * sizeof(uint64_t));
  std::sort(sorted, sorted + state.row_count);
  int32_t result = 0;
  for (uint32_t i = 1; i < state.row_count && result == 0; ++i) {
    if (sorted[i] != sorted[i - 1]) continue;
    result = store_error(handle, ErrorCode::change_ambiguous_match,
                         "change_ambiguous_match: row %llu of the table was matched by two rows of the attached "
                         "table, so there is no one value to write — narrow the attach condition or the where",
                         static_cast<unsigned long long>(sorted[i]));
  }
  mem_free(sorted);
  return result;
}

// Writes the matched rows' values and links. 0 or the negated code.
int32_t write_matches(DatabaseHandle* handle, uint16_t target, const PatchItem* patches, const ChangeJoinState& state,
                      const LinkWrite* links, uint32_t link_count) {
  TableRowMap* rowmap = rowmap_for_table(*handle, target);
  if (rowmap == nullptr) {
    handle->last_error = 0;
    return report_engine_bug(handle, kJoinName, __LINE__);
  }
  if (state.patch_count > 0) {
    Status s = batch_flush_all(handle->write.txn);
    if (!s.ok()) return fail(handle, s.code);
    uint16_t patched[kMaxPatchItems];
    // The column list serves only the report of a refused change, which is given the columns being
    // written.
    for (uint32_t p = 0; p < state.patch_count; ++p) patched[p] = patches[p].column;
    for (uint32_t i = 0; i < state.row_count; ++i) {
      s = change_join_patch_row(*handle, *rowmap, target, patches, state, i);
      if (!s.ok()) return report_change_refusal(handle, s, target, patched, state.patch_count);
    }
  }
  if (link_count > 0) {
    // Flushed again because the patches above may have left new pages pending, and the link writes
    // come after them. With links alone this is the only flush.
    Status flushed = batch_flush_all(handle->write.txn);
    if (!flushed.ok()) return fail(handle, flushed.code);
    return apply_link_writes(handle, state.rows, state.row_count, links, link_count);
  }
  return 0;
}

}  // namespace

void free_change_join_state(ChangeJoinState* state) {
  // The copies are freed through their own list, not through the values, which merely point at
  // them; the reset afterwards leaves no stale pointers or counts.
  for (uint32_t i = 0; i < state->copy_count; ++i) mem_free(state->copies[i]);
  mem_free(state->copies);
  mem_free(state->values);
  mem_free(state->rows);
  *state = ChangeJoinState{};
}

// Writes one matched row by wrapping its kept values in literal nodes and passing them to the
// ordinary row update as a list of one row. Each row has its own values, so the rows cannot share
// one patch list.
Status change_join_patch_row(DatabaseHandle& handle, TableRowMap& rowmap, uint16_t table_id, const PatchItem* patches,
                             const ChangeJoinState& state, uint32_t index) {
  if (state.patch_count > kMaxPatchItems || index >= state.row_count) return status_of(ErrorCode::internal_error);
  PatchItem literals[kMaxPatchItems];
  // Null from the start, because the freeing loop at the end covers all patches even when building
  // the nodes stopped early.
  ExprNode* nodes[kMaxPatchItems] = {};
  Status s = status_ok();
  const Value* values = state.values + uint64_t{index} * state.patch_count;
  for (uint32_t p = 0; p < state.patch_count && s.ok(); ++p) {
    nodes[p] = new_literal_node(values[p]);
    if (nodes[p] == nullptr) s = status_of(ErrorCode::out_of_memory);
    literals[p] = PatchItem{patches[p].column, nodes[p]};
  }
  if (s.ok()) {
    uint64_t changed = 0;
    s = update_listed_rows(handle.database, rowmap, table_id, &state.rows[index], 1, literals, state.patch_count,
                           handle.settings.unique_enforced != 0, &changed);
  }
  // The values' bytes are the state's: the nodes borrow them (not owned).
  for (uint32_t p = 0; p < state.patch_count; ++p) free_expr_tree(nodes[p]);
  return s;
}

int32_t exec_change_join(DatabaseHandle* handle, QueryRun* run, ExprNode* pipeline, uint16_t target_table,
                         const PatchItem* patches, uint32_t patch_count, const LinkWrite* links, uint32_t link_count,
                         char* out, uint32_t capacity) {
  ChangeJoinState state;
  state.patch_count = patch_count > kMaxPatchItems ? kMaxPatchItems : patch_count;
  int32_t result = collect_matches(handle, run, target_table, patches, state);
  // The run and the pipeline are consumed here whether collecting succeeded or not, so the caller
  // must not use them again. The kept texts survive this because they are copies, and from here on
  // only the patches' columns are read.
  close_query_run(run);
  free_expr_tree(pipeline);
  // No match is a success with count 0: nothing is flushed or written, and the output, if wanted,
  // is rendered with no rows.
  if (result == 0 && state.row_count == 0) {
    free_change_join_state(&state);
    if (out != nullptr && capacity > 0) render_rows(handle, target_table, nullptr, 0, out, capacity);
    return 0;
  }
  // Runs before the first write, so an ambiguous match is refused with the table still unchanged
  // by this statement.
  if (result == 0) result = refuse_twice_matched(handle, state);
  if (result == 0) result = write_matches(handle, target_table, patches, state, links, link_count);
  if (result == 0) {
    // Rendered after the writes and before the state is freed, since the row list belongs to the
    // state.
    if (out != nullptr && capacity > 0) render_rows(handle, target_table, state.rows, state.row_count, out, capacity);
    // The count is held to the largest int32_t, because a negative result would read as an error
    // code.
    result = state.row_count > 2147483647u ? 2147483647 : static_cast<int32_t>(state.row_count);
  }
  free_change_join_state(&state);
  return result;
}

}  // namespace zeq
