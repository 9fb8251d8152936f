// The statement road's doors to the computed columns, over the handle's
// database.
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"
#include "mutation/computed_binding.h"
#include "mutation/ddl_dispatch.h"
#include "mutation/index_marks.h"

namespace zeq {

// The pipeline's computed columns bound in place (widened for reads).
Status expand_computed_columns(ExprNode** pipeline, DatabaseHandle& handle, FormulaTextList* list, bool widen);
// Items and conditions: references read their own table, else the default one.
Status bind_computed_columns(ExprNode** tree, DatabaseHandle& handle, uint16_t default_table, FormulaTextList* list);

}  // namespace zeq
