// The expression evaluator: the value of one expression tree for one row.
//
// eval_expr reads the row through an EvalRow and the blocks of its
// RowContext, never changes stored data and allocates nothing. Results are
// borrowed: texts point into the page image, the tree's literals, the
// context's blocks or the thread's text ring, and live as long as those do.
// A failure is the code in the result, with the most specific message in the
// thread's last error (a writer finding the same code there keeps its text).
// Each thread evaluates on its own; nothing here is shared between threads.
#pragma once

#include "core/expr_node.h"
#include "eval/eval_records.h"

namespace zeq {

// 90001 for a null node or row.
EvalResult eval_expr(const ExprNode* node, const EvalRow* row);

// prev(...) and next(...): the nearest earlier or later row of the window the
// row context's sort block points at that meets the conditions (window_rows.cpp).
EvalResult eval_neighbour(const ExprNode* node, const EvalRow* row);

// eval_expr, then on a failure whose code the thread does not already
// record, the evaluation message of the node. Every caller that needs a
// message uses this.
EvalResult eval_expr_with_message(const ExprNode* node, const EvalRow* row);

// Writes the message of an evaluation failure of the node into the thread's
// last error and returns its text; nothing (null) when the node has no
// operator text or the code no evaluation message.
const char* eval_error_message(ErrorCode code, const ExprNode* node, const EvalRow* row);

struct ArgumentResult {
  Status status;
  uint8_t is_none = 0;
  Value value;
};
// Evaluates a child: 90001 for a missing node.
ArgumentResult eval_argument(const ExprNode* node, const EvalRow* row);

// Evaluates the expression on one stored row of the table: 90001 when the
// table is not among the run's or there is no schema, 11301 when the schema
// lacks it; a row past the map, a row map without version or a page whose
// head disagrees with the table give none without a code.
void eval_expr_on_row(EvalResult* result, RowContext& context, uint16_t table, uint64_t row, const ExprNode* expr);

// What a plain reference to column `column` of the row's own table gives on
// that stored row: the one cell reader of the evaluator and of the stages
// that read columns a batch at a time.
EvalResult eval_stored_column(const EvalRow* row, uint16_t column);

// On by default: cell reads take the row's held plan, and comparisons of a
// stored cell with a literal read the cell in place. Off, every cell goes
// through its Value as before; tests compare the two.
void set_stored_cell_shortcuts(bool on);
bool stored_cell_shortcuts_on();

// none, NaN, a zero number, false and the empty text are false; everything
// else is true.
bool value_truth(const Value& value);

}  // namespace zeq
