// Views read with `from`: the body a provider hands out is parsed as one read
// statement and its pipeline spliced over the scan that named the view. The
// provider's count of handed-out bodies ends cycles (a view that reads
// itself) with 12802; the nesting guard ends them for a provider without one.
//
// A parsed tree borrows its text (string literals without escapes), while a
// view's body belongs to the provider and may go away once resolution ends.
// Every borrowed text and blob of the spliced tree is therefore copied into
// a block of its own, so that the statement owns all it points to.
#include <cstring>

#include "core/ast_alloc.h"
#include "lang/parse/parser.h"
#include "lang/parse/parser_state.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/parse/statement.h"

namespace zeq {

namespace {

bool own_value(Value* v) {
  if (!value_has_bytes(v->kind) || v->owned || v->data == 0) return true;
  const uint64_t length = v->payload;
  void* block = ast_alloc(length == 0 ? 1 : length);
  if (!block) return false;
  if (length > 0) std::memcpy(block, value_bytes(*v), length);
  value_set_bytes(*v, block);
  v->owned = 1;
  return true;
}

bool own_tree_values(ExprNode* node);

bool own_node_values(ExprNode* n) {
  if (!own_value(&n->value)) return false;
  for (uint64_t i = 0; i < n->values.count; ++i) {
    if (!own_value(&n->values.items[i])) return false;
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    if (!own_value(&n->arms.items[i].pattern) || !own_tree_values(n->arms.items[i].result)) return false;
  }
  for (uint64_t i = 0; i < n->pivot_columns.count; ++i) {
    if (!own_value(&n->pivot_columns.items[i].key)) return false;
  }
  if (!own_tree_values(n->left) || !own_tree_values(n->right) || !own_tree_values(n->third) ||
      !own_tree_values(n->subquery)) {
    return false;
  }
  for (uint64_t i = 0; i < n->args.count; ++i) {
    if (!own_tree_values(n->args.items[i])) return false;
  }
  for (uint64_t i = 0; i < n->group_keys.count; ++i) {
    if (!own_tree_values(n->group_keys.items[i])) return false;
  }
  for (uint64_t i = 0; i < n->show_items.count; ++i) {
    if (!own_tree_values(n->show_items.items[i].expression)) return false;
  }
  for (uint64_t i = 0; i < n->sort_keys.count; ++i) {
    if (!own_tree_values(n->sort_keys.items[i].key)) return false;
  }
  for (uint64_t i = 0; i < n->agg_entries.count; ++i) {
    AggEntry& e = n->agg_entries.items[i];
    if (!own_tree_values(e.argument)) return false;
    for (uint64_t k = 0; k < e.parts.count; ++k) {
      if (!own_tree_values(e.parts.items[k].operand)) return false;
    }
  }
  for (uint64_t i = 0; i < n->attach_keys.count; ++i) {
    if (!own_tree_values(n->attach_keys.items[i].left) || !own_tree_values(n->attach_keys.items[i].right)) {
      return false;
    }
  }
  if (TwoSourceSpec* spec = n->two_source) {
    if (!own_tree_values(spec->left) || !own_tree_values(spec->right)) return false;
    for (uint16_t i = 0; i < spec->precision_count && i < 64; ++i) {
      if (!own_tree_values(spec->precision_values[i])) return false;
    }
  }
  return true;
}

// Stages are followed in a loop; a freshly parsed tree nests at most as deep
// as the parser allows.
bool own_tree_values(ExprNode* node) {
  for (ExprNode* n = node; n; n = n->input) {
    if (!own_node_values(n)) return false;
  }
  return true;
}

// The body as one read statement with a pipeline, or null.
ExprNode* parse_view_body(const char* body, size_t length, bool* out_of_memory) {
  *out_of_memory = false;
  Parser parser{};
  parser_init(&parser, body, length);
  skip_newlines(&parser);
  if (parser.error_set || parser.current.kind == LexTokenKind::end || parser.current.kind == LexTokenKind::separator) {
    return nullptr;
  }
  Statement statement{};
  bool ok = parse_statement(&parser, &statement) && check_statement_line_end(&parser, &statement);
  if (ok) {
    skip_newlines(&parser);
    ok = !parser.error_set && parser.current.kind == LexTokenKind::end && statement.kind == StatementKind::read &&
         statement.pipeline != nullptr;
  }
  if (parser.error_set && parser.error_code == ErrorCode::out_of_memory) *out_of_memory = true;
  ExprNode* pipeline = nullptr;
  if (ok) {
    pipeline = statement.pipeline;
    statement.pipeline = nullptr;
  }
  free_statement(&statement);
  return pipeline;
}

}  // namespace

ResolveResult expand_view(ExprNode* scan, const SchemaProvider* p) {
  if (!pv_has_view_bodies(p)) return rr_fail(ErrorCode::table_not_found, scan->name);
  const char* body = nullptr;
  size_t body_length = 0;
  int32_t answer = pv_view_body(p, scan->name, scan->name_length, &body, &body_length);
  if (answer == 0) return rr_fail(ErrorCode::table_not_found, scan->name);
  if (answer < 0) return rr_fail(ErrorCode::view_expansion_limit, scan->name);
  if (!body || body_length == 0) return rr_fail(ErrorCode::view_body_invalid, scan->name);
  bool out_of_memory = false;
  ExprNode* view = parse_view_body(body, body_length, &out_of_memory);
  if (!view) {
    return out_of_memory ? rr_out_of_memory() : rr_fail(ErrorCode::view_body_invalid, scan->name);
  }
  if (!own_tree_values(view)) {
    free_expr_tree(view);
    return rr_out_of_memory();
  }
  if (p->prepare_view_tree) p->prepare_view_tree(p->host, view);
  // The view's last stage takes the scan's place, so that every stage that read
  // the scan now reads the view; the old scan record is freed in its stead.
  ExprNode old = *scan;
  *scan = *view;
  *view = old;
  free_expr_tree(view);
  return resolve_ok();
}

}  // namespace zeq
