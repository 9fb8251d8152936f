// The pivot stage: drains the group stage below and turns its groups into
// wide rows, one per combination of the other group keys, with one column per
// listed value of the by key holding that group's cell aggregate. It
// publishes the rows as the RowContext's pivot row block (hiding the group
// block) and yields their numbers in the order they were first made.
//
// The output row key is this stage's own encoding of the other keys (texts
// folded unless the key is a call of exact; a blob key leaves its group out).
// A datetime by value not among the columns falls back to its local date;
// when two datetimes land in one date column that way, the last one wins.
//
// Threads: the run's thread only. Key values in the rows are borrowed from
// the group stage, which lives as long as this stage's input.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "query/query_run.h"

namespace zeq {

inline constexpr uint32_t kPivotKeyBytes = 4096;

RowStream open_pivot_stage(RowStream input, const ExprNode* pivot, int32_t* error_slot);

}  // namespace zeq
