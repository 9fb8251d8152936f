// Prepared queries: a query tree that a host built by calls (or a statement
// it gave as text) checked against the handle's schema, planned into a run
// and handed out row by row, with the values of a closing aggregate stage.
//
// A PreparedQuery owns its tree, its run and the context the run was opened
// over. It is listed on its handle's cursor list from preparation to free,
// so it goes stale (31601) when the handle closes, replaces its view or
// changes its schema, and fails for good (31602) when its snapshot is taken
// back or two threads pull it at once; see handle/cursor_list.h.
//
// validate_hand_built_query and hand_built_run_context are shared with the
// calls that delete, update and count rows by condition.
//
// Threads: query_prepare_impl and dsl_parse_impl run in an export frame that
// holds no lock; they take what they need. The other calls take no handle
// lock: one thread per query.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/value.h"
#include "eval/eval_records.h"
#include "exec/computed_columns.h"
#include "handle/cursor_list.h"
#include "handle/handle.h"
#include "mutation/row_patches.h"
#include "query/query_run.h"

namespace zeq {

struct PreparedQuery {
  QueryRun* run = nullptr;
  ExprNode* tree = nullptr;
  FormulaTextList bindings;
  ExecContext context;
  CursorListNode node;
};

// Checks a host-built tree (and, for an update, its patches: columns of the
// table read, values sound and free of window functions) against the
// handle's schema, views not seen. 0, or the negated code: the tree is then
// freed and the code and its sentence stored in the handle (with the sticky
// abort).
int32_t validate_hand_built_query(DatabaseHandle* handle, ExprNode* tree, const FieldPatch* patches,
                                  uint16_t patch_count);

// The context a hand-built run opens over: the handle's database, schema,
// budget, index manager and operation id; with see_txn and a transaction
// open, the overlay that shows the transaction's own pages.
ExecContext* hand_built_run_context(ExecContext* context, DatabaseHandle& handle, bool see_txn);

// Takes the tree whatever the outcome. Null with the code in the handle.
PreparedQuery* query_prepare_impl(DatabaseHandle& handle, ExprNode* tree);
// The first statement of the text as a query. Null with the code in the handle.
PreparedQuery* dsl_parse_impl(DatabaseHandle& handle, const char* text);

// 1 with the row number written, 0 at the end, or the negated code.
int32_t query_next_impl(PreparedQuery* query, uint64_t* row);
// The run's code (0 while clean), or -10001.
int32_t query_error_impl(const PreparedQuery* query);
// The computed values of a closing single-row reduce stage, or null with *count 0.
const Value* query_aggregates(const PreparedQuery* query, uint16_t* count);
// Null is ignored; a detached query only forgets its handle.
void query_free_impl(PreparedQuery* query);

}  // namespace zeq
