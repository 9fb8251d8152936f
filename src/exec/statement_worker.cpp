/*
 * Takes one statement text through parsing, gate or transaction, preparation and execution under
 * the handle's lock, and closes whatever it opened through two labels. Failures before a
 * transaction is open jump to done, which only frees and unlocks. After that, control passes
 * through finish, which commits or rolls back, puts a preview's schema back, returns the gate and
 * renews statistics. Codes are positive in last_error and negative in the result. The functions
 * ahead of the worker supply the write mark, the sticky abort and the paired lock steps.
 */
#include "exec/statement_worker.h"

#include <cstring>

#include "core/memory.h"
#include "exec/computed_columns.h"
#include "exec/statement_dispatch.h"
#include "exec/statement_errors.h"
#include "exec/statement_ops.h"
#include "exec/statement_prepare.h"
#include "exec/statement_runners.h"
#include "handle/handle_lock.h"
#include "handle/handle_settings.h"
#include "handle/transactions.h"
#include "lang/parse/parser.h"
#include "storage/snapshot.h"

namespace zeq {
namespace {

constexpr const char* kName = "zeq.c_api_query.dsl_exec_worker";

// Turns the code stored in the handle into the negative result. With no code stored, zero would
// read as success, so an engine bug is reported instead.
int32_t gate_refusal(DatabaseHandle& h) {
  if (h.last_error != 0) return -h.last_error;
  return report_engine_bug(&h, kName, __LINE__);
}

}  // namespace

// The name is tried first, and the id only when the name finds nothing and target_table is
// positive. The worker calls this before free_statement, because it still reads the statement.
uint16_t bulk_write_table(const DatabaseHandle& h, const Statement& statement) {
  if (statement.kind != StatementKind::insert && statement.kind != StatementKind::into) return 0;
  const TableRecord* t = schema_table_by_name(h.database.schema, statement.target_name);
  if (t == nullptr && statement.target_table > 0) {
    t = schema_table_by_id(h.database.schema, static_cast<uint16_t>(statement.target_table));
  }
  return t != nullptr ? t->id : 0;
}

void refresh_after_bulk_write(DatabaseHandle& h, uint16_t table) {
  if (h.services.stats_refresh_table != nullptr && table != 0)
    h.services.stats_refresh_table(h.services.stats_manager, table);
}

uint64_t txn_write_mark(const DatabaseHandle& h) {
  // Logical writes only: pages the batch writes out early (a flush before a
  // schema step) change nothing the statement did. The schema-changed flag
  // is already set by any earlier insert of the batch, so a table made by a
  // statement that then failed shows in the table count.
  const TxnState& t = h.write.txn;
  // One sum stands for all the counters: three inserted rows and one added pair raise it by 4, the
  // first schema change by 2^40 and one more table by 2^48. Only equality of two marks is
  // meaningful, not the distance between them.
  return uint64_t{static_cast<uint32_t>(t.rows_inserted)} + static_cast<uint32_t>(t.rows_changed) +
         static_cast<uint32_t>(t.pairs_removed) + static_cast<uint32_t>(t.pairs_added) + t.touched_count +
         t.update_count + (uint64_t{h.write.schema_changed} << 40) + (uint64_t{h.database.schema.table_count} << 48);
}

// Accepts the code with either sign, so -5 and 5 both store 5. An abort already set keeps its
// first code, and without an open transaction nothing happens.
void force_sticky_abort(DatabaseHandle& h, int32_t code) {
  if (h.write.txn.open == 0 || h.write.aborted != 0 || code == 0) return;
  h.write.aborted = 1;
  h.write.aborting_code = code < 0 ? -code : code;
}

// The lock comes first because the steps after it work on the handle's shared state. Each call
// needs one matching statement_call_leave, which undoes the steps in reverse order.
void statement_call_enter(DatabaseHandle& h) {
  exclusive_enter(h);
  set_thread_minute_offset(h);
  handle_enter_call(h);
  (void)op_begin(h);
}

void statement_call_leave(DatabaseHandle& h) {
  op_end(h);
  // The deferred blocks are freed while the lock still keeps other threads out.
  handle_leave(h);
  handle_lock_release(h);
}

int32_t dsl_exec_worker(DatabaseHandle* handle, const char* text, int32_t length, char* out, uint32_t capacity,
                        int32_t preview_arg) {
  if (!handle_valid(handle)) return negated(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  if (text == nullptr) return store_error(handle, ErrorCode::invalid_argument, "%s", "");
  // Leaves the host an empty string if the call fails before anything is rendered.
  if (out != nullptr && capacity != 0) out[0] = 0;
  clear_thread_last_error();
  // A statement inside this thread's own read (a scan's callback) would wait
  // for itself.
  if (read_held_on_thread(handle)) return negated(ErrorCode::wrong_state);
  if (h.batch.pending_batch != 0) settle_pending_batch(h);
  statement_call_enter(h);
  h.message[0] = 0;  // under the lock: another thread may be writing it

  int32_t result = 0;
  char* copy = nullptr;
  Statement statement{};
  Parser parser;
  bool preview = preview_arg != 0;
  const bool gate_before = h.write.gate_held != 0;
  const bool batch_open = h.write.txn.open != 0;
  bool own_txn = false;
  uint64_t mark = 0;
  bool marked = false;
  Schema preview_schema;
  bool preview_schema_saved = false;

  // A negative length means the text ends at its zero byte; otherwise exactly length bytes are
  // read.
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n == 0) {
    result = store_error(handle, ErrorCode::invalid_argument, "%s", "an empty statement text");
    goto done;
  }
  // Text given with a length may lack a terminator, and preview_prefix_length receives only a
  // pointer. The copy adds the zero byte and lives until done, where it is freed after the
  // statement.
  if (length >= 0) {
    copy = static_cast<char*>(mem_alloc(n + 1));
    if (copy == nullptr) {
      result = store_error(handle, ErrorCode::out_of_memory, "%s", "");
      goto done;
    }
    std::memcpy(copy, text, n);
    copy[n] = 0;
    text = copy;
  }
  {
    const uint32_t skip = preview_prefix_length(text);
    if (skip != 0) {
      preview = true;
      text += skip;
      n -= skip;
    }
  }

  parser_setup(&parser, text, n);
  parser.insert_batch_size = kInsertChunkRows;
  parser_start(&parser);
  if (!parse_statement(&parser, &statement) || parser.error_set) {
    const ErrorCode code = parser.error_code != ErrorCode::none ? parser.error_code : ErrorCode::internal_error;
    h.last_error = static_cast<int32_t>(code);
    format_parse_error(h.message, sizeof h.message, "parse error", &parser, text, n);
    result = negated(code);
    goto done;
  }
  // An insert with more rows than one chunk stops in the middle of its text, so input left over is
  // expected there. The parser goes on to exec_resolved_statement with the rest.
  if (!(statement.kind == StatementKind::insert && statement.more_rows)) {
    skip_newlines(&parser);
    if (parser.current.kind != LexTokenKind::end) {
      h.last_error = static_cast<int32_t>(ErrorCode::invalid_argument);
      format_trailing_input_error(h.message, sizeof h.message, "parse error", &parser, text, n);
      result = negated(ErrorCode::invalid_argument);
      goto done;
    }
  }

  {
    const bool writes = statement_writes(statement);
    const bool needs_txn = statement_needs_txn(statement);
    const bool is_ddl = statement.kind == StatementKind::ddl;
    const uint8_t op = is_ddl ? statement.ddl.op : 0;

    // Preview rules that need no preparation.
    if (preview) {
      // Inside a caller's batch own_txn stays false, so finish would not roll the preview's writes
      // back.
      if (batch_open || statement.kind == StatementKind::into) {
        result = store_error(handle, ErrorCode::preview_forbidden, "%s", "");
        goto done;
      }
      if (is_ddl && statement_op(op).preview_refused) {
        result = store_error(handle, ErrorCode::preview_forbidden, "%s", "");
        goto done;
      }
    }

    // The gate (and the transaction that holds it) comes before preparation,
    // so that a view reloaded by the gate is the one the names resolve in.
    const bool preview_plan = preview && is_ddl && (op == 18 || op == 19);
    if (writes && !preview_plan) {
      if (batch_open) {
        if (pass_write_gate(&h) == GateResult::refused) {
          result = gate_refusal(h);
          goto done;
        }
        // Taken before preparation and execution, so that finish can tell a failure that wrote
        // something from one that left the batch as it was.
        mark = txn_write_mark(h);
        marked = true;
      } else if (needs_txn) {
        if (preview) {
          preview_schema_saved = copy_schema(h.database.schema, &preview_schema).ok();
        }
        const int32_t begun = begin_txn(&h);
        if (begun < 0) {
          result = begun;
          goto done;
        }
        own_txn = true;
      } else if (pass_write_gate(&h) == GateResult::refused) {  // table/fill commits on its own
        result = gate_refusal(h);
        goto done;
      }
    }

    ResolveResult resolved;
    // A failure from here on must go to finish and not to done, since a transaction or the gate
    // may now be held.
    const int32_t prepared = prepare_resolved_statement(&h, &statement, &resolved);
    if (prepared < 0) {
      format_resolve_error(h.message, sizeof h.message, "resolve error", resolved);
      h.last_error = -prepared;
      result = prepared;
      goto finish;
    }

    // This path took neither gate nor transaction above; it reports the plan and its count without
    // running the statement.
    if (preview_plan) {
      uint32_t count = 0;
      Status planned = index_preview_plan(h.database, statement.ddl, out, capacity, &count);
      if (!planned.ok()) {
        // The thread's message is used only when its code matches this failure, so text belonging
        // to another error is not attached.
        const bool thread_text = thread_last_error().code == static_cast<uint32_t>(planned.code);
        result = store_error(handle, planned.code, "%s", thread_text ? thread_last_error().message : "");
      } else {
        result = static_cast<int32_t>(count);
      }
      goto finish;
    }
    bool took = false;
    if (preview && (statement.kind == StatementKind::read || statement.kind == StatementKind::change ||
                    statement.kind == StatementKind::remove)) {
      took = preview_auto_take(&statement.pipeline);
    }

    const bool render = preview && out != nullptr && capacity > 0;
    const bool read = statement.kind == StatementKind::read;
    result = exec_resolved_statement(&h, &statement, out, capacity, render, &parser, true);
    // Keeps the result and the handle's last code in step: a negative result must have a stored
    // code behind it.
    if (result < 0 && h.last_error == 0) result = report_engine_bug(&h, kName, __LINE__);
    if (result >= 0 && render && took && read) append_preview_limit_note(out, capacity);
  }

finish:
  if (own_txn) {
    // A preview is rolled back even when it succeeds; its result and rendered text stay as the
    // answer.
    if (preview || result < 0) {
      rollback_keeping_error(h);
    } else {
      const int32_t committed = commit_with_callback(&h);
      if (committed < 0) {
        rollback_keeping_error(h);
        result = committed;
      }
    }
  } else if (marked && result < 0 && h.write.txn.open != 0 && txn_write_mark(h) != mark) {
    // Reached when a statement fails in the caller's batch after moving the mark. If the mark is
    // unchanged, the batch stays usable.
    force_sticky_abort(h, result);
  }
  if (preview_schema_saved) {
    // One step past the schema the preview started from; never back.
    const uint64_t raised = preview_schema.version + 1;
    // With a saved version of 7, a current 7 becomes 8, while a current 12 stays 12.
    const uint64_t version = h.database.schema.version > raised ? h.database.schema.version : raised;
    schema_free(&h.database.schema);
    // The saved schema's contents pass to the handle here, and clearing the flag below keeps done
    // from freeing them a second time.
    h.database.schema = preview_schema;
    h.database.schema.version = version;
    preview_schema_saved = false;
  }
  // Gives back only a gate this call took, and only once no transaction needs it.
  if (!gate_before && h.write.txn.open == 0 && h.write.gate_held != 0) release_write_gate(h);
  // From 10000 rows on, the statistics are renewed. This comes after the commit, and a failed
  // commit has already made result negative.
  if (!preview && result >= static_cast<int32_t>(kBulkWriteRows)) {
    refresh_after_bulk_write(h, bulk_write_table(h, statement));
  }

done:
  // Still set only when begin_txn failed after the schema was saved.
  if (preview_schema_saved) schema_free(&preview_schema);
  free_statement(&statement);
  mem_free(copy);
  statement_call_leave(h);
  return result;
}

}  // namespace zeq
