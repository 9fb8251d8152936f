/*
 * Turns the first word of a statement into a call to the parser of its family, and releases the
 * finished record. parse_statement clears the record and dispatches; `from` and `diff` queries are
 * completed here by finish_query, the other families by their own parsers. After a success the
 * caller runs check_statement_line_end before it goes on to the next statement. The free functions
 * work from the record down to its rows, items and trees. The two op tables give a schema
 * operation its name and class by number.
 */
#include "lang/parse/statement.h"

#include <cstring>
#include <iterator>

#include "core/ast_alloc.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Indexed by op number, so the order must not change. A name can occur twice: ops 21 and 22 are
// both `database/zone`, but the first has class read and the second schema. Op 7 has no name.
const char* const kDdlOpNames[kDdlOpCount] = {
    "table/create",       "table/extend",   "table/remove",  "table/rename",   "table/rename",  "table/drop",
    "table/drop-cascade", nullptr,          "table/list",    "table/info",     "table/all",     "table/system",
    "view/create",        "view/drop",      "view/rename",   "view/list",      "view/info",     "table/fill",
    "index/create",       "index/drop",     "table/copy",    "database/zone",  "database/zone", "watch/create",
    "watch/drop",         "watch/list",     "report/create", "report/drop",    "report/rename", "report/list",
    "report/info",        "routine/create", "routine/drop",  "routine/rename", "routine/list",  "routine/info",
};

// Ops 8 to 35; ops 0 to 7 change the schema.
const char* const kDdlOpClasses[kDdlOpCount - 8] = {
    "read",   "read",   "read",   "read", "schema", "schema", "schema", "read", "read", "rows",
    "schema", "schema", "schema", "read", "schema", "rows",   "rows",   "read", "rows", "rows",
    "rows",   "read",   "read",   "rows", "rows",   "rows",   "read",   "read",
};

const char kNothingToRun[] = "nothing to run: the text holds no statement, only comments or blank lines";

// Writes to the statement only after the source and its verbs have both parsed, so a failed query
// leaves the pipeline null.
bool finish_query(Parser* p, Statement* st, bool diff) {
  HeightMark mark = height_begin(p);
  ExprNode* source = nullptr;
  if (diff) {
    source = parse_diff_source(p);
  } else {
    parser_advance(p);
    source = parse_table_source(p);
  }
  // Ended before the null test, so the mark is closed on failure too. The height goes to
  // parse_verbs, which builds on top of this source.
  uint32_t height = height_end(p, mark);
  if (!source) return false;
  ExprNode* pipeline = parse_verbs(p, source, height);
  if (!pipeline) return false;
  st->kind = StatementKind::read;
  st->pipeline = pipeline;
  return true;
}

}  // namespace

// Null for a number past the table and also for op 7, so a caller has to expect null even for an
// op in range.
const char* ddl_op_name(uint8_t op) { return op < kDdlOpCount ? kDdlOpNames[op] : nullptr; }

const char* ddl_op_class(uint8_t op) {
  if (op >= kDdlOpCount) return nullptr;
  // The class table starts at op 8, hence the shift: op 17, `table/fill`, reads entry 9, "rows".
  return op < 8 ? "schema" : kDdlOpClasses[op - 8];
}

const char* insert_mode_name(uint8_t mode) {
  switch (mode) {
    case 0: return "insert";
    case 1: return "insert/upsert";
    case 2: return "insert/ignore-duplicates";
    default: return nullptr;
  }
}

