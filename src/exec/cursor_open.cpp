/*
 * Opens result cursors from statement text or from a scan tree built here for one table. The opens
 * that go through open_under_read_lock get the handle prepared, the read lock held and the cursor
 * registered; cursor_open called directly does none of these three. Planned statements and table
 * scans meet in from_part, where a prepared plan becomes a cursor, while listing statements bring
 * their own. Failures come back without a cursor, the reason in CursorOpened::code.
 */
#include "exec/cursor_open.h"

#include <cstring>

#include "core/expr_builders.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "exec/dsl_schema_provider.h"
#include "exec/listing_cursor.h"
#include "exec/statement_diagnose.h"
#include "exec/statement_errors.h"
#include "exec/statement_prepare.h"
#include "exec/statement_runners.h"
#include "handle/handle_lock.h"
#include "handle/handle_view.h"
#include "handle/write_batch.h"
#include "lang/parse/parser.h"
#include "query/planner.h"
#include "lang/parse/parser_state.h"
#include "schema/schema.h"

namespace zeq {
namespace {

CursorOpened failed(DatabaseHandle& h, ErrorCode code) {
  CursorOpened out;
  out.code = code;
  // A code and message already in the handle are kept, so an earlier diagnosis is not overwritten;
  // last_error is filled in only when either is missing.
  if (h.last_error == 0 || h.message[0] == '\0') h.last_error = static_cast<int32_t>(code);
  return out;
}

// What the cursor outlives: with a transaction open, its own rows are
// written into the file so that a cursor finds them without the batch.
ErrorCode prepare_read(DatabaseHandle& h) {
  refresh_if_stale(h);
  if (h.write.txn.open == 0) return ErrorCode::none;
  settle_pending_batch(h);
  const Status s = batch_write_pages(h.write.txn, ProgressHook{});
  // A failed status without a code becomes internal_error, because the caller would take none as
  // success.
  return s.ok() ? ErrorCode::none : (s.code != ErrorCode::none ? s.code : ErrorCode::internal_error);
}

CursorOpened from_part(DatabaseHandle& h, ResultRunPart& part, const ExecContext& context) {
  ErrorCode code = ErrorCode::none;
  ResultCursor* c = cursor_from_plan(part, handle_zone_minutes(h), context.operation_id, &code);
  if (c == nullptr) return failed(h, code);
  CursorOpened out;
  out.cursor = c;
  return out;
}

CursorOpened open_tree(DatabaseHandle& h, ExprNode* tree) {
  if (tree == nullptr) return failed(h, ErrorCode::out_of_memory);
  ExecContext context;
  exec_context_init(&context, h);
  // Without overlay hooks the run reads the transaction's rows from the pages that prepare_read
  // has written.
  context.overlay_hooks = nullptr;
  ResultRunPart part;
  const int32_t r = expr_prepare_plan(&context, tree, &part);
  if (r < 0) return failed(h, static_cast<ErrorCode>(-r));
  return from_part(h, part, context);
}

const TableRecord* table_named(DatabaseHandle& h, const char* name) {
  const Schema& schema = h.database.schema;
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    if (name_equal(schema.tables[i].name, name)) return &schema.tables[i];
  }
  return nullptr;
}

ExprNode* scan_of(const TableRecord& t) {
  ExprNode* scan = new_expr_node(NodeKind::scan);
  if (scan == nullptr) return nullptr;
  set_node_name(scan, t.name);
  scan->table = static_cast<int16_t>(t.id);
  return scan;
}

// The bits add up along the input chain: a reduce with a sort above it gives 1 | 2 = 3.
bool walk_shape(const ExprNode* n, uint32_t* flags) {
  for (; n != nullptr; n = n->input) {
    switch (n->kind) {
      case NodeKind::reduce:
      case NodeKind::semi_join:
      case NodeKind::attach:
      case NodeKind::pivot: *flags |= 1; break;
      case NodeKind::sort:
      case NodeKind::distinct: *flags |= 2; break;
      default: break;
    }
  }
  return true;
}

// The frame of every read open: the argument check, the read preparation,
// the read lock held over the open, and the registration of its cursor.
template <typename Open>
CursorOpened open_under_read_lock(DatabaseHandle& h, const void* argument, Open open) {
  if (argument == nullptr) return failed(h, ErrorCode::invalid_argument);
  const ErrorCode prepared = prepare_read(h);
  if (prepared != ErrorCode::none) return failed(h, prepared);
  read_lock(&h);
  // Returns inside the callable end only the callable, so the unlock below is reached after a
  // refusal too; a new return between the two lock calls would leave the lock held.
  CursorOpened out = open();
  read_unlock(&h);
  if (out.cursor != nullptr) cursor_register(h, out.cursor);
  return out;
}

// A scan of the named table, reshaped by shape where it was built, opened.
template <typename Shape>
CursorOpened open_table_scan(DatabaseHandle& h, const char* table, Shape shape) {
  const TableRecord* t = table_named(h, table);
  if (t == nullptr) return failed(h, ErrorCode::table_not_found);
  ExprNode* tree = scan_of(*t);
  // shape takes over the tree and may answer null for a failed allocation, which open_tree reports
  // as out_of_memory.
  if (tree != nullptr) tree = shape(tree);
  return open_tree(h, tree);
}

}  // namespace

