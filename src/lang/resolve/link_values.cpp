// Link values of insert and change: which values name target rows, and which
// read from the row being written.
#include "lang/resolve/link_values.h"

#include <cstring>

#include "lang/resolve/internal.h"

namespace zeq {

namespace {

constexpr size_t kNameCopyBytes = 130;

void copy_name(char* buffer, const char* name, const char* fallback) {
  const char* text = name && name[0] ? name : fallback;
  const size_t n = strnlen(text, kNameCopyBytes - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// An empty list and none unlink; everything else designates rows.
bool names_rows(const ExprNode* value) {
  if (!value) return false;
  if (value->kind == NodeKind::in) return value->left || value->subquery || value->values.count > 0;
  if (value->kind != NodeKind::literal) return true;
  return value->value.kind != ValueKind::none;
}

}  // namespace

ResolveResult check_link_value_target(const ExprNode* value, uint16_t table, uint16_t column, const SchemaProvider* p) {
  if (!p || pv_column_class(p, table, column) != ColumnClass::link) return resolve_ok();
  uint16_t target = 0;
  if (!pv_column_link_target(p, table, column, &target)) return resolve_ok();
  if (!names_rows(value)) return resolve_ok();
  uint16_t id_column = 0;
  if (pv_column_index(p, target, "id", 2, &id_column)) return resolve_ok();
  // The provider's texts live until its next name call: copy each one first.
  char target_name[kNameCopyBytes];
  char table_name[kNameCopyBytes];
  char column_name[kNameCopyBytes];
  copy_name(target_name, pv_table_name(p, target), "the target");
  copy_name(table_name, pv_table_name(p, table), "t");
  const char* stored_name = pv_column_name(p, table, column);
  const bool named = stored_name && stored_name[0];
  copy_name(column_name, stored_name, "x_link");
  // Without a stored name the subject is left for the caller to name.
  ResolveResult r = rr_fail(ErrorCode::link_target_missing, named ? keep_subject_name(column_name) : nullptr, table);
  rr_message(&r,
             "%s has no id column: a link value names a row of it by its id - link by a key instead: "
             "table/fill %s.%s [by: <key> = <%s's key>]",
             target_name, table_name, column_name, target_name);
  return r;
}

bool expr_reads_row(const ExprNode* tree) {
  // Loops down the right operand; the rest recurses over a tree the parser bounds.
  for (const ExprNode* n = tree; n; n = n->right) {
    if (n->kind == NodeKind::column_index || n->kind == NodeKind::column_name || n->kind == NodeKind::item_ref) {
      return true;
    }
    if (expr_reads_row(n->left) || expr_reads_row(n->third)) return true;
    for (uint64_t i = 0; i < n->args.count; ++i) {
      if (expr_reads_row(n->args.items[i])) return true;
    }
    for (uint64_t i = 0; i < n->arms.count; ++i) {
      if (expr_reads_row(n->arms.items[i].result)) return true;
    }
  }
  return false;
}

}  // namespace zeq
