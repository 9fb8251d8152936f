/*
 * Settles on the expression tree what must be known about tables, columns and order in a pipeline.
 * resolve_pipeline_tables climbs from the source to the root: at each node it takes the table of
 * the incoming rows, binds names against it, resolves links or picks an attach strategy, and
 * passes on the table of the outgoing rows. It writes its findings into the nodes. The other walks
 * mostly answer questions about the shape of a chain or an expression.
 */
#include "query/planner.h"
#include "query/planner_support.h"

#include <cmath>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "eval/standins.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "storage/rowmap_version.h"
#include "table/junction_readers.h"

namespace zeq {

namespace {

bool is_window_call(const ExprNode* n) {
  if (n == nullptr) return false;
  if (n->kind == NodeKind::neighbour) return true;
  if (n->kind != NodeKind::call) return false;
  return (n->function >= 24 && n->function <= 28) || n->function == 39 || n->function == 41;
}

// Walks left, right, third, the arguments and the match arms' results.
template <typename F>
bool any_child(const ExprNode* n, F&& f) {
  // f is also given null children and must accept them. The walk stops at the first true, and it
  // does not follow input.
  if (f(n->left) || f(n->right) || f(n->third)) return true;
  for (uint64_t i = 0; i < n->args.count; ++i) {
    if (f(n->args.items[i])) return true;
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    if (f(n->arms.items[i].result)) return true;
  }
  return false;
}

// With order_only, functions 39 and 41 do not count by themselves: only their first argument is
// searched, so 39 over a plain column gives false and 39 over a call of 25 gives true. With
// own_only, a subtree marked substituted is passed over whole.
bool window_in(const ExprNode* n, bool order_only, bool own_only) {
  if (n == nullptr) return false;
  if (own_only && n->substituted != 0) return false;
  if (is_window_call(n)) {
    if (!order_only || n->kind == NodeKind::neighbour || (n->function != 39 && n->function != 41)) return true;
    return n->args.count > 0 && window_in(n->args.items[0], order_only, own_only);
  }
  return any_child(n, [&](const ExprNode* c) { return window_in(c, order_only, own_only); });
}

template <typename F>
bool any_item(const ExprNode* show, F&& f) {
  if (show == nullptr) return false;
  for (uint64_t i = 0; i < show->show_items.count; ++i) {
    if (f(show->show_items.items[i].expression)) return true;
  }
  return false;
}

uint16_t link_target(ExprNode* node, const Schema* schema, uint16_t input_table, ErrorCode* error) {
  // A node that already has its table needs no schema. The lookup below stores its answer in
  // node->table, so a second walk over the same tree ends here when that table is positive.
  if (node->link_resolved != 0 || node->table > 0) return static_cast<uint16_t>(node->table);
  if (schema == nullptr) {
    *error = ErrorCode::internal_error;
    return kNoPrimaryTable;
  }
  char name[kNameBytes];
  std::memcpy(name, node->name, sizeof(name));
  name[kNameBytes - 1] = '\0';
  const LinkDescription link = schema_find_link(*schema, input_table, name);
  if (link.found == 0) {
    *error = ErrorCode::not_found;
    return kNoPrimaryTable;
  }
  node->table = static_cast<int16_t>(link.other_table);
  return link.other_table;
}

}  // namespace

ErrorCode unsupported_verb(int32_t* slot, const char* verb) {
  record_standin(QueryStandin::verb, verb);
  set_slot_error(slot, ErrorCode::unsupported);
  return ErrorCode::unsupported;
}

// The slot may be null: resolve_pipeline_tables passes none and reports through its own error
// argument.
ErrorCode planner_fault(int32_t* slot, const char* what) {
  record_thread_error(ErrorCode::internal_error, "the planner met %s: a check before it let it pass", what);
  set_slot_error(slot, ErrorCode::internal_error);
  return ErrorCode::internal_error;
}

// The head of the chain counts too. Other stages are passed over until a scan or linked_rows ends
// the search.
bool sort_below(const ExprNode* chain) {
  for (const ExprNode* n = chain; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::sort) return true;
    if (n->kind == NodeKind::scan || n->kind == NodeKind::linked_rows) return false;
  }
  return false;
}