bool parse_statement(Parser* p, Statement* st) {
  // Null pointers and zero counts let free_statement run after a failure at any point. Nothing the
  // record held before is released, so a used record must be freed first.
  std::memset(static_cast<void*>(st), 0, sizeof(Statement));
  p->depth = 0;
  p->peak = 0;
  skip_newlines(p);
  // A reference and not a copy: it follows p->current, so the tests below hold only as long as no
  // token has been consumed.
  const LexToken& t = p->current;
  if (t.kind == LexTokenKind::end) {
    parser_fail_message(p, ErrorCode::malformed_input, kNothingToRun);
    return false;
  }
  // No error is stored here, so the caller must tell a separator from a real failure by looking at
  // the parser's error.
  if (t.kind == LexTokenKind::separator) return false;
  if (t.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  if (parser_word_is(p, "insert")) return parse_insert_statement(p, st);
  // `import`, like `macro` below, is recognised only to be refused with an error code of its own
  // instead of malformed_input.
  if (token_word_is_quiet(t, "import", false)) {
    parser_fail(p, ErrorCode::import_not_zeq);
    return false;
  }
  if (parser_word_is(p, "table")) return parse_table_statement(p, st);
  if (parser_word_is(p, "view")) return parse_body_statement(p, st, DdlOp::view_create);
  if (parser_word_is(p, "report")) return parse_body_statement(p, st, DdlOp::report_create);
  if (parser_word_is(p, "routine")) return parse_body_statement(p, st, DdlOp::routine_create);
  if (parser_word_is(p, "watch")) return parse_watch_statement(p, st);
  if (parser_word_is(p, "index")) return parse_index_statement(p, st);
  if (parser_word_is(p, "database")) return parse_database_statement(p, st);
  if (token_word_is_quiet(t, "macro", false)) {
    parser_fail(p, ErrorCode::unsupported);
    return false;
  }
  if (parser_word_is(p, "delete")) return parse_delete_statement(p, st);
  if (parser_word_is(p, "change")) return parse_change_statement(p, st);
  if (parser_word_is(p, "into")) return parse_into_statement(p, st);
  if (parser_word_is(p, "diff")) return finish_query(p, st, true);
  if (parser_word_is(p, "from")) return finish_query(p, st, false);
  parser_fail(p, ErrorCode::malformed_input);
  return false;
}

bool check_statement_line_end(Parser* p, const Statement* st) {
  LexTokenKind k = p->current.kind;
  if (k == LexTokenKind::end || k == LexTokenKind::newline || k == LexTokenKind::separator) return true;
  // With more_rows set the current token belongs to the same insert, so it may stand on the same
  // line.
  if (st && st->kind == StatementKind::insert && st->more_rows) return true;
  if (p->current.start_line != p->previous_end_line) return true;
  parser_fail(p, ErrorCode::statement_same_line);
  return false;
}

// The list must hold the same words that parse_statement tests, including `import` and `macro`,
// which it refuses. A word still under the cursor does not count.
bool is_statement_start_word(const LexToken& t) {
  static const char* const kWords[] = {"from",  "diff",  "insert",   "table",  "view",   "report", "routine", "watch",
                                       "index", "macro", "database", "delete", "change", "into",   "import"};
  if (t.kind != LexTokenKind::word || token_is_cursor_word(t)) return false;
  return token_in_list(t, kWords, std::size(kWords));
}

void free_statement_items(StatementItem* items, uint32_t count) {
  if (!items) return;
  // The trees go first, because they are reached through the array that is freed after them.
  for (uint32_t i = 0; i < count; ++i) free_expr_tree(items[i].expression);
  ast_free(items);
}

void free_insert_rows(InsertRow* rows, uint32_t count) {
  if (!rows) return;
  for (uint32_t i = 0; i < count; ++i) free_statement_items(rows[i].items, rows[i].count);
  ast_free(rows);
}

// Pointers and counts are reset as they are released, so a second call finds no trees, items or
// rows left. The DDL payload is touched only when the kind says there is one.
void free_statement(Statement* st) {
  if (!st) return;
  free_expr_tree(st->pipeline);
  st->pipeline = nullptr;
  free_statement_items(st->items, st->item_count);
  st->items = nullptr;
  st->item_count = 0;
  free_insert_rows(st->rows, st->row_count);
  st->rows = nullptr;
  st->row_count = 0;
  st->more_rows = false;
  if (st->kind == StatementKind::ddl) free_ddl_payload(&st->ddl);
}

void free_ddl_payload(DdlSpec* d) {
  if (!d) return;
  // The op decides whether the three settings are released, so it must be set even in a
  // half-parsed record.
  if (d->op == static_cast<uint8_t>(DdlOp::report_create) || d->op == static_cast<uint8_t>(DdlOp::routine_create)) {
    free_values(3, d->settings);
  }
  ast_free(d->columns);
  d->columns = nullptr;
  d->column_def_count = 0;
  ast_free(d->removed);
  d->removed = nullptr;
  d->removed_count = 0;
}

}  // namespace zeq
