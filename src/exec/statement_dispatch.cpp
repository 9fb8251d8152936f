/*
 * Sends a resolved statement to the routine that runs it, first by statement kind and then, for
 * ddl, by op. Ops on the schema path go through schema_path, which needs an open transaction and
 * gives it a schema copy, and then to exec_ddl_statement; the others go by the body named in their
 * row of the op table. Failures come back as negative codes, and checked() sees to it that a bare
 * negative result still leaves a code on the handle.
 */
#include "exec/statement_dispatch.h"

#include "exec/insert_statement.h"
#include "exec/into_statement.h"
#include "exec/link_bodies.h"
#include "exec/query_render.h"
#include "exec/saved_dispatch.h"
#include "exec/statement_errors.h"
#include "exec/statement_ops.h"
#include "exec/statement_runners.h"
#include "exec/listing_statements.h"
#include "exec/row_statement_entries.h"
#include "exec/watch_statements_seam.h"
#include "exec/table_copy.h"
#include "exec/zone_statements.h"
#include "handle/transactions.h"

namespace zeq {
namespace {

constexpr const char* kName = "zeq.c_api_query.exec_resolved_statement";

// A negative result with last_error at 0 would give the caller nothing to look up, so it is
// reported as an engine bug; line is the caller's own __LINE__, which tells the branches apart.
int32_t checked(DatabaseHandle* handle, int32_t result, uint32_t line) {
  if (result >= 0) return result;
  if (handle->last_error == 0) return report_engine_bug(handle, kName, line);
  return result;
}

int32_t schema_path(DatabaseHandle* handle, bool wait_flush) {
  DatabaseHandle& h = *handle;
  if (h.write.txn.open == 0) {
    // The statement worker and the program runner open a transaction for
    // every writing statement; nothing else reaches here without one.
    return store_error(handle, ErrorCode::wrong_state, "%s",
                       "a schema statement runs inside a transaction (zeq_dsl_exec or a batch)");
  }
  Status scope = schema_scope_ensure_clone(h.write.txn);
  if (!scope.ok()) return store_error(handle, scope.code, "%s", "");
  // The flush stored its failure's code; the statement answers it.
  if (wait_flush && !wait_batch_flushed(h)) return h.last_error != 0 ? -h.last_error : checked(handle, -1, __LINE__);
  return 0;
}

}  // namespace

int32_t exec_resolved_statement(DatabaseHandle* handle, Statement* statement, char* out, uint32_t capacity, bool render,
                                Parser* parser, bool single) {
  if (!handle_valid(handle) || statement == nullptr) return store_error(handle, ErrorCode::invalid_argument, "%s", "");
  // Bodies without a render flag learn from a null buffer and zero capacity that no text is
  // wanted; the into body gets the raw buffer with the flag beside it.
  char* out2 = render ? out : nullptr;
  const uint32_t cap2 = render ? capacity : 0;
  switch (statement->kind) {
    case StatementKind::read: {
      ExprNode* pipeline = statement->pipeline;
      // Cleared before the body runs: the body owns the tree now, and a pointer left here would
      // have it freed a second time with the statement.
      statement->pipeline = nullptr;
      const int32_t r = render ? exec_query_render(handle, pipeline, out, capacity)
                               : exec_query_count(handle, pipeline);
      return checked(handle, r, __LINE__);
    }
    case StatementKind::change: {
      ExprNode* pipeline = statement->pipeline;
      statement->pipeline = nullptr;
      return checked(handle,
                     exec_change_dsl(handle, pipeline, statement->items, statement->item_count, out2, cap2,
                                     statement->target_table),
                     __LINE__);
    }
    case StatementKind::remove: {
      ExprNode* pipeline = statement->pipeline;
      statement->pipeline = nullptr;
      return checked(handle, exec_delete_dsl(handle, pipeline, statement->delete_mode, out2, cap2), __LINE__);
    }
    case StatementKind::into:
      return checked(handle, exec_insert_into_dsl(handle, statement, out, capacity, render, parser, single), __LINE__);
    case StatementKind::insert:
      return checked(handle, exec_insert_literal_dsl(handle, statement, out2, cap2, parser, single), __LINE__);
    case StatementKind::ddl: break;
    // The old code is wiped first because report_engine_bug prefers a code already on the handle
    // and would answer with that one.
    default: handle->last_error = 0; return report_engine_bug(handle, kName, __LINE__);
  }
  DdlPayload& payload = statement->ddl;
  const uint8_t op = payload.op;
  // Both cases must stop here: is_schema_path_op answers true for op 7 and, through the row for
  // unknown ops, for numbers past the table.
  if (op == 7 || op >= kDdlOpCount) {
    handle->last_error = 0;
    return report_engine_bug(handle, kName, __LINE__);
  }
  if (is_schema_path_op(op)) {
    const int32_t scoped = schema_path(handle, true);
    if (scoped < 0) return scoped;
    Status status;
    exec_ddl_statement(&status, handle, payload);
    if (!status.ok()) {
      // The thread's text is used only when its code is the one that failed; otherwise it belongs
      // to another error. If the handle already holds this code, its stored text is left as it is.
      const bool thread_text = thread_last_error().code == static_cast<uint32_t>(status.code);
      if (handle->last_error != static_cast<int32_t>(status.code)) {
        store_error(handle, status.code, "%s", thread_text ? thread_last_error().message : "");
      }
      return -static_cast<int32_t>(status.code);
    }
    handle->write.schema_changed = 1;
    return 0;
  }
  switch (statement_op(op).body) {
    case OpBody::table_listing: return checked(handle, draw_table_listing(handle, payload, out2, cap2), __LINE__);
    case OpBody::view: return checked(handle, ddl_view_statement(handle, payload, out2, cap2), __LINE__);
    case OpBody::fill: return checked(handle, ddl_link_fill_exec(handle, payload, out2, cap2), __LINE__);
    case OpBody::copy: return checked(handle, ddl_table_copy(handle, payload), __LINE__);
    case OpBody::zone_show: {
      const int32_t r = ddl_zone_show(handle, out2, cap2);
      // Success is answered as 1, whatever non-negative number the body gave.
      return r < 0 ? checked(handle, r, __LINE__) : 1;
    }
    case OpBody::zone_set: {
      const int32_t scoped = schema_path(handle, false);
      if (scoped < 0) return scoped;
      return checked(handle, ddl_zone_set(handle, payload), __LINE__);
    }
    case OpBody::watch: return checked(handle, ddl_watch_statement(handle, payload, out2, cap2), __LINE__);
    case OpBody::saved_listing: return checked(handle, draw_saved_listing(handle, payload, out2, cap2), __LINE__);
    // Only saved gets this far: op 7 was refused above and the schema ops have returned.
    case OpBody::saved:
    case OpBody::none:
    case OpBody::schema: break;
  }
  return checked(handle, ddl_saved_statement(handle, payload), __LINE__);
}

}  // namespace zeq
