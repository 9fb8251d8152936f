// Statement resolution: the dispatch by statement kind, the rules that guard
// mutations (the table named after the verb, views and system tables as
// targets) and the refusal of system tables in `from`.
#include <cstring>

#include "lang/parse/statement_parts.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"

namespace zeq {

namespace {

// Routes a parsed statement to the resolver for its kind and, for statements that write, settles
// which table they may touch. A change or delete has the first scan of its pipeline screened, is
// then resolved, and the table its scope arrives at is compared with the name given after the
// verb; into and insert look at the target name first. Resolving records its findings in the
// statement's nodes, so checks that read them run after resolve_pipeline. The first failed
// ResolveResult ends the work and goes back to the caller.
size_t target_length(const Statement* st) { return strnlen(st->target_name, sizeof(st->target_name)); }

// Whether the name is a view rather than a table (the view test of into and insert).
bool names_a_view(const char* name, size_t length, const SchemaProvider* p) {
  // An empty name, or a provider without view bodies, counts as no view. A table wins over a view
  // of the same name, because the table lookup ends the test before a body is asked for.
  if (length == 0 || !pv_has_view_bodies(p)) return false;
  uint16_t id = 0;
  if (pv_table_id(p, name, length, &id)) return false;
  const char* body = nullptr;
  size_t body_length = 0;
  return pv_view_body(p, name, length, &body, &body_length) > 0;
}

const ExprNode* first_stage(const ExprNode* pipeline) {
  const ExprNode* s = pipeline;
  while (s && s->input) s = s->input;
  return s;
}

// Past one of these stages a row no longer stands for a single stored row, so change and delete
// refuse such a scope.
bool after_summary(const ResolveScope& scope) { return scope.after_reduce || scope.after_pivot || scope.after_diff; }

ResolveResult resolve_change(Statement* st, const SchemaProvider* p) {
  ResolveResult r = check_mutation_source(st->pipeline, p);
  if (resolve_failed(r)) return r;
  ResolveScope scope{};
  r = resolve_pipeline(st->pipeline, p, &scope);
  if (resolve_failed(r)) return r;
  if (!scope.has_table) return rr_fail(ErrorCode::table_not_found);
  const ExprNode* attach = nullptr;
  // The walk runs from the last stage back towards the source and takes the attach nearest the
  // end. It stops at a stage that reshapes rows, so an attach feeding a reduce is not taken for
  // one that offers rows to change.
  for (const ExprNode* s = st->pipeline; s; s = s->input) {
    if (s->kind == NodeKind::reduce || s->kind == NodeKind::pivot || s->kind == NodeKind::two_source) break;
    if (s->kind == NodeKind::attach) {
      attach = s;
      break;
    }
  }
  if (!attach) {
    // Without an attach the scope must hold one table, and the name after the verb is checked
    // before the items are resolved against it.
    if (after_summary(scope) || scope.table_count > 1) return rr_fail(ErrorCode::mutation_not_table_rows);
    r = check_mutation_target(st, scope.table_id, p);
    if (resolve_failed(r)) return r;
    return resolve_change_items(st, scope.table_id, p);
  }
  if ((attach->flags & 1) || after_summary(scope) || scope.table_count != 2) {
    return rr_fail(ErrorCode::mutation_not_table_rows);
  }
  // With an attach two tables are in play, so the order turns round: st->target_table is read only
  // once the items have resolved, and the name after the verb is then checked against it.
  r = resolve_change_items_after_attach(st, scope, p);
  if (resolve_failed(r)) return r;
  return check_mutation_target(st, static_cast<uint16_t>(st->target_table), p);
}

ResolveResult resolve_delete(Statement* st, const SchemaProvider* p) {
  ResolveResult r = check_mutation_source(st->pipeline, p);
  if (resolve_failed(r)) return r;
  ResolveScope scope{};
  r = resolve_pipeline(st->pipeline, p, &scope);
  if (resolve_failed(r)) return r;
  // A delete has no items that could choose between two tables, so an attach is refused here where
  // a change may accept it.
  if (after_summary(scope) || scope.table_count >= 2 || !scope.has_table) {
    return rr_fail(ErrorCode::mutation_not_table_rows);
  }
  return check_mutation_target(st, scope.table_id, p);
}

ResolveResult resolve_into(Statement* st, const SchemaProvider* p) {
  const size_t length = target_length(st);
  if (names_a_view(st->target_name, length, p)) return rr_fail(ErrorCode::view_not_writable, st->target_name);
  ResolveScope scope{};
  ResolveResult r = resolve_pipeline(st->pipeline, p, &scope);
  if (resolve_failed(r)) return r;
  // The names compared here come from the two-source record, which resolve_pipeline has just
  // filled; run earlier, the check would see no matched columns.
  r = check_into_diff_columns(st);
  if (resolve_failed(r)) return r;
  uint16_t id = 0;
  if (length > 0 && pv_table_id(p, st->target_name, length, &id)) {
    const ExprNode* s = st->pipeline;
    while (s && s->kind != NodeKind::scan) s = s->input;
    if (s && s->table != 0 && s->table == static_cast<int16_t>(id)) {
      return rr_fail(ErrorCode::into_self_target, st->target_name, id);
    }
    st->target_table = static_cast<int16_t>(id);
    return resolve_ok();
  }
  if (has_view_prefix(st->target_name, length)) return rr_fail(ErrorCode::view_name_prefix, st->target_name);
  // -1 records that no existing table bears the name. An existing table had its id stored above,
  // and the view prefix is refused only for a name that is not yet a table.
  st->target_table = -1;
  return resolve_ok();
}

ResolveResult resolve_insert(Statement* st, const SchemaProvider* p) {
  if (names_a_view(st->target_name, target_length(st), p)) {
    return rr_fail(ErrorCode::view_not_writable, st->target_name);
  }
  return resolve_insert_rows(st, p);
}

struct SystemTableHint {
  const char* name;
  const char* hint;
};

// Names are matched exactly, case included. A system table missing from this list still gets the
// general message in refuse_system_table.
constexpr SystemTableHint kSystemTableHints[] = {
    {"_views", "view/list names the views, view/info <view> shows one"},
    {"_watches", "watch/list shows the watches"},
    {"_indexes", "table/info <table> shows the index words of each column"},
    {"_computed", "a computed column's formula is in its table's definition (zeq schema <db> <table>)"},
};

}  // namespace

ResolveResult resolve_statement(Statement* st, const SchemaProvider* p) {
  if (!st) return rr_fail(ErrorCode::invalid_argument);
  switch (st->kind) {
    case StatementKind::read: {
      ResolveScope scope{};
      return resolve_pipeline(st->pipeline, p, &scope);
    }
    case StatementKind::change: return resolve_change(st, p);
    case StatementKind::remove: return resolve_delete(st, p);
    case StatementKind::into: return resolve_into(st, p);
    case StatementKind::insert: return resolve_insert(st, p);
    case StatementKind::ddl: return resolve_schema_statement(st, p);
    default: return resolve_ok();
  }
}

ResolveResult resolve_and_check(Statement* st, const SchemaProvider* p) {
  // A null statement fails in resolve_statement, so the limits check is reached only with a
  // statement that exists and has resolved.
  ResolveResult r = resolve_statement(st, p);
  if (resolve_failed(r)) return r;
  return check_statement_limits(st);
}

ResolveResult check_mutation_target(const Statement* st, uint16_t table, const SchemaProvider* p) {
  const size_t length = target_length(st);
  // Naming the table after the verb is optional: with no name, whatever table the pipeline arrives
  // at is accepted.
  if (length == 0) return resolve_ok();
  uint16_t id = 0;
  if (!pv_table_id(p, st->target_name, length, &id)) return rr_fail(ErrorCode::table_not_found, st->target_name);
  if (id == table) return resolve_ok();
  // The detail carries the table arrived at, not the one named. If the verb names table 3 and the
  // pipeline ends at table 5, the detail is 5 and the message gives the name of table 5.
  ResolveResult r = rr_fail(ErrorCode::mutation_wrong_table, st->target_name, table);
  const char* arriving = pv_table_name(p, table);
  rr_message(&r, "the pipeline arrives at %s: name that table after the verb", arriving ? arriving : "another table");
  return r;
}

ResolveResult check_mutation_source(const ExprNode* pipeline, const SchemaProvider* p) {
  // Both callers run this before resolving, so a view or system table at the source is refused by
  // its own name, whatever resolving would have reported.
  const ExprNode* s = first_stage(pipeline);
  if (!s || s->kind != NodeKind::scan || s->name_length == 0) return resolve_ok();
  if (names_a_view(s->name, s->name_length, p)) return rr_fail(ErrorCode::view_not_writable, s->name);
  if (s->name[0] == '_') return rr_fail(ErrorCode::system_table_not_writable, s->name);
  return resolve_ok();
}

bool has_view_prefix(const char* name, size_t length) { return name_has_view_prefix(name, length); }

ResolveResult refuse_system_table(const char* name, size_t length, const SchemaProvider* p) {
  // Both outcomes carry table_not_found. An unknown name returns without a message, while a name
  // the provider knows gets the explanation, with a hint where one is listed.
  ResolveResult r = rr_fail(ErrorCode::table_not_found, name);
  uint16_t id = 0;
  if (!pv_table_id(p, name, length, &id)) return r;
  const int n = static_cast<int>(length);
  for (const SystemTableHint& h : kSystemTableHints) {
    if (name_equals(name, length, h.name)) {
      rr_message(&r, "%.*s is a system table: ZEQ reads only _history with from (reference 3.8) - %s", n, name, h.hint);
      return r;
    }
  }
  rr_message(&r, "%.*s is a system table: ZEQ reads only _history with from (reference 3.8)", n, name);
  return r;
}

}  // namespace zeq