const TableRecord* table_of(const Schema* schema, uint16_t table) {
  return schema != nullptr ? schema_table_by_id(*schema, table) : nullptr;
}

// ---- Tables of a pipeline ------------------------------------------------------

uint16_t find_primary_table(const ExprNode* root) {
  if (root == nullptr) return kNoPrimaryTable;
  if (root->kind == NodeKind::scan) return static_cast<uint16_t>(root->table);
  if (root->kind == NodeKind::linked_rows) return root->junction_table;
  if (root->kind == NodeKind::two_source) {
    return root->two_source != nullptr ? find_primary_table(root->two_source->left) : kNoPrimaryTable;
  }
  for (const ExprNode* c : {root->input, root->left, root->right}) {
    const uint16_t t = find_primary_table(c);
    if (t != kNoPrimaryTable) return t;
  }
  return kNoPrimaryTable;
}

// Filters, sorts and the like pass the question down to their input. A scan of table 5 under where
// and sort gives 5; a reduce on top gives kGroupRowsTable. A follow answers from its own node, so
// its link must be resolved first.
uint16_t pipeline_row_table(const ExprNode* chain, uint16_t default_code) {
  if (chain == nullptr) return default_code;
  switch (chain->kind) {
    case NodeKind::scan:
    case NodeKind::follow: return static_cast<uint16_t>(chain->table);
    case NodeKind::linked_rows: return chain->junction_table;
    case NodeKind::where:
    case NodeKind::show:
    case NodeKind::sort:
    case NodeKind::take:
    case NodeKind::unsupported_7:
    case NodeKind::distinct:
    case NodeKind::semi_join: return pipeline_row_table(chain->input, default_code);
    case NodeKind::reduce: return kGroupRowsTable;
    case NodeKind::attach: return kJoinedRowsTable;
    case NodeKind::pivot:
    case NodeKind::two_source: return kPivotRowsTable;
    default: return default_code;
  }
}

// Finds the attach at the foot of a stack. For attach over attach over a scan of 5, the upper one
// has joined rows as input and is passed; the lower one has table 5, which is returned. Without an
// attach the result is kNoPrimaryTable.
uint16_t attach_input_table(const ExprNode* chain, uint16_t default_code) {
  for (const ExprNode* n = chain; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::attach && pipeline_row_table(n->input, kNoPrimaryTable) != kJoinedRowsTable) {
      return pipeline_row_table(n->input, default_code);
    }
  }
  return kNoPrimaryTable;
}

// Rewrites names into column numbers in place. The first failure stops the walk but leaves earlier
// nodes bound; nodes already bound are skipped, so binding twice does no harm.
void bind_column_names(Status* result, ExprNode* expr, const TableRecord& table) {
  if (expr == nullptr || !result->ok()) return;
  if (expr->kind == NodeKind::column_name) {
    for (uint16_t c = 0; c < table.column_count; ++c) {
      char name[kNameBytes];
      std::memcpy(name, expr->name, sizeof(name));
      name[kNameBytes - 1] = '\0';
      if (name_equal(table.columns[c].name, name)) {
        expr->column = c;
        expr->kind = NodeKind::column_index;
        if (expr->table <= 0) expr->table = static_cast<int16_t>(table.id);
        return;
      }
    }
    *result = status_of(ErrorCode::column_not_found);
    return;
  }
  if (expr->kind == NodeKind::column_index) return;
  for (ExprNode* c : {expr->input, expr->left, expr->right, expr->third}) bind_column_names(result, c, table);
  for (uint64_t i = 0; i < expr->agg_entries.count; ++i) {
    bind_column_names(result, expr->agg_entries.items[i].argument, table);
  }
  for (uint64_t i = 0; i < expr->group_keys.count; ++i) bind_column_names(result, expr->group_keys.items[i], table);
  for (uint64_t i = 0; i < expr->sort_keys.count; ++i) bind_column_names(result, expr->sort_keys.items[i].key, table);
  for (uint64_t i = 0; i < expr->show_items.count; ++i) {
    bind_column_names(result, expr->show_items.items[i].expression, table);
  }
  for (uint64_t i = 0; i < expr->args.count; ++i) bind_column_names(result, expr->args.items[i], table);
}

