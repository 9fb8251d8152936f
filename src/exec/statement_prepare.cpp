/*
 * Makes a parsed statement ready to run: literals are settled against one clock reading, constant
 * values folded, names resolved, limits checked and computed columns bound, in that order. Folding
 * is shared by three functions: constant_at judges a tree, fold_node evaluates it, and fold_at
 * walks down to the largest constant parts. exec_context_init gathers from the handle what an
 * evaluation needs. The remaining functions inspect text or trees without running them: the
 * preview word and its row limit, the fill test, the limits of ddl texts and the check of a view's
 * body. The zone offset belongs to the thread and is set from the handle before literals are
 * settled.
 */
#include "exec/statement_prepare.h"

#include <cstring>

#include "core/ast_alloc.h"
#include "core/text_fold.h"
#include <cstdio>
#include "eval/eval.h"
#include "exec/dsl_schema_provider.h"
#include "exec/literal_settle.h"
#include "exec/computed_columns.h"
#include "exec/statement_errors.h"
#include "handle/handle_lock.h"
#include "handle/handle_settings.h"
#include "handle/write_batch.h"
#include "lang/parse/parser.h"
#include "lang/resolve/resolver.h"

namespace zeq {
namespace {

// Bounds the recursion of both walks. A tree deeper than this is not an error: it counts as not
// constant and its deep part stays unfolded.
constexpr uint32_t kMaxFoldDepth = 2000;

// Relies on the order of ValueKind: each kind up to blob can be kept in a literal, and those after
// it cannot.
bool storable_kind(ValueKind kind) { return static_cast<uint8_t>(kind) <= static_cast<uint8_t>(ValueKind::blob); }

// An absent operand counts as constant, so unary nodes need no special case and a null tree
// answers true. Kinds not listed are refused, which means that a new node kind is not folded until
// it is added here. One part that is not constant makes the whole node not constant.
bool constant_at(const ExprNode* node, uint32_t depth) {
  if (node == nullptr) return true;
  if (depth > kMaxFoldDepth) return false;
  switch (node->kind) {
    case NodeKind::literal: return node->left == nullptr && node->right == nullptr;
    case NodeKind::add:
    case NodeKind::subtract:
    case NodeKind::multiply:
    case NodeKind::divide:
    case NodeKind::concat:
    case NodeKind::cast:
    case NodeKind::logical_not:
    case NodeKind::either:
    case NodeKind::modulo:
    case NodeKind::call:
    case NodeKind::choose:
    case NodeKind::negate:  // a minus before any constant folds too
      break;
    default: return false;
  }
  // A node fed by a pipeline stage or a subquery depends on rows, whatever its kind.
  if (node->input != nullptr || node->subquery != nullptr) return false;
  if (!constant_at(node->left, depth + 1) || !constant_at(node->right, depth + 1) ||
      !constant_at(node->third, depth + 1)) {
    return false;
  }
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (!constant_at(node->args.items[i], depth + 1)) return false;
  }
  for (uint64_t i = 0; i < node->arms.count; ++i) {
    if (!constant_at(node->arms.items[i].result, depth + 1)) return false;
  }
  return node->show_items.count == 0 && node->agg_entries.count == 0 && node->group_keys.count == 0 &&
         node->sort_keys.count == 0 && node->attach_keys.count == 0 && node->two_source == nullptr;
}

// Evaluates a constant node on an empty row and makes it a literal of the
// value. False when memory for the value's bytes was refused.
bool fold_node(ExprNode* node, RowContext* context) {
  EvalRow row;
  row.context = context;
  const EvalResult r = eval_expr(node, &row);
  if (!r.status.ok()) {
    if (static_cast<uint32_t>(r.status.code) != thread_last_error().code) {
      (void)eval_error_message(r.status.code, node, &row);
    }
    return true;  // the failure surfaces when the statement runs
  }
  // A value of any other kind cannot be held by a literal, so the expression stays as it is and is
  // evaluated at run time.
  if (!storable_kind(r.value.kind)) return true;
  Value v = r.value;
  v.owned = 0;
  // The bytes may lie in the tree that is freed below, so the value must have its own copy before
  // that happens.
  if (value_has_bytes(v.kind) && !value_make_owned(&v)) return false;
  // The node's children, lists and value go with a shell holding them.
  ExprNode* shell = new_expr_node(NodeKind::literal);
  if (shell == nullptr) {
    free_values(1, &v);
    return false;
  }
  // The parent points at this node, so its address has to stay. Its contents move to the shell and
  // the node is zeroed, so that freeing the shell releases the old children once and leaves
  // nothing in the node pointing at them.
  std::memcpy(static_cast<void*>(shell), static_cast<const void*>(node), sizeof(ExprNode));
  std::memset(static_cast<void*>(node), 0, sizeof(ExprNode));
  free_expr_tree(shell);
  node->kind = NodeKind::literal;
  node->value = v;
  node->zone_given = 1;  // a folded datetime is settled already
  return true;
}

// Tries the whole tree first and goes down only when it is not constant. For a column times (60 *
// 24), the outer multiply is refused, the column has nothing to fold, and the right side becomes
// the literal 1440. False means that memory ran out; a tree left unfolded is still true.
bool fold_at(ExprNode* node, RowContext* context, uint32_t depth) {
  if (node == nullptr || depth > kMaxFoldDepth) return true;
  if (node->kind == NodeKind::literal) return true;
  if (constant_at(node, depth)) return fold_node(node, context);
  // Only value expressions are folded: a pipeline's stages are left alone.
  ExprNode* operands[3] = {node->left, node->right, node->third};
  for (ExprNode* child : operands) {
    if (!fold_at(child, context, depth + 1)) return false;
  }
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (!fold_at(node->args.items[i], context, depth + 1)) return false;
  }
  return true;
}

