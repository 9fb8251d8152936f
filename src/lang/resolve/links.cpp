// Link names for follow, with and attach: which link column a relation name
// means from the tables in scope (forward along a table's own link column, or
// backward into the scope's table from another table's), the refusal of a
// name that means none or several (listing the candidates), and the column
// pairs of an attach on values.
#include <cstring>

#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

// Limits only what a refusal lists. The count runs on past it: with 20 candidates, 16 are listed
// and the count is 20.
constexpr uint32_t kListedCandidates = 16;

// Candidates of one table's search; the first is kept whole, the others only listed.
struct LinkCandidates {
  uint32_t count;
  ResolvedLink first;
  CandidateList list;
};

// The link is kept whole only while the count is still zero, so the increment has to come last.
void add_candidate(LinkCandidates* c, const SchemaProvider* p, const ResolvedLink& link) {
  if (c->count == 0) c->first = link;
  if (c->count < kListedCandidates) candidates_add(&c->list, p, link.holding_table, link.column);
  ++c->count;
}

bool links_to(const SchemaProvider* p, uint16_t table, uint16_t column, uint16_t target) {
  uint16_t t = 0;
  return pv_column_link_target(p, table, column, &t) && t == target;
}

// Every column of `holder` that links to `target`, as candidates.
void add_columns_linking(LinkCandidates* c, const SchemaProvider* p, uint16_t holder, uint16_t target, bool forward,
                         uint16_t reached) {
  const uint16_t columns = pv_column_count(p, holder);
  for (uint16_t col = 0; col < columns; ++col) {
    if (links_to(p, holder, col, target)) add_candidate(c, p, ResolvedLink{holder, col, forward, reached});
  }
}

// The reached table need not be compared: it is the column's target for a forward link and the
// holding table for a backward one, so these three fields settle it.
bool same_link(const ResolvedLink& a, const ResolvedLink& b) {
  return a.holding_table == b.holding_table && a.column == b.column && a.forward == b.forward;
}

}  // namespace

// The node's table becomes the one arrived at, which differs from the owner table when a forward
// link leads to another table.
void store_resolved_link(ExprNode* node, const ResolvedLink& link) {
  node->link_owner_table = link.holding_table;
  node->link_owner_column = link.column;
  node->link_direction = link.forward ? 1 : 0;
  node->link_resolved = 1;
  node->table = static_cast<int16_t>(link.reached);
}

// Tries three readings in a fixed order: a qualified column, a link name of table a itself, then a
// table name or a link column of another table. Only the last can find several and refuse the name
// as ambiguous. On failure out keeps its empty value.
ResolveResult find_link_from_table(const ExprNode* relation, uint16_t a, bool back, const SchemaProvider* p,
                                   ResolvedLink* out) {
  *out = ResolvedLink{};
  const char* n = relation->name;
  const size_t n_length = relation->name_length;
  if (relation->qualifier_length > 0) {
    uint16_t t = 0;
    if (!pv_table_id(p, relation->qualifier, relation->qualifier_length, &t)) {
      return rr_fail(ErrorCode::table_not_found, relation->qualifier);
    }
    uint16_t column = 0, target = 0;
    if (!pv_column_index(p, t, n, n_length, &column) || !pv_column_link_target(p, t, column, &target)) {
      return rr_fail(ErrorCode::link_not_found, n, t);
    }
    // A self link would pass both tests, so back decides: for a column of table 3 that targets 3,
    // the plain form goes forward and the back form falls through to the backward case.
    if (t == a && !back) {
      *out = ResolvedLink{a, column, true, target};
      return resolve_ok();
    }
    if (target == a) {
      *out = ResolvedLink{t, column, false, t};
      return resolve_ok();
    }
    return rr_fail(ErrorCode::link_not_found, n, t);
  }
  LinkRef ref{};
  // A link name of a outranks a table of the same name, since this branch returns in every case.
  if (pv_link_by_name(p, a, n, n_length, &ref)) {
    const uint16_t target = static_cast<uint16_t>(ref.target_table);
    if (!back) {
      *out = ResolvedLink{a, ref.link_column, true, target};
      return resolve_ok();
    }
    if (target == a) {
      *out = ResolvedLink{a, ref.link_column, false, a};
      return resolve_ok();
    }
    return rr_fail(ErrorCode::link_not_found, n, a);
  }
  LinkCandidates c{};
  candidates_clear(&c.list);
  uint16_t named = 0;
  if (!pv_table_id(p, n, n_length, &named)) {
    const uint16_t tables = pv_table_count(p);
    for (uint16_t pos = 0; pos < tables; ++pos) {
      char name[kViewNameBytes];
      bool junction = false;
      size_t length = pv_table_name_at(p, pos, name, sizeof(name), &junction);
      if (length == 0 || junction || name[0] == '_') continue;
      uint16_t t = 0, column = 0;
      // The position in the listing is not taken as an id; the id is looked up by name. Table a is
      // left out because its own link names were tried above.
      if (!pv_table_id(p, name, length, &t) || t == a) continue;
      if (pv_column_index(p, t, n, n_length, &column) && links_to(p, t, column, a)) {
        add_candidate(&c, p, ResolvedLink{t, column, false, t});
      }
    }
  } else if (named == a) {
    add_columns_linking(&c, p, a, a, !back, a);
  } else {
    // Without back both directions count, so two tables that link to each other give two
    // candidates and the name is refused.
    if (!back) add_columns_linking(&c, p, a, named, true, named);
    add_columns_linking(&c, p, named, a, false, named);
  }
  if (c.count == 0) return rr_fail(ErrorCode::link_not_found, n, a);
  if (c.count == 1) {
    *out = c.first;
    return resolve_ok();
  }
  return rr_fail(ErrorCode::ambiguous_link, publish_candidates(c.list), a);
}

