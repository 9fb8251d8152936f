// The set words of change and insert: each is bound to a column of the table
// it writes and its value typed, under the language's rules for writing: the
// id column is never changed, a link column takes ids written out, a bare
// list is only a link column's value, and upsert rows carry a conflict key.
#include <cstring>

#include "lang/resolve/link_values.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

constexpr const char kBareListSubject[] = "a list [1 2] is the value of a link column: the ids of its targets";

// The scan stops at the array's size, so a name that fills the whole buffer without a terminator
// is still measured within bounds.
size_t item_name_length(const StatementItem& item) { return strnlen(item.name, sizeof(item.name)); }
size_t sub_name_length(const StatementItem& item) { return strnlen(item.sub_name, sizeof(item.sub_name)); }

bool is_id_name(const StatementItem& item) { return ascii_fold_equal(item.name, item_name_length(item), "id", 2); }

// The parser's `column: [1 2]`: an in-list with neither operand nor sub-query.
bool is_bare_id_list(const ExprNode* e) { return e && e->kind == NodeKind::in && !e->left && !e->subquery; }

// A missing expression and a literal none both count as no content, so in row_has_key an item such
// as id: none does not supply a key.
bool has_content(const ExprNode* e) { return e && !(e->kind == NodeKind::literal && e->value.kind == ValueKind::none); }

bool lookup_column(const SchemaProvider* p, uint16_t table, const StatementItem& item, uint16_t* column) {
  return pv_column_index(p, table, item.name, item_name_length(item), column);
}

// Without a provider or its column_class slot the column cannot be shown to be a link, so the list
// is refused rather than let through.
ResolveResult bare_list_check(const SchemaProvider* p, uint16_t table, uint16_t column) {
  if (!p || !p->column_class || pv_column_class(p, table, column) != ColumnClass::link) {
    return rr_fail(ErrorCode::type_conflict, kBareListSubject, table);
  }
  return resolve_ok();
}

// Walks the expression with expr_reads_row and refuses a link column's value as soon as a column
// or item reference turns up in it; a value such as 5 passes, one that adds 1 to a column does
// not.
ResolveResult link_read_check(const SchemaProvider* p, uint16_t table, uint16_t column, const StatementItem& item) {
  if (pv_column_class(p, table, column) != ColumnClass::link || !expr_reads_row(item.expression)) {
    return resolve_ok();
  }
  ResolveResult r = rr_fail(ErrorCode::type_mismatch, item.name, table);
  rr_message(&r,
             "link column \"%s\" takes an id written out (or none), not a value read from a row: "
             "link by a key with table/fill",
             item.name);
  return r;
}

ResolveResult link_target_check(const SchemaProvider* p, uint16_t table, uint16_t column, const StatementItem& item) {
  ResolveResult r = check_link_value_target(item.expression, table, column, p);
  // check_link_value_target leaves the subject empty when the provider has no stored name for the
  // column; the name written in the statement then stands in, so the error still points at
  // something.
  if (resolve_failed(r) && (!r.subject || !r.subject[0])) r.subject = item.name;
  return r;
}

// The value of one set word of a single table, written to `column` of `table`.
ResolveResult check_item_value(StatementItem* item, uint16_t table, uint16_t column, const ResolveScope& scope,
                               const SchemaProvider* p, bool link_test_after_typing) {
  // The target check comes first and covers bare lists too. It accepts a null expression, as does
  // is_bare_id_list by answering false, so the null test below must stay ahead of type_expr.
  ResolveResult r = link_target_check(p, table, column, *item);
  if (resolve_failed(r)) return r;
  // A bare list is settled here by the column's class alone and does not reach type_expr.
  if (is_bare_id_list(item->expression)) return bare_list_check(p, table, column);
  if (!item->expression) return rr_fail(ErrorCode::invalid_argument, item->name, table);
  r = type_expr(item->expression, scope, p);
  if (resolve_failed(r)) return r;
  if (link_test_after_typing) return link_read_check(p, table, column, *item);
  return resolve_ok();
}

