// Column names in scope: a reference written `col`, `table.col` or `this.col`
// is bound to a table's column, to a column of a reduce output (table id -2)
// or of a pivot, diff or append output (-3), or refused with the name.
#include <cstring>

#include "core/value.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

constexpr const char kLikeHint[] =
    "`like` is a function: like(s, \"Vor%\"), like(s, \"Vorsen\", typos: 1); a part of a text anywhere is "
    "contains(s, sub)";

// The match is exact and case-sensitive, so `This.a` fails here and its qualifier is treated as an
// ordinary table name. The length test comes first, so memcmp never reads past a shorter
// qualifier.
bool qualified_with_this(const ExprNode* node) {
  return node->qualifier_length == 4 && std::memcmp(node->qualifier, "this", 4) == 0;
}

// A name the table lacks leaves the node unbound. A found column is written into the node before
// the class check, because check_column_is_value reads table and column from the node; a refused
// link column therefore stays bound.
ResolveResult bind_table_column(ExprNode* node, uint16_t table, const SchemaProvider* p) {
  uint16_t column = 0;
  if (!pv_column_index(p, table, node->name, node->name_length, &column)) {
    return rr_fail(ErrorCode::column_not_found, node->name, table);
  }
  node->table = static_cast<int16_t>(table);
  node->column = column;
  return check_column_is_value(node, p);
}

// A name above a reduce or pivot that is not an output column: a source
// column that the summary hid, or no column at all.
ResolveResult hidden_or_missing(const ExprNode* node, const ResolveScope& scope, const SchemaProvider* p) {
  uint16_t table = 0;
  // If a source table has the column, the refusal says it is not in the group and carries that
  // table's id, which tells it apart from a misspelled name.
  if (find_column_in_sources(node, scope, p, &table)) {
    return rr_fail(ErrorCode::column_not_in_group, node->name, table);
  }
  return rr_fail(ErrorCode::column_not_found, node->name);
}

void bind_output(ExprNode* node, int16_t table, uint64_t index, ValueKind kind) {
  node->table = table;
  node->column = static_cast<uint16_t>(index);
  node->value_kind = static_cast<uint8_t>(kind);
}

// A key for which reduce_key_name gives no name matches nothing, so it cannot be referenced by
// name.
bool key_name_is(const ExprNode* key, const ExprNode* node) {
  uint16_t length = 0;
  const char* name = reduce_key_name(key, &length);
  return name && length == node->name_length && std::memcmp(name, node->name, length) == 0;
}

}  // namespace

// Call this only on a node bound to a real table: the id is cast to unsigned, so an output id of
// -2 would be looked up as table 65534. Without a provider the check passes.
ResolveResult check_column_is_value(const ExprNode* node, const SchemaProvider* p) {
  if (!p) return resolve_ok();
  if (pv_column_class(p, static_cast<uint16_t>(node->table), node->column) == ColumnClass::link) {
    return rr_fail(ErrorCode::link_not_a_value, node->name, static_cast<uint16_t>(node->table));
  }
  return resolve_ok();
}

// The output scopes are tried first, in this order, and each returns its own answer, so above a
// summary a name never binds straight to a source table.
ResolveResult resolve_column_ref(ExprNode* node, const ResolveScope& scope, const SchemaProvider* p) {
  if (scope.after_diff) return resolve_in_diff_output(node, scope);
  if (scope.after_reduce) return resolve_in_reduce_output(node, scope, p);
  if (scope.after_pivot) return resolve_in_pivot_output(node, scope, p);
  if (node->qualifier_length == 0) {
    // With two or more tables a bare name is never bound, even when just one table has it. For
    // a(x) and b(y), a bare `y` misses in a, hits in b and is refused as ambiguous.
    if (scope.table_count >= 2) {
      for (uint8_t i = 0; i < scope.table_count; ++i) {
        uint16_t column = 0;
        if (pv_column_index(p, scope.tables[i], node->name, node->name_length, &column)) {
          return rr_fail(ErrorCode::ambiguous_column, node->name);
        }
      }
      return rr_fail(ErrorCode::column_not_found, node->name);
    }
    if (scope.has_table) return bind_table_column(node, scope.table_id, p);
    return rr_fail(ErrorCode::column_not_found, node->name);
  }
  if (qualified_with_this(node)) {
    if (!scope.has_table) return rr_fail(ErrorCode::table_not_found, node->qualifier);
    return bind_table_column(node, scope.table_id, p);
  }
  uint16_t table = 0;
  // The view's name is compared without regard to ASCII case and wins over a provider table of the
  // same name.
  if (scope.from_view && scope.view_table_id >= 0 &&
      ascii_fold_equal(node->qualifier, node->qualifier_length, scope.view_name, std::strlen(scope.view_name))) {
    table = static_cast<uint16_t>(scope.view_table_id);
  } else if (!pv_table_id(p, node->qualifier, node->qualifier_length, &table)) {
    return rr_fail(ErrorCode::table_not_found, node->qualifier);
  }
  // A table known to the provider but not in this scope gets the same code as an unknown one, with
  // its id added.
  if (!scope_has_table(scope, table)) return rr_fail(ErrorCode::table_not_found, node->qualifier, table);
  return bind_table_column(node, table, p);
}

