/*
 * Turns a query tree, or the first statement of a text, into a run that hands out row numbers one
 * at a time. Both preparation calls go through prepare_read, then take the read lock, check the
 * tree against the schema and let open_prepared plan it. From then on the query sits on the
 * handle's cursor list, and a pull claims its node instead of taking the handle's lock.
 * query_prepare_impl owns the tree from the moment it is passed, while validate_hand_built_query
 * frees it only on a refusal.
 */
#include "calls/prepared_query.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/status.h"
#include "exec/dsl_schema_provider.h"
#include "exec/literal_settle.h"
#include "exec/result_cursor.h"
#include "exec/statement_prepare.h"
#include "handle/handle_lock.h"
#include "handle/write_batch.h"
#include "lang/parse/parser.h"
#include "lang/parse/parser_state.h"
#include "lang/resolve/host_trees.h"
#include "lang/resolve/resolver.h"
#include "query/reduce_stage.h"

namespace zeq {
namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);

constexpr const char kPatchPastColumns[] = "a patch of a column the table does not have";

int32_t fail(DatabaseHandle& h, ErrorCode code, const char* message = "") {
  return store_error(&h, code, "%s", message);
}

ResolveResult check_patches(const FieldPatch* patches, uint16_t count, uint16_t table, const SchemaProvider& p) {
  // With no table read, or a provider without a column count, the limit is 0 and the first patch
  // is refused; a table of 3 columns takes patches of columns 0 to 2.
  const uint16_t columns = p.column_count != nullptr && table != kNoTableRead ? p.column_count(p.user, table) : 0;
  for (uint16_t i = 0; i < count; ++i) {
    const FieldPatch& patch = patches[i];
    if (patch.column >= columns) return ResolveResult{ErrorCode::invalid_argument, kPatchPastColumns, table, {}};
    ResolveResult r = validate_value_node(patch.value, table, &p);
    if (resolve_failed(r)) return r;
    const char* window = window_function_name(patch.value);
    if (window == nullptr) window = order_function_name(patch.value);
    if (window != nullptr) return ResolveResult{ErrorCode::window_misplaced, window, table, {}};
  }
  return resolve_ok();
}

// The read preparation of every query the handle hands out: with a
// transaction open, its pending pages are written into the file, so the
// query's snapshot holds the transaction's own rows without the batch.
ErrorCode prepare_read(DatabaseHandle& h) {
  refresh_if_stale(h);
  if (h.write.txn.open == 0) return ErrorCode::none;
  // The exclusive lock below would wait on this thread's own read.
  if (read_held_on_thread(&h)) return ErrorCode::wrong_state;
  // The pending batch is settled before the pages are written below; a negative answer is turned
  // back into a plain code.
  const int32_t settled = settle_pending_batch(h);
  if (settled < 0) return static_cast<ErrorCode>(-settled);
  exclusive_enter(h);
  set_thread_minute_offset(h);
  const Status s = batch_write_pages(h.write.txn, ProgressHook{});
  handle_lock_release(h);
  if (s.ok()) return ErrorCode::none;
  // A failed status that carries no code becomes internal_error, since the callers take none for
  // success.
  return s.code != ErrorCode::none ? s.code : ErrorCode::internal_error;
}

// Plans the tree into a listed query; the tree is the query's (or freed)
// whatever the outcome. Under the handle's read.
PreparedQuery* open_prepared(DatabaseHandle& h, ExprNode* tree) {
  void* block = mem_alloc(sizeof(PreparedQuery));
  if (block == nullptr) {
    free_expr_tree(tree);
    fail(h, ErrorCode::out_of_memory);
    return nullptr;
  }
  PreparedQuery* q = new (block) PreparedQuery();
  // The query owns the tree from here, so the failure path below frees everything with one
  // query_free_impl.
  q->tree = tree;
  // The overlay is left out because prepare_read has already written the transaction's pending
  // pages into the file.
  hand_built_run_context(&q->context, h, false);
  ErrorCode code = ErrorCode::none;
  if (q->tree != nullptr) {
    const Status expanded = expand_computed_columns(&q->tree, h, &q->bindings, true);
    if (!expanded.ok()) code = expanded.code != ErrorCode::none ? expanded.code : ErrorCode::internal_error;
  }
  if (code == ErrorCode::none) {
    QueryRequest request;
    request.root = q->tree;
    q->run = open_query_run(&request, &q->context, nullptr);
    // A null run means there was no memory for it; a run can also come back with its own error
    // set, and query_free_impl then closes it.
    if (q->run == nullptr) {
      code = ErrorCode::out_of_memory;
    } else if (q->run->error != 0) {
      code = static_cast<ErrorCode>(q->run->error);
    }
  }
  if (code != ErrorCode::none) {
    query_free_impl(q);
    fail(h, code);
    return nullptr;
  }
  q->node.run = q->run;
  q->node.version = q->run->catalog_version;
  q->node.release_snapshot = release_run_snapshot;
  cursor_list_push(h, &q->node);
  return q;
}

bool detached(const PreparedQuery* q) { return q->node.handle != nullptr && q->node.detached.load() != 0; }

}  // namespace