// Whether one insert row names its conflict key: the id, a unique column, or
// every column of the table's unique group.
bool row_has_key(const InsertRow& row, bool has_id, uint16_t id_column, uint32_t group_size, const SchemaProvider* p,
                 uint16_t table) {
  uint32_t in_group = 0;
  for (uint16_t i = 0; i < row.count && row.items; ++i) {
    const StatementItem& item = row.items[i];
    if (item.column < 0 || !has_content(item.expression)) continue;
    const uint16_t column = static_cast<uint16_t>(item.column);
    // The provider slots are called directly, without a pv_ helper; check_conflict_keys has
    // already returned if the provider or either slot is null. has_id must be tested as well,
    // because id_column stays 0 when the table has no id and would otherwise match column 0.
    if ((has_id && column == id_column) || p->column_is_unique(p->user, table, column)) return true;
    if (p->column_in_unique_group(p->user, table, column)) ++in_group;
  }
  // Without the test for a size above 0, a table with no unique group would compare 0 with 0 and
  // every row would pass as keyed.
  return group_size > 0 && in_group == group_size;
}

ResolveResult check_conflict_keys(const Statement* st, uint16_t table, const SchemaProvider* p) {
  const auto mode = static_cast<InsertMode>(st->insert_mode);
  if (mode != InsertMode::upsert && mode != InsertMode::ignore_duplicates) return resolve_ok();
  // A provider that cannot tell which columns are unique gives nothing to judge by, so the
  // statement passes without this check.
  if (!p || !p->column_is_unique || !p->column_in_unique_group) return resolve_ok();
  uint16_t id_column = 0;
  const bool has_id = pv_column_index(p, table, "id", 2, &id_column);
  uint32_t group_size = 0;
  const uint16_t columns = pv_column_count(p, table);
  // The group's size belongs to the table, so it is counted once here and reused for every row.
  for (uint16_t c = 0; c < columns; ++c) {
    if (p->column_in_unique_group(p->user, table, c)) ++group_size;
  }
  for (uint32_t r = 0; r < st->row_count; ++r) {
    if (!row_has_key(st->rows[r], has_id, id_column, group_size, p, table)) {
      return rr_fail(ErrorCode::missing_unique_key, st->target_name, table);
    }
  }
  return resolve_ok();
}

}  // namespace

// Binds the items in order and stops at the first failure; items before the failing one keep the
// column already written to them.
ResolveResult resolve_change_items(Statement* st, uint16_t table, const SchemaProvider* p) {
  if (!st) return rr_fail(ErrorCode::invalid_argument);
  if (st->item_count == 0 || !st->items) return resolve_ok();
  if (!p) return rr_fail(ErrorCode::column_not_found, st->items[0].name, table);
  ResolveScope scope{};
  scope_set_single_table(&scope, table);
  for (uint16_t i = 0; i < st->item_count; ++i) {
    StatementItem* item = &st->items[i];
    uint16_t column = 0;
    // The lookup precedes the id test, so setting id on a table that has no such column reports
    // column_not_found, not id_change.
    if (!lookup_column(p, table, *item, &column)) return rr_fail(ErrorCode::column_not_found, item->name, table);
    if (is_id_name(*item)) return rr_fail(ErrorCode::id_change, item->name, table);
    item->column = static_cast<int16_t>(column);
    ResolveResult r = check_item_value(item, table, column, scope, p, true);
    if (resolve_failed(r)) return r;
  }
  return resolve_ok();
}

// Variant for a scope that may hold several tables: an item can name its table in sub_name or have
// it found by its column, and all items must land on the same table. target_table is -1 when
// nothing is set, and is left as it was on failure.
ResolveResult resolve_change_items_after_attach(Statement* st, const ResolveScope& scope, const SchemaProvider* p) {
  if (!st) return rr_fail(ErrorCode::invalid_argument);
  if (st->item_count == 0 || !st->items) {
    st->target_table = -1;
    return resolve_ok();
  }
  bool written = false;
  uint16_t written_table = 0;
  for (uint16_t i = 0; i < st->item_count; ++i) {
    StatementItem* item = &st->items[i];
    uint16_t table = 0;
    uint16_t column = 0;
    if (sub_name_length(*item) > 0) {
      // A table that exists but is not in the scope gets the same error as an unknown one.
      if (!pv_table_id(p, item->sub_name, sub_name_length(*item), &table) || !scope_has_table(scope, table)) {
        return rr_fail(ErrorCode::table_not_found, item->sub_name);
      }
      if (!lookup_column(p, table, *item, &column)) return rr_fail(ErrorCode::column_not_found, item->name, table);
    } else {
      bool found = false;
      for (uint8_t t = 0; t < scope.table_count && t < kMaxScopeTables; ++t) {
        uint16_t c = 0;
        if (!lookup_column(p, scope.tables[t], *item, &c)) continue;
        // Only a match in a different table is ambiguous; the same table listed twice in the scope
        // finds the same column again and is accepted.
        if (found && scope.tables[t] != table) return rr_fail(ErrorCode::ambiguous_column, item->name);
        if (!found) {
          found = true;
          table = scope.tables[t];
          column = c;
        }
      }
      if (!found) return rr_fail(ErrorCode::column_not_found, item->name, scope.table_id);
    }
    // The first item fixes the table. If it lands on table 3 and the next on table 5, the second
    // is refused with 5 as the detail, before its id test or typing.
    if (written && table != written_table) return rr_fail(ErrorCode::change_two_tables, item->name, table);
    written = true;
    written_table = table;
    if (is_id_name(*item)) return rr_fail(ErrorCode::id_change, item->name, table);
    item->column = static_cast<int16_t>(column);
    if (!item->expression) return rr_fail(ErrorCode::invalid_argument, item->name, table);
    // The value is typed against the whole scope, not just the table being written.
    ResolveResult r = type_expr(item->expression, scope, p);
    if (resolve_failed(r)) return r;
    r = link_read_check(p, table, column, *item);
    if (resolve_failed(r)) return r;
  }
  st->target_table = static_cast<int16_t>(written_table);
  return resolve_ok();
}