void bind_names_for_table(Status* result, ExprNode* expr, const Schema* schema, uint16_t table) {
  if (schema == nullptr) {
    *result = status_of(ErrorCode::internal_error);
    return;
  }
  const TableRecord* record = schema_table_by_id(*schema, table);
  if (record == nullptr) {
    *result = status_of(ErrorCode::table_not_found);
    return;
  }
  bind_column_names(result, expr, *record);
}

// Returns the table code of the rows that root yields. Look at *error before using it, since a
// failed walk still returns a code; an error set on entry stops the walk at once.
uint16_t resolve_pipeline_tables(ExprNode* root, const Schema* schema, uint16_t primary, ErrorCode* error) {
  if (root == nullptr || *error != ErrorCode::none) return primary;
  uint16_t input = primary;
  if (root->input != nullptr) input = resolve_pipeline_tables(root->input, schema, primary, error);
  if (*error != ErrorCode::none) return input;
  // The bind helper works only for codes from 1 to below kPivotRowsTable; over other rows it
  // leaves names as they are, without an error.
  const bool real = input >= 1 && input < kPivotRowsTable;
  Status bound = status_ok();
  auto bind = [&](ExprNode* e) {
    if (real && bound.ok()) bind_names_for_table(&bound, e, schema, input);
  };
  uint16_t out = input;
  switch (root->kind) {
    case NodeKind::scan: return static_cast<uint16_t>(root->table);
    case NodeKind::linked_rows: return root->junction_table;
    case NodeKind::follow: {
      uint16_t from = input;
      // For joined rows the link is looked up on the table that entered the lowest attach, as the
      // joined code names no stored table.
      if (from == kJoinedRowsTable) from = attach_input_table(root->input, kJoinedRowsTable);
      if (from == kJoinedRowsTable || from == kNoPrimaryTable) {
        planner_fault(nullptr, "follow over an attach whose primary table is unresolved");
        *error = ErrorCode::internal_error;
        return input;
      }
      out = link_target(root, schema, from, error);
      return out;
    }
    case NodeKind::where: bind(root->left); break;
    case NodeKind::show:
      for (uint64_t i = 0; i < root->show_items.count; ++i) bind(root->show_items.items[i].expression);
      break;
    case NodeKind::sort:
      for (uint64_t i = 0; i < root->sort_keys.count; ++i) bind(root->sort_keys.items[i].key);
      break;
    case NodeKind::reduce:
      if (input == kJoinedRowsTable) return kJoinedRowsTable;
      for (uint64_t i = 0; i < root->agg_entries.count; ++i) bind(root->agg_entries.items[i].argument);
      if (root->group_keys.count > 0 && schema == nullptr) bound = status_of(ErrorCode::internal_error);
      for (uint64_t i = 0; i < root->group_keys.count; ++i) bind(root->group_keys.items[i]);
      out = kGroupRowsTable;
      break;
    case NodeKind::semi_join: {
      const uint16_t target = link_target(root, schema, input, error);
      if (*error != ErrorCode::none) return input;
      // The condition speaks of the linked rows, not the input: from table 3 linked to 7 it is
      // bound against 7, while out stays 3 because the stage passes input rows on.
      if (target >= 1 && target < kPivotRowsTable) bind_names_for_table(&bound, root->left, schema, target);
      break;
    }
    case NodeKind::attach:
      root->plan = choose_attach_strategy(root, schema, input);
      out = kJoinedRowsTable;
      break;
    case NodeKind::pivot:
    case NodeKind::two_source: out = kPivotRowsTable; break;
    default: break;
  }
  // This is the first bind failure, since bind does nothing after one.
  if (!bound.ok()) *error = bound.code;
  return out;
}

namespace {

// A key the hash join can take: a stored column of number, bool, text, date,
// time or datetime type.
bool hashable_key(const ExprNode* key, const Schema* schema, uint16_t default_table) {
  if (key == nullptr || (key->kind != NodeKind::column_index && key->kind != NodeKind::column_name)) return false;
  const uint16_t table = key->table > 0 ? static_cast<uint16_t>(key->table) : default_table;
  const TableRecord* t = table_of(schema, table);
  if (t == nullptr || key->column >= t->column_count) return false;
  const uint8_t type = t->columns[key->column].type;
  return type == 1 || (type >= 3 && type <= 12);
}

}  // namespace

