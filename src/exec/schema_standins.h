// Stand-ins for the schema operations, index marks, computed columns and
// watch checks that later modules build: each answers 80001 (unsupported)
// with a message in the thread's last error naming what is missing, never
// success, except where nothing is asked of it (a statement that reads no
// computed column, an empty binding list).
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"
#include "mutation/computed_binding.h"
#include "mutation/index_marks.h"  // index_statement_check, index_preview_plan

namespace zeq {

// Refuses (80001) a pipeline that reads a table with a computed column;
// anything else passes untouched.
Status expand_computed_columns(ExprNode** pipeline, DatabaseHandle& handle, FormulaTextList* list, bool widen);
// Items and conditions: refuses a tree that names a computed column of the
// default table.
Status bind_computed_columns(ExprNode** tree, DatabaseHandle& handle, uint16_t default_table, FormulaTextList* list);

// Schema operations by op byte: every op answers 80001 (ops 1 to 6 are the
// structure changes, 0 table/create, 8 to 11 the listings, 18 and 19 the
// index marks); op 7 and ops above 35 are 90001.
Status dispatch_ddl_op(DatabaseHandle& handle, DdlPayload& payload);
// 0 or the code; the message in the thread's last error.
int32_t watch_create_validate(DatabaseHandle& handle, const DdlPayload& payload);

}  // namespace zeq
