/*
 * Forwards the handle overloads of the computed-column calls to those that take its database, by
 * pointer for expanding and by reference for binding.
 */
#include "exec/computed_columns.h"

namespace zeq {

Status expand_computed_columns(ExprNode** pipeline, DatabaseHandle& handle, FormulaTextList* list, bool widen) {
  return expand_computed_columns(pipeline, &handle.database, list, widen);
}

Status bind_computed_columns(ExprNode** tree, DatabaseHandle& handle, uint16_t default_table, FormulaTextList* list) {
  return bind_computed_columns(tree, handle.database, default_table, list);
}

}  // namespace zeq