// Output columns are numbered keys first, then aggregates: with 2 keys, the second aggregate (j =
// 1) is column 3. Keys are searched first, so a key hides an aggregate of the same name.
ResolveResult resolve_in_reduce_output(ExprNode* node, const ResolveScope& scope, const SchemaProvider* p) {
  if (node->qualifier_length > 0 && !qualified_with_this(node)) return hidden_or_missing(node, scope, p);
  const ExprNode* reduce = scope.reduce_node;
  if (!reduce) return rr_fail(ErrorCode::column_not_found, node->name);
  const uint64_t keys = reduce->group_keys.count;
  for (uint64_t i = 0; i < keys; ++i) {
    if (key_name_is(reduce->group_keys.items[i], node)) {
      ColumnClass c = reduce_output_class(reduce, static_cast<uint32_t>(i), p);
      bind_output(node, -2, i, normalize_kind(column_type_value_kind(static_cast<uint8_t>(c))));
      return resolve_ok();
    }
  }
  for (uint64_t j = 0; j < reduce->agg_entries.count; ++j) {
    const AggEntry& e = reduce->agg_entries.items[j];
    // An aggregate without a name of its own answers to its function's name; of two such with the
    // same function, the first is bound.
    const char* name = e.name_length > 0 ? e.name : aggregate_name(e.function);
    size_t length = e.name_length > 0 ? e.name_length : std::strlen(name);
    if (length == node->name_length && std::memcmp(name, node->name, length) == 0) {
      ColumnClass c = reduce_output_class(reduce, static_cast<uint32_t>(keys + j), p);
      bind_output(node, -2, keys + j, normalize_kind(column_type_value_kind(static_cast<uint8_t>(c))));
      return resolve_ok();
    }
  }
  return hidden_or_missing(node, scope, p);
}

ResolveResult resolve_in_pivot_output(ExprNode* node, const ResolveScope& scope, const SchemaProvider* p) {
  if (node->qualifier_length > 0 && !qualified_with_this(node)) return hidden_or_missing(node, scope, p);
  const ExprNode* pivot = scope.pivot_node;
  // The labels and remaining keys are read from the reduce directly below the pivot; with any
  // other input no name resolves.
  const ExprNode* reduce = pivot ? pivot->input : nullptr;
  if (!reduce || reduce->kind != NodeKind::reduce) return rr_fail(ErrorCode::column_not_found, node->name);
  uint64_t position = 0;
  for (uint64_t i = 0; i < reduce->group_keys.count; ++i) {
    // The pivoted key has no output column, so it does not advance the position. With keys a, b, c
    // and pivot_key_index 1, a is 0, c is 1 and the first label is 2.
    if (i == pivot->pivot_key_index) continue;
    if (key_name_is(reduce->group_keys.items[i], node)) {
      bind_output(node, -3, position, ValueKind::none);
      return resolve_ok();
    }
    ++position;
  }
  for (uint64_t j = 0; j < pivot->pivot_columns.count; ++j) {
    const PivotColumn& column = pivot->pivot_columns.items[j];
    // An empty label cannot be matched but still holds its place, since the index is position + j.
    if (column.label_length > 0 && column.label_length == node->name_length &&
        std::memcmp(column.label, node->name, node->name_length) == 0) {
      bind_output(node, -3, position + j, ValueKind::none);
      return resolve_ok();
    }
  }
  return hidden_or_missing(node, scope, p);
}

const char* like_word_hint(const char* name, size_t length) {
  if (ascii_fold_equal(name, length, "like", 4) || ascii_fold_equal(name, length, "ilike", 5)) return kLikeHint;
  return nullptr;
}

// The hint replaces only a failed bare name that has no message yet, so a real column called
// `like` still binds.
ResolveResult resolve_column_with_hints(ExprNode* node, const ResolveScope& scope, const SchemaProvider* p) {
  ResolveResult r = resolve_column_ref(node, scope, p);
  if ((r.code == ErrorCode::column_not_found || r.code == ErrorCode::ambiguous_column) && node->qualifier_length == 0 &&
      r.message[0] == '\0') {
    if (const char* hint = like_word_hint(node->name, node->name_length)) {
      // An ambiguous result is changed too, so the code agrees with the hint.
      r.code = ErrorCode::column_not_found;
      // The hint contains a percent sign, so it must be passed as an argument and not as the
      // format.
      rr_message(&r, "%s", hint);
    }
  }
  return r;
}

}  // namespace zeq