// Flag 2 settles on the hash join before the other checks. Otherwise the nested loop is the answer
// whenever the keys are not shown to fit, a missing schema included.
uint32_t choose_attach_strategy(const ExprNode* attach, const Schema* schema, uint16_t input_table) {
  if ((attach->flags & 2) != 0) return kAttachHashJoin;
  if (schema == nullptr || attach->op != 0 || attach->left == nullptr) return kAttachNestedLoop;
  if (!hashable_key(attach->left, schema, input_table)) return kAttachNestedLoop;
  for (uint64_t i = 0; i < attach->attach_keys.count; ++i) {
    const AttachKey& k = attach->attach_keys.items[i];
    // Further keys get 0 instead of the input table as their default, so they are judged by the
    // table they carry. One unfit key moves the whole attach to the nested loop.
    if (k.left == nullptr || k.op != 0 || !hashable_key(k.left, schema, 0)) return kAttachNestedLoop;
  }
  return kAttachHashJoin;
}

// ---- Structural questions -------------------------------------------------------

bool expr_needs_order(const ExprNode* expr) { return window_in(expr, true, false); }
bool expr_has_own_window_fn(const ExprNode* expr) { return window_in(expr, false, true); }
bool show_needs_order(const ExprNode* show) { return any_item(show, expr_needs_order); }
bool show_has_own_window_fn(const ExprNode* show) { return any_item(show, expr_has_own_window_fn); }

// A show without a window call of its own does not end the search, while a reduce or an attach
// does, even with a window call further down.
bool window_below(const ExprNode* chain) {
  for (const ExprNode* n = chain; n != nullptr; n = n->input) {
    switch (n->kind) {
      case NodeKind::show:
        if (show_has_own_window_fn(n)) return true;
        break;
      case NodeKind::where:
      case NodeKind::sort:
      case NodeKind::take:
      case NodeKind::distinct:
      case NodeKind::semi_join: break;
      default: return false;
    }
  }
  return false;
}

uint32_t count_dup_tests(const ExprNode* expr) {
  if (expr == nullptr) return 0;
  uint32_t n = expr->kind == NodeKind::is_duplicate ? 1 : 0;
  // Returning false keeps any_child going to the end, so nested and later tests are counted too.
  any_child(expr, [&](const ExprNode* c) {
    n += count_dup_tests(c);
    return false;
  });
  return n;
}

// Depth first, the node before its children. The true returned by the callback stops the walk, so
// a later child cannot overwrite found.
const ExprNode* find_dup_test(const ExprNode* expr) {
  if (expr == nullptr) return nullptr;
  if (expr->kind == NodeKind::is_duplicate) return expr;
  const ExprNode* found = nullptr;
  any_child(expr, [&](const ExprNode* c) {
    found = find_dup_test(c);
    return found != nullptr;
  });
  return found;
}

// Returns whether the first reduce from the root has only where, sort and take above it. That one
// is marked deferred, and so is a reduce reached from a show or another reduce through those same
// stages. In where, reduce A, sort, reduce B, distinct, reduce C, A and B are marked, C is not,
// and the result is true. With a show on top, A is still marked but the result is false.
bool mark_top_reduces(ExprNode* root) {
  bool top = true;
  bool under = false;
  bool first_seen = false;
  bool result = false;
  for (ExprNode* n = root; n != nullptr; n = n->input) {
    switch (n->kind) {
      case NodeKind::reduce:
        if (!first_seen) {
          result = top;
          first_seen = true;
        }
        if (top || under) n->flags |= kReduceFlagDeferred;
        top = false;
        under = true;
        break;
      case NodeKind::where:
      case NodeKind::sort:
      case NodeKind::take: break;
      case NodeKind::show:
        top = false;
        under = true;
        break;
      default:
        top = false;
        under = false;
        break;
    }
  }
  return result;
}

}  // namespace zeq