ResolveResult resolve_link_in_scope(const ExprNode* relation, const uint16_t* tables, uint32_t table_count, bool back,
                                    const SchemaProvider* p, ResolvedLink* out) {
  *out = ResolvedLink{};
  uint16_t only = 0;
  bool restricted = false;
  if (relation->qualifier_length > 0 && !back &&
      pv_table_id(p, relation->qualifier, relation->qualifier_length, &only)) {
    // A qualifier narrows the search only if it names a table in scope. Otherwise every scope
    // table is tried, so a backward link held by an outside table can still be found.
    for (uint32_t i = 0; i < table_count; ++i) restricted = restricted || tables[i] == only;
  }
  const uint16_t scope_table = table_count > 0 ? tables[0] : 0;
  ResolveResult failure{};
  bool failed = false;
  LinkCandidates c{};
  candidates_clear(&c.list);
  for (uint32_t i = 0; i < table_count; ++i) {
    if (restricted && tables[i] != only) continue;
    ResolvedLink link{};
    ResolveResult r = find_link_from_table(relation, tables[i], back, p, &link);
    if (r.code == ErrorCode::ambiguous_link) return r;
    if (resolve_failed(r)) {
      failure = r;
      failed = true;
      continue;
    }
    // Comparing with the first is enough for the verdict: a link that differs from it already
    // makes the name ambiguous.
    if (c.count > 0 && same_link(c.first, link)) continue;
    add_candidate(&c, p, link);
  }
  if (c.count == 1) {
    *out = c.first;
    return resolve_ok();
  }
  if (c.count > 1) return rr_fail(ErrorCode::ambiguous_link, publish_candidates(c.list), scope_table);
  if (failed) return failure;
  // Reached only when there are no tables, because each table searched leaves a candidate or a
  // failure.
  return rr_fail(ErrorCode::link_not_found, relation->name, scope_table);
}