ResolveResult resolve_insert_rows(Statement* st, const SchemaProvider* p) {
  if (!st) return rr_fail(ErrorCode::invalid_argument);
  const size_t length = strnlen(st->target_name, sizeof(st->target_name));
  uint16_t table = 0;
  if (!pv_table_id(p, st->target_name, length, &table)) return rr_fail(ErrorCode::table_not_found, st->target_name);
  st->target_table = static_cast<int16_t>(table);
  // An inserted value reads no row: it is typed with no table in scope.
  const ResolveScope empty{};
  // Rows of one statement mostly name the same columns in the same order:
  // the previous row's item at the same place answers a name it spells
  // byte for byte, and a column that is no link needs no target check.
  constexpr uint16_t kRemembered = 64;
  // Indexed by position in the row and pointing into the statement's own rows. A shorter row
  // leaves later places untouched: after rows of 3 and 2 items, the third item of row three is
  // compared with that of row one. Items from the 65th on take the full lookup each time.
  const StatementItem* before[kRemembered] = {};
  bool plain[kRemembered] = {};
  for (uint32_t r = 0; r < st->row_count && st->rows; ++r) {
    InsertRow& row = st->rows[r];
    for (uint16_t i = 0; i < row.count && row.items; ++i) {
      StatementItem* item = &row.items[i];
      const StatementItem* met = i < kRemembered ? before[i] : nullptr;
      // The comparison is exact, so a name spelled with different case simply misses and goes
      // through the provider's lookup below, which also refreshes the remembered entry.
      if (met != nullptr && std::strncmp(met->name, item->name, sizeof(item->name)) == 0) {
        item->column = met->column;
        // This branch repeats the order of check_item_value: target, bare list, missing
        // expression, typing. A change to one must be made in the other, or a row's result would
        // depend on whether its name was remembered. The bare list test still runs for plain
        // columns, since that is what refuses a list there.
        ResolveResult result = plain[i] ? resolve_ok() : link_target_check(p, table, met->column, *item);
        if (!resolve_failed(result) && is_bare_id_list(item->expression)) {
          result = bare_list_check(p, table, static_cast<uint16_t>(met->column));
        } else if (!resolve_failed(result)) {
          result = item->expression ? type_expr(item->expression, empty, p)
                                    : rr_fail(ErrorCode::invalid_argument, item->name, table);
        }
        if (resolve_failed(result)) return result;
        before[i] = item;
        continue;
      }
      uint16_t column = 0;
      if (!lookup_column(p, table, *item, &column)) return rr_fail(ErrorCode::column_not_found, item->name, table);
      item->column = static_cast<int16_t>(column);
      ResolveResult result = check_item_value(item, table, column, empty, p, false);
      if (resolve_failed(result)) return result;
      if (i < kRemembered) {
        before[i] = item;
        // Skipping the target check for such a column loses nothing, as check_link_value_target
        // accepts any column that is not a link at once. The flag stays valid on later hits
        // because the same name in the same table gives the same column.
        plain[i] = p == nullptr || pv_column_class(p, table, column) != ColumnClass::link;
      }
    }
  }
  // Must follow the loop: row_has_key reads the column numbers the loop has just stored in the
  // items.
  return check_conflict_keys(st, table, p);
}

}  // namespace zeq
