// The window functions of a show: running-sum, rank, row-number (each also
// per group), moving-avg and moving-sum, share, and sum, avg, min, max and
// count over the rows. Each answers the current row of the frame the row
// context's sort block points at.
//
// A function that has to look at all rows computes the answer for every row
// (or group) once and keeps it in one of the frame's eight slots; running-sum
// and rank asked row after row take a single-entry memo instead and need no
// slot. Without a free slot (a ninth such function in one show) the answer is
// recomputed for every row: running-sum and rank walk from row 0 to the
// current row, share and the grouped functions walk the whole window, which
// makes those functions quadratic in the window's rows.
//
// One run, one thread; the frame belongs to its window stage.
#pragma once

#include "core/expr_node.h"
#include "eval/eval_records.h"

namespace zeq {

// Dispatch of the window calls (running-sum to rank, share, win-agg).
EvalResult eval_window_function(const ExprNode* call, const EvalRow* row);

}  // namespace zeq