// The thread may still carry the offset of another handle's call, so it is set in both cases, to 0
// when there is no handle.
void set_zone(DatabaseHandle* handle) {
  if (handle != nullptr) {
    set_thread_minute_offset(*handle);
  } else {
    set_thread_session_offset(0);
  }
}

int32_t zone_of(const DatabaseHandle* handle) { return handle == nullptr ? 0 : handle_zone_minutes(*handle); }

// Accepts an empty text. Refuses NUL bytes, broken sequences, surrogates, values above 0x10FFFF
// and characters written with more bytes than they need.
bool utf8_shortest(const char* text, size_t length) {
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  while (i < length) {
    const unsigned char c = s[i];
    uint32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the following bytes are read, so a sequence cut off by the end of the text is
    // refused without reading past it.
    if (i + n > length) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The least value that needs n bytes, indexed by n. The bytes C0 AF decode to 0x2F, below
    // 0x80, and are refused; E2 82 AC decode to 0x20AC, at least 0x800, and pass.
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

// Depends on the file id alone, so a file gives the same seed in every run. Each step can be
// undone (xor, add, shift-xor, multiplying by an odd number), so two different ids never share a
// seed.
uint64_t statement_seed(uint64_t file_id) {
  uint64_t x = (file_id ^ 0x5a45516d736b0001ull) + 0x9E3779B97F4A7C15ull;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// The context borrows: nearly all its pointers lead into the handle, which must outlive it. The
// commit stamp, the table count and the settings are copied as they stand now, so a context built
// earlier does not follow later changes.
ExecContext* exec_context_init(ExecContext* context, DatabaseHandle& h) {
  *context = ExecContext{};
  Database& db = h.database;
  context->database = &db;
  context->catalog_holder = &db.catalog;
  context->schema = &db.schema;
  context->commit_stamp = db.header.commit_stamp;
  // The maps loaded so far; a run loads those of the tables it can reach
  // before it pins the cache.
  context->tables = db.rowmaps.rowmaps;
  context->table_ids = reinterpret_cast<int16_t*>(db.rowmaps.table_ids);
  context->table_count = static_cast<uint32_t>(rowmap_cache_count(db.rowmaps));
  if (h.write.txn.open != 0) {
    // The overlay lives in the handle because the context keeps only a pointer to it. It is hooked
    // in only while a transaction is open, so that reads can find the pages of the pending batch.
    h.write.overlay = PageSource{&h, &batch_page_lookup, &batch_table_pending};
    context->overlay_hooks = &h.write.overlay;
  }
  context->seed = statement_seed(db.header.file_id);
  context->work_budget = h.settings.query_budget;
  context->column_path = h.settings.column_path;
  context->index_manager = h.services.index_manager_installed != 0 ? &h.services.index_manager : nullptr;
  context->page_read_hook = static_cast<PageReadHook*>(h.services.stats_page_read_hook);
  context->predicate_hook = static_cast<PredicateHook*>(h.services.stats_predicate_hook);
  // Queries the engine runs for itself leave the hook unset and so are not reported to it.
  if (h.statements.internal_query_depth == 0)
    context->workload_hook = static_cast<WorkloadHook*>(h.services.stats_query_run_hook);
  // The address is passed and not the value, so that a running statement can see the word change.
  context->cancel_word = reinterpret_cast<const volatile uint64_t*>(&h.op.cancel_op);
  context->operation_id = op_current_or_new(h);
  return context;
}

bool is_constant_expr(const ExprNode* tree) { return constant_at(tree, 0); }

// Returns 0 or a negated code. The optional result starts as ok and takes the resolver's answer; a
// failure while binding changes it only for unsupported. The statement is altered in place and
// stays the caller's to free, also on failure.
int32_t prepare_resolved_statement(DatabaseHandle* handle, Statement* statement, ResolveResult* result) {
  if (result != nullptr) *result = resolve_ok();
  if (!handle_valid(handle) || statement == nullptr) {
    if (result != nullptr) result->code = ErrorCode::invalid_argument;
    return store_error(handle, ErrorCode::invalid_argument, "%s", "");
  }
  DatabaseHandle& h = *handle;
  set_zone(handle);
  const int32_t zone = zone_of(handle);
  // One reading of the clock serves the whole statement: every row of a
  // long insert sees the same today and now.
  TodayContext today;
  today_in_zone(&today, zone);
  // The pipeline's literals are settled but not folded here; the expressions of items and insert
  // rows get both.
  if (statement->pipeline != nullptr) normalize_ast_literals(statement->pipeline, &today);
  ExecContext context;
  exec_context_init(&context, h);
  for (uint16_t i = 0; i < statement->item_count; ++i) {
    set_zone(handle);
    normalize_ast_literals(statement->items[i].expression, &today);
    if (!fold_at(statement->items[i].expression, &context, 0)) {
      return store_error(handle, ErrorCode::out_of_memory, "%s", "");
    }
  }
  for (uint32_t r = 0; r < statement->row_count; ++r) {
    const InsertRow& row = statement->rows[r];
    for (uint16_t i = 0; i < row.count; ++i) {
      ExprNode* value = row.items[i].expression;
      normalize_ast_literals(value, &today);
      if (!fold_at(value, &context, 0)) return store_error(handle, ErrorCode::out_of_memory, "%s", "");
    }
  }

  SchemaProvider provider = make_schema_provider(h);
  ResolveResult resolved = resolve_statement(statement, &provider);
  // Limits are checked only on a statement that resolved, so a resolve error is the one reported
  // when both would apply.
  if (!resolve_failed(resolved)) resolved = check_statement_limits(statement);
  if (result != nullptr) *result = resolved;
  if (resolve_failed(resolved)) {
    // Only the code goes to the handle; the subject and message of the failure travel in result.
    h.last_error = static_cast<int32_t>(resolved.code);
    return -static_cast<int32_t>(resolved.code);
  }

  FormulaTextList bindings;
  Status bound = status_ok();
  if (statement->pipeline != nullptr) {
    // Passed by address because the expansion may put a new root in place of the old one.
    bound = expand_computed_columns(&statement->pipeline, h, &bindings, statement->kind == StatementKind::read);
  }
  const uint16_t table = statement->target_table > 0 ? static_cast<uint16_t>(statement->target_table) : 0;
  // The first failure ends the loop but does not return, so the bindings are freed below on every
  // path.
  for (uint16_t i = 0; bound.ok() && i < statement->item_count; ++i) {
    bound = bind_computed_columns(&statement->items[i].expression, h, table, &bindings);
  }
  free_computed_bindings(&bindings);
  if (!bound.ok()) {
    const ErrorCode code = bound.code;
    // A failed status without a code cannot be answered by negating it: the result would be 0,
    // which means success.
    if (code == ErrorCode::none) {
      return report_engine_bug(handle, "zeq.c_api_query.prepare_resolved_statement", __LINE__);
    }
    // The thread's message is taken only when it belongs to this code, so that an older error's
    // text is not shown for this one.
    const bool thread_text = thread_last_error().code == static_cast<uint32_t>(code);
    store_error(handle, code, "%s", thread_text ? thread_last_error().message : "");
    // The resolver had succeeded, so result still says ok; without this a caller that reads result
    // would miss the failure.
    if (code == ErrorCode::unsupported && result != nullptr) {
      result->code = ErrorCode::unsupported;
      result->subject = nullptr;
      result->detail = 0;
      result->message[0] = 0;
      if (thread_text) {
        std::strncpy(result->message, thread_last_error().message, kResolveMessageBytes - 1);
        // strncpy writes no NUL when the source fills the space, so the last byte is set by hand.
        result->message[kResolveMessageBytes - 1] = 0;
      }
    }
    return -static_cast<int32_t>(code);
  }
  return 0;
}

// Returns how many bytes to skip to reach the statement, or 0 when the word is not there. Two
// blanks, Preview in any case and one more blank give 2 + 7 + 1 = 10. The word must end at a blank
// or the end of the text, so previews gives 0.
uint32_t preview_prefix_length(const char* text) {
  if (text == nullptr) return 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  uint32_t i = 0;
  while (blank(text[i])) ++i;
  static const char kWord[] = "preview";
  for (uint32_t k = 0; k < 7; ++k) {
    const char c = text[i + k];
    // The test for NUL ends the comparison on a short text before anything past its end is read.
    if (c == 0 || ascii_lower(c) != kWord[k]) return 0;
  }
  i += 7;
  if (text[i] != 0 && !blank(text[i])) return 0;
  while (blank(text[i])) ++i;
  return i;
}

// Limits a preview to kPreviewTakeRows rows. False leaves the pipeline as it was: there is none,
// it already has a take at some stage, or memory was refused.
bool preview_auto_take(ExprNode** pipeline) {
  if (pipeline == nullptr || *pipeline == nullptr) return false;
  // The root is the last stage, so the first reduce met is the last one.
  ExprNode* last_reduce = nullptr;
  for (ExprNode* stage = *pipeline; stage != nullptr; stage = stage->input) {
    if (stage->kind == NodeKind::take) return false;
    if (stage->kind == NodeKind::reduce && last_reduce == nullptr) last_reduce = stage;
  }
  ExprNode* take = new_expr_node(NodeKind::take);
  if (take == nullptr) return false;
  take->count = kPreviewTakeRows;
  // The limit goes in front of the last reduce, so it cuts the rows that are reduced and not the
  // groups that come out: source, reduce, sort becomes source, take, reduce, sort. Without a
  // reduce the take becomes the new root, the last stage.
  if (last_reduce != nullptr) {
    take->input = last_reduce->input;
    last_reduce->input = take;
  } else {
    take->input = *pipeline;
    *pipeline = take;
  }
  return true;
}

// Answers by parsing, without resolving or running anything. A negative length means that the text
// ends at its NUL. Text that does not parse answers false, and a dry fill answers true like any
// other.
bool dsl_text_is_table_fill(const char* text, int32_t length) {
  if (text == nullptr) return false;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  if (n == 0) return false;
  Parser parser;
  parser_init(&parser, text, n);
  skip_newlines(&parser);
  if (parser.current.kind == LexTokenKind::end || parser.current.kind == LexTokenKind::separator) return false;
  Statement statement{};
  const bool parsed = parse_statement(&parser, &statement);
  bool answer = parsed && !parser.error_set && statement.kind == StatementKind::ddl &&
                statement.ddl.op == static_cast<uint8_t>(DdlOp::table_fill);
  if (answer && !check_statement_line_end(&parser, &statement)) answer = false;
  // Also needed after a failed parse, which may have left parts already built in the statement.
  free_statement(&statement);
  return answer;
}

// All limits count bytes, not characters. The first setting, when it is text, may have 128 bytes,
// but for routine_create it must have 1 to 32.
bool check_ddl_texts(const DdlPayload& payload) {
  const Value& first = payload.settings[0];
  if (payload.has_settings[0] != 0 && first.kind == ValueKind::text) {
    const size_t n = static_cast<size_t>(first.payload);
    const size_t most = payload.op == static_cast<uint8_t>(DdlOp::routine_create) ? 32 : 128;
    if (payload.op == static_cast<uint8_t>(DdlOp::routine_create) && n == 0) return false;
    if (n > most || !utf8_shortest(value_bytes(first), n)) return false;
  }
  if (payload.has_note != 0) {
    // Bounded by the size of the field, so a note that fills it without a NUL is still measured
    // within it.
    const size_t n = strnlen(payload.note, sizeof payload.note);
    if (n > 1024 || !utf8_shortest(payload.note, n)) return false;
  }
  if (payload.body.text != nullptr) {
    // A body that is present must have 1 to 8190 bytes; one that is absent passes.
    if (payload.body.length == 0 || payload.body.length > 8190) return false;
    if (!utf8_shortest(payload.body.text, payload.body.length)) return false;
  }
  return true;
}

// Parses and resolves the body but never runs it; returns 0 or a negated code, which is also put
// on the handle. Both output texts are emptied first, so they can be read after any failure.
// base_table is filled before resolving and may therefore hold a name even when the body is
// refused.
int32_t check_view_body(DatabaseHandle* handle, const char* body, size_t length, char* base_table, size_t base_capacity,
                        char* message, size_t message_capacity) {
  if (message != nullptr && message_capacity > 0) message[0] = 0;
  if (base_table != nullptr && base_capacity > 0) base_table[0] = 0;
  if (!handle_valid(handle) || body == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  Parser parser;
  parser_init(&parser, body, length);
  Statement statement{};
  // The one way out for failures once the statement exists, so that it is freed each time. A null
  // text keeps the message that was formatted before the call.
  auto fail = [&](ErrorCode code, const char* text) {
    if (message != nullptr && message_capacity > 0 && text != nullptr) {
      std::snprintf(message, message_capacity, "%s", text);
    }
    free_statement(&statement);
    h.last_error = static_cast<int32_t>(code);
    return -static_cast<int32_t>(code);
  };
  skip_newlines(&parser);
  if (!parse_statement(&parser, &statement) || parser.error_set) {
    format_parse_error(message, message_capacity, "view/create: the body does not parse", &parser, body, length);
    return fail(parser.error_code != ErrorCode::none ? parser.error_code : ErrorCode::internal_error, nullptr);
  }
  if (statement.kind != StatementKind::read || statement.pipeline == nullptr) {
    return fail(ErrorCode::view_body_invalid,
                "view/create: a view's body is one read — change, delete, insert and into change data and are run "
                "on their own, not stored in a view");
  }
  skip_newlines(&parser);
  // Newlines after the body were skipped, so any token left over starts something more than the
  // one statement.
  if (parser.current.kind != LexTokenKind::end) {
    return fail(ErrorCode::view_body_invalid, "view/create: a view's body is one statement");
  }
  // The root is the last stage; following input to its end reaches the source, whose name is the
  // base table.
  const ExprNode* source = statement.pipeline;
  while (source->input != nullptr) source = source->input;
  if (base_table != nullptr && base_capacity > 0) {
    // Longer names are cut to leave room for the NUL: a capacity of 8 keeps 7 bytes.
    const size_t n = source->name_length < base_capacity - 1 ? source->name_length : base_capacity - 1;
    std::memcpy(base_table, source->name, n);
    base_table[n] = 0;
  }
  set_thread_minute_offset(h);
  TodayContext today;
  today_in_zone(&today, handle_zone_minutes(h));
  normalize_ast_literals(statement.pipeline, &today);
  SchemaProvider provider = make_schema_provider(h);
  ResolveResult resolved = resolve_and_check(&statement, &provider);
  if (resolve_failed(resolved)) {
    // The message is formatted before fail frees the statement, because the subject in the result
    // may point into it.
    format_resolve_error(message, message_capacity, "view/create: the body does not resolve", resolved);
    return fail(resolved.code, nullptr);
  }
  free_statement(&statement);
  return 0;
}

}  // namespace zeq
