// The reduce stage (one row of aggregates over the whole input) and the group
// stage (one row per distinct encoded key, in the order each group was first
// met, or per island of merged ranges in range mode), both blocking: they drain the input on the first pull and publish
// their rows as the RowContext's group block, valid until the stage closes.
//
// The group key encoding is this stage's own (a row id 5 and the number 5
// fall into different groups; 1.5 and 1.50 into one; texts folded unless the
// key is a call of exact); other stages that key rows have their own.
//
// Threads: the run's thread only. The stage owns its groups' slots, key
// copies, results and error cells.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/value_keys.h"
#include "query/group_key_limits.h"
#include "query/query_run.h"
#include "query/scan_stages.h"

namespace zeq {

RowStream open_reduce_stage(RowStream input, uint16_t entry_count, const AggEntry* entries, uint16_t source_table,
                            int32_t* error_slot, bool per_cell_errors);
RowStream open_group_stage(RowStream input, uint16_t key_count, ExprNode* const* keys, uint16_t entry_count,
                           const AggEntry* entries, uint16_t source_table, int32_t* error_slot, bool per_cell_errors,
                           bool ranges = false, const ExprNode* gap = nullptr);

struct SingleAggregateColumn {
  const ExprNode* column = nullptr;  // null: the shortcut does not apply
  bool is_max = false;
  const ScanBound* best = nullptr;
};

// For a reduce stage over a table with one min or max of a plain column:
// switches the shortcut on and answers the column and the published best.
SingleAggregateColumn reduce_single_aggregate_column(const RowStream& stage);
// The reduce stage's input, for the planner to reach the scan below.
// Whether a reduce of table rows has only argument-less counts, which read
// nothing of a row.
bool reduce_counts_rows_only(const RowStream& stage);
// Such a reduce then counts what its input yields without binding it: only
// over an input that yields live rows alone.
void reduce_count_without_binding(const RowStream& stage);

RowStream* reduce_stage_input(const RowStream& stage);
// The one row of a reduce stage once it has computed it (one value per
// entry, owned by the stage), else null; null for any other stage.
const GroupBlock* reduce_stage_results(const RowStream& stage);

}  // namespace zeq
