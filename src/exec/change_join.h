// The change statement through attach: the rows of one table of a joined
// pipeline get values computed from the whole joined row (the attached
// table's cells included).
//
// The joined rows are read first, to the end of the stream: per joined row
// the target's row number and the patch values, texts and blobs copied so
// that they outlive the run's page cache. Only then is anything written: a
// target row met twice is refused (no one value to write) before the first
// update, so that refusal changes nothing. Each matched row is then updated
// on its own with its values as literals, in match order, and its link
// columns are set as the plain change sets them.
//
// Threads: the statement's thread, under the handle's exclusive lock and
// write token, inside the open transaction. exec_change_join owns the run
// and the pipeline it is handed and frees both on every way out; the state
// owns its rows, values and copies until free_change_join_state.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "core/value.h"
#include "exec/change_writes.h"
#include "handle/handle.h"
#include "query/query_run.h"
#include "rows/row_change_calls.h"

namespace zeq {

inline constexpr uint32_t kChangeJoinFirstCapacity = 64;

// The matched target rows in match order, with patch_count values each
// (row-major), and the text and blob copies those values point into.
struct ChangeJoinState {
  uint64_t* rows = nullptr;  // accounted
  Value* values = nullptr;   // accounted; row_capacity x patch_count
  uint32_t row_count = 0;
  uint32_t row_capacity = 0;
  uint32_t patch_count = 0;
  char** copies = nullptr;  // accounted, each copy accounted
  uint32_t copy_count = 0;
  uint32_t copy_capacity = 0;
};

void free_change_join_state(ChangeJoinState* state);

// Rewrites the matched row at `index` with its kept values: 40002 when a
// literal node is refused, else update_rows' status.
Status change_join_patch_row(DatabaseHandle& handle, TableRowMap& rowmap, uint16_t table_id, const PatchItem* patches,
                             const ChangeJoinState& state, uint32_t index);

// The rows changed, or the negated code with the handle's message: 12609
// for a target row matched twice, 90001 for a joined row without the target
// table, the update refusals as the plain change words them.
int32_t exec_change_join(DatabaseHandle* handle, QueryRun* run, ExprNode* pipeline, uint16_t target_table,
                         const PatchItem* patches, uint32_t patch_count, const LinkWrite* links, uint32_t link_count,
                         char* out, uint32_t capacity);

}  // namespace zeq
