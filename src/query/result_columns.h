// The result columns of a resolved pipeline: which columns it produces and
// where each value comes from, computed from the tree alone (before or while
// a run is open). Every consumer of a query's rows (the printer, cursors,
// into, the diff colours of views) reads the same descriptors.
//
// Threads: any; reads the tree and the context's schema only.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "query/result_print.h"

namespace zeq {

// Fills at most capacity descriptors and gives their number; 0 for a null
// pipeline, a shape without columns or a diff whose columns do not fit.
uint32_t describe_result_columns(const ExprNode* pipeline, const ExecContext* context, ResultColumn* out,
                                 uint32_t capacity);

// The declared decimals an expression shows (255 none).
uint8_t expression_decimals(const ExprNode* expr, const ExecContext* context, const ExprNode* reduce);

}  // namespace zeq