int32_t validate_hand_built_query(DatabaseHandle* handle, ExprNode* tree, const FieldPatch* patches,
                                  uint16_t patch_count) {
  if (!handle_valid(handle)) {
    free_expr_tree(tree);
    return kInvalid;
  }
  const SchemaProvider provider = make_schema_provider(handle->database.schema);
  uint16_t table = kNoTableRead;
  ResolveResult r = validate_expr_tree(tree, &provider, &table);
  if (!resolve_failed(r) && patches != nullptr && patch_count > 0) {
    r = check_patches(patches, patch_count, table, provider);
  }
  if (!resolve_failed(r)) return 0;
  free_expr_tree(tree);
  // check_patches leaves the message empty and puts its text, or the window function's name, in
  // the subject, so the subject is the second choice.
  const char* message = r.message[0] != '\0' ? r.message : (r.subject != nullptr ? r.subject : "");
  return fail(*handle, r.code, message);
}

ExecContext* hand_built_run_context(ExecContext* context, DatabaseHandle& handle, bool see_txn) {
  exec_context_init(context, handle);
  if (!see_txn) context->overlay_hooks = nullptr;
  return context;
}

PreparedQuery* query_prepare_impl(DatabaseHandle& h, ExprNode* tree) {
  // This must come before the read lock: with a transaction open, prepare_read answers wrong_state
  // when the thread already holds a read.
  const ErrorCode prepared = prepare_read(h);
  if (prepared != ErrorCode::none) {
    free_expr_tree(tree);
    fail(h, prepared);
    return nullptr;
  }
  read_lock(&h);
  PreparedQuery* q = nullptr;
  if (validate_hand_built_query(&h, tree, nullptr, 0) == 0) q = open_prepared(h, tree);
  read_unlock(&h);
  return q;
}

PreparedQuery* dsl_parse_impl(DatabaseHandle& h, const char* text) {
  const ErrorCode prepared = prepare_read(h);
  if (prepared != ErrorCode::none) {
    fail(h, prepared);
    return nullptr;
  }
  read_lock(&h);
  Parser parser;
  parser_setup(&parser, text, std::strlen(text));
  parser_start(&parser);
  skip_newlines(&parser);
  Statement statement{};
  bool ok = parse_statement(&parser, &statement) && !parser.error_set;
  if (ok) {
    const int32_t zone = handle_zone_minutes(h);
    (void)set_thread_session_offset(zone);
    if (statement.pipeline != nullptr) {
      TodayContext today;
      today_in_zone(&today, zone);
      normalize_ast_literals(statement.pipeline, &today);
    }
    const SchemaProvider provider = make_schema_provider(h.database.schema);
    ok = !resolve_failed(resolve_and_check(&statement, &provider));
  }
  PreparedQuery* q = nullptr;
  if (!ok) {
    free_statement(&statement);
    // The parser's and resolver's own texts are not kept: only the code.
    clear_thread_last_error();
    fail(h, ErrorCode::invalid_argument);
  } else {
    ExprNode* tree = statement.pipeline;
    // Taken out of the statement so that free_statement leaves the tree alone for open_prepared,
    // which takes it over.
    statement.pipeline = nullptr;
    free_statement(&statement);
    q = open_prepared(h, tree);
  }
  read_unlock(&h);
  return q;
}

int32_t query_next_impl(PreparedQuery* q, uint64_t* row) {
  if (q == nullptr || row == nullptr || q->run == nullptr) return kInvalid;
  // The claim keeps a second thread off the run; a refusal's value is itself the answer, and the
  // run is not touched.
  const ClaimAnswer claim = cursor_claim(&q->node);
  if (claim != ClaimAnswer::ok) return static_cast<int32_t>(claim);
  uint64_t next = 0;
  int32_t answer = 1;
  if (query_run_next(q->run, &next)) {
    *row = next;
  } else {
    // A clean end has error 0, so this gives 0; a run error of 10001 gives -10001. The caller's
    // row is left unwritten in both cases.
    answer = -q->run->error;
  }
  cursor_release_claim(&q->node);
  return answer;
}

int32_t query_error_impl(const PreparedQuery* q) {
  if (q == nullptr || q->run == nullptr) return kInvalid;
  return q->run->error;
}

const Value* query_aggregates(const PreparedQuery* q, uint16_t* count) {
  *count = 0;
  if (q == nullptr || q->run == nullptr || q->run->error != 0) return nullptr;
  const GroupBlock* block = reduce_stage_results(q->run->root);
  if (block == nullptr || block->aggregates == nullptr || block->aggregate_count == 0) return nullptr;
  *count = static_cast<uint16_t>(block->aggregate_count);
  return block->aggregates;
}

void query_free_impl(PreparedQuery* q) {
  if (q == nullptr) return;
  CursorListNode& n = q->node;
  // The run lets go of its handle pointers before it is closed, both for a detached query and for
  // one whose snapshot was released.
  if (detached(q)) forget_handle_pointers(q->run);
  cursor_list_unlink(&n);
  if (n.snapshot_released != 0) forget_handle_pointers(q->run);
  // The run was opened over the query's context and tree, so it is closed while they still exist.
  close_query_run(q->run);
  free_computed_bindings(&q->bindings);
  free_expr_tree(q->tree);
  // The query was built by placement new in a mem_alloc block, so its destructor has to be called
  // by hand.
  q->~PreparedQuery();
  mem_free(q);
}

}  // namespace zeq