// Looks for exactly one link leading from the scope to a table not yet in it. The relation node is
// written only on success; start records the index of the scope table the link leaves from.
ResolveResult resolve_follow_link(ExprNode* relation, const ResolveScope& scope, const SchemaProvider* p,
                                  ResolveScope* new_scope) {
  ResolveResult failure = rr_fail(ErrorCode::link_not_found, relation->name);
  LinkCandidates c{};
  candidates_clear(&c.list);
  uint8_t start = 0;
  bool reached_in_scope = false;
  uint16_t first_reached_in_scope = 0;
  for (uint8_t i = 0; i < scope.table_count; ++i) {
    ResolvedLink link{};
    ResolveResult r = find_link_from_table(relation, scope.tables[i], false, p, &link);
    if (r.code == ErrorCode::ambiguous_link) return r;
    if (resolve_failed(r)) {
      failure = r;
      continue;
    }
    // A scope holds a table once, so such a link is no candidate. It is remembered to explain the
    // refusal if nothing else is found.
    if (scope_has_table(scope, link.reached)) {
      if (!reached_in_scope) first_reached_in_scope = link.reached;
      reached_in_scope = true;
      continue;
    }
    if (c.count == 0) start = i;
    add_candidate(&c, p, link);
  }
  if (c.count == 1) {
    *new_scope = scope;
    if (!scope_add_table(new_scope, c.first.reached)) return rr_fail(ErrorCode::join_condition);
    store_resolved_link(relation, c.first);
    relation->link_extra = start;
    return resolve_ok();
  }
  if (c.count > 1) return rr_fail(ErrorCode::ambiguous_link, publish_candidates(c.list), scope.table_id);
  uint16_t named = 0;
  if (pv_table_id(p, relation->name, relation->name_length, &named) && scope_has_table(scope, named)) {
    return rr_fail(ErrorCode::attach_duplicate_table, relation->name, named);
  }
  if (reached_in_scope) {
    const char* name = pv_table_name(p, first_reached_in_scope);
    return rr_fail(ErrorCode::attach_duplicate_table, keep_subject_name(name), first_reached_in_scope);
  }
  return failure;
}

// Brings the pair into one shape, with the earlier table's column on the left and the attached
// table's on the right. Both sides are typed first because the checks below read the table and
// column held by the nodes.
ResolveResult check_attach_key_pair(ExprNode** left, ExprNode** right, uint8_t* op, const ResolveScope& left_scope,
                                    const ResolveScope& scope, uint16_t attached, const SchemaProvider* p) {
  ResolveResult r = type_expr(*left, scope, p);
  if (resolve_failed(r)) return r;
  r = type_expr(*right, scope, p);
  if (resolve_failed(r)) return r;
  const ExprNode* l = *left;
  const ExprNode* rt = *right;
  auto qualified_column = [](const ExprNode* n) {
    return n && n->kind == NodeKind::column_name && n->qualifier_length > 0 && n->table >= 0;
  };
  if (!qualified_column(l) || !qualified_column(rt)) return rr_fail(ErrorCode::join_condition);
  const auto lt = static_cast<uint16_t>(l->table), rtt = static_cast<uint16_t>(rt->table);
  if (rtt == attached && scope_has_table(left_scope, lt)) {
    // As written.
  } else if (lt == attached && scope_has_table(left_scope, rtt)) {
    ExprNode* swap = *left;
    *left = *right;
    *right = swap;
    // Swapping the sides mirrors an ordering operator: new.x > old.y becomes old.y < new.x.
    // Operators outside these four stay as they are.
    switch (static_cast<CompareOp>(*op)) {
      case CompareOp::gt: *op = static_cast<uint8_t>(CompareOp::lt); break;
      case CompareOp::ge: *op = static_cast<uint8_t>(CompareOp::le); break;
      case CompareOp::lt: *op = static_cast<uint8_t>(CompareOp::gt); break;
      case CompareOp::le: *op = static_cast<uint8_t>(CompareOp::ge); break;
      default: break;
    }
  } else {
    return rr_fail(ErrorCode::join_condition);
  }
  // Without a provider there are no column classes to compare, so the pair passes on its shape
  // alone.
  if (!p) return resolve_ok();
  const ExprNode* near = *left;
  const ExprNode* far = *right;
  ColumnClass a = pv_column_class(p, static_cast<uint16_t>(near->table), near->column);
  ColumnClass b = pv_column_class(p, static_cast<uint16_t>(far->table), far->column);
  bool agree = a == b || (is_text_class(a) && is_text_class(b)) || (is_datetime_class(a) && is_datetime_class(b));
  return agree ? resolve_ok() : rr_fail(ErrorCode::type_conflict);
}

}  // namespace zeq