CursorOpened cursor_open(DatabaseHandle& h, const char* text, int32_t length, bool see_txn) {
  h.message[0] = '\0';
  h.last_error = 0;
  clear_thread_last_error();
  if (text == nullptr) return failed(h, ErrorCode::invalid_argument);
  bool attempted = false;
  // Three outcomes: a cursor; null with attempted set, a listing that failed; null with attempted
  // clear, a text that goes on to the planner.
  ResultCursor* listing = listing_cursor_open(h, text, length, &attempted);
  if (listing != nullptr) {
    CursorOpened out;
    out.cursor = listing;
    return out;
  }
  if (attempted) {
    // last_error is positive, so a stored 11301 becomes -11301 here and 11301 again in out.code. A
    // failed listing that left no code is reported as an engine bug.
    const int32_t code = h.last_error != 0 ? -h.last_error
                                           : report_engine_bug(&h, "zeq.c_api_query.cursor_open", __LINE__);
    CursorOpened out;
    out.code = static_cast<ErrorCode>(-code);
    return out;
  }
  ExecContext context;
  exec_context_init(&context, h);
  if (!see_txn) context.overlay_hooks = nullptr;
  SchemaProvider provider = make_schema_provider(h);
  ResultRunPart part;
  const int32_t r = dsl_prepare_plan(&context, &provider, text, length, &part, handle_zone_minutes(h));
  if (r < 0) {
    const ErrorCode code = static_cast<ErrorCode>(-r);
    h.last_error = -r;
    store_statement_error(&h, text, length);
    // Set a second time so that the planner's code stands whatever the diagnosis step left in
    // last_error.
    h.last_error = -r;
    CursorOpened out;
    out.code = code;
    return out;
  }
  return from_part(h, part, context);
}

CursorOpened dsl_open_impl(DatabaseHandle& h, const char* text, int32_t length) {
  return open_under_read_lock(h, text, [&] { return cursor_open(h, text, length, false); });
}

CursorOpened table_cursor_open(DatabaseHandle& h, const char* table, int64_t limit, int64_t offset) {
  return open_under_read_lock(h, table, [&] {
    return open_table_scan(h, table, [&](ExprNode* tree) {
      // Without a limit the plain scan is returned and offset plays no part: limit 0 with offset
      // 50 starts at the first row.
      if (limit <= 0) return tree;
      ExprNode* take = new_expr_node(NodeKind::take);
      if (take == nullptr) {
        free_expr_tree(tree);
        return static_cast<ExprNode*>(nullptr);
      }
      take->input = tree;
      take->count = static_cast<uint64_t>(limit);
      take->skip = offset > 0 ? static_cast<uint64_t>(offset) : 0;
      return take;
    });
  });
}

CursorOpened table_range_cursor_open(DatabaseHandle& h, const char* table, int64_t first, int64_t count) {
  return open_under_read_lock(h, table, [&] {
    return open_table_scan(h, table, [&](ExprNode* tree) {
      const uint64_t start = first > 0 ? static_cast<uint64_t>(first) : 0;
      uint64_t n = count > 0 ? static_cast<uint64_t>(count) : 0;
      if (n != 0 && start + n < start) n = 0;
      // With the id-seek flag, skip and count on the scan hold an id range: first 5 and count 3
      // read ids 5 to 7. Negative arguments have become 0 by now, which means from the start or
      // without an end.
      tree->skip = start;
      tree->count = n;
      tree->flags |= kScanFlagIdSeek;
      return tree;
    });
  });
}

CursorOpened spool_cursor_open(DatabaseHandle& h, const char* text, int32_t length, int64_t cap) {
  return open_under_read_lock(h, text, [&] {
    // Parsing for the shape comes first so that a statement that is no read is refused before
    // cursor_open plans it.
    const ShapeFlags shape = statement_shape_flags(text, length);
    if (shape.code != ErrorCode::none) return failed(h, shape.code);
    CursorOpened out = cursor_open(h, text, length, false);
    if (out.cursor != nullptr && out.cursor->listing != 0) {
      // Closed by hand, since the frame registers only a cursor it gets back and failed returns
      // none.
      result_close_impl(out.cursor);
      return failed(h, ErrorCode::not_a_query);
    }
    if (out.cursor != nullptr) {
      const ErrorCode kept = cursor_make_spool(out.cursor, cap);
      if (kept != ErrorCode::none) return failed(h, kept);  // the cursor is closed
    }
    return out;
  });
}

ShapeFlags statement_shape_flags(const char* text, int32_t length) {
  ShapeFlags out;
  if (text == nullptr) {
    out.code = ErrorCode::invalid_argument;
    return out;
  }
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  Parser parser;
  parser_setup(&parser, text, n);
  parser_start(&parser);
  skip_newlines(&parser);
  Statement statement{};
  if (!parse_statement(&parser, &statement) || parser.error_set) {
    out.code = parser.error_code != ErrorCode::none ? parser.error_code : ErrorCode::internal_error;
  } else if (statement.kind != StatementKind::read || statement.pipeline == nullptr) {
    out.code = ErrorCode::not_a_query;
  } else {
    walk_shape(statement.pipeline, &out.flags);
  }
  // Reached after a failed parse as well, which may have built part of the statement.
  free_statement(&statement);
  return out;
}

}  // namespace zeq
