#include "query/planner.h"

#include <cmath>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "query/distinct_stage.h"
#include "query/pivot_stage.h"
#include "query/reduce_stage.h"
#include "query/sort_stage.h"
#include "storage/txn_overlay.h"
#include "table/junction_readers.h"
#include "storage/rowmap_version.h"

namespace zeq {

namespace {

constexpr uint16_t kMaxFormTable = 8192;

bool is_window_call(const ExprNode* n) {
  if (n == nullptr) return false;
  if (n->kind == NodeKind::neighbour) return true;
  if (n->kind != NodeKind::call) return false;
  return (n->function >= 24 && n->function <= 28) || n->function == 39 || n->function == 41;
}

// Walks left, right, third, the arguments and the match arms' results.
template <typename F>
bool any_child(const ExprNode* n, F&& f) {
  if (f(n->left) || f(n->right) || f(n->third)) return true;
  for (uint64_t i = 0; i < n->args.count; ++i) {
    if (f(n->args.items[i])) return true;
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    if (f(n->arms.items[i].result)) return true;
  }
  return false;
}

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

ErrorCode unsupported_verb(int32_t* slot, const char* verb) {
  record_thread_error(ErrorCode::unsupported, "%s: not available in this build yet", verb);
  set_slot_error(slot, ErrorCode::unsupported);
  return ErrorCode::unsupported;
}

ErrorCode planner_fault(int32_t* slot, const char* what) {
  record_thread_error(ErrorCode::internal_error, "the planner met %s: a check before it let it pass", what);
  set_slot_error(slot, ErrorCode::internal_error);
  return ErrorCode::internal_error;
}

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

uint16_t link_target(ExprNode* node, const Schema* schema, uint16_t input_table, ErrorCode* error) {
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

uint16_t attach_input_table(const ExprNode* chain, uint16_t default_code) {
  for (const ExprNode* n = chain; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::attach && pipeline_row_table(n->input, kNoPrimaryTable) != kJoinedRowsTable) {
      return pipeline_row_table(n->input, default_code);
    }
  }
  return kNoPrimaryTable;
}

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

uint16_t resolve_pipeline_tables(ExprNode* root, const Schema* schema, uint16_t primary, ErrorCode* error) {
  if (root == nullptr || *error != ErrorCode::none) return primary;
  uint16_t input = primary;
  if (root->input != nullptr) input = resolve_pipeline_tables(root->input, schema, primary, error);
  if (*error != ErrorCode::none) return input;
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
      if (target >= 1 && target < kPivotRowsTable) bind_names_for_table(&bound, root->left, schema, target);
      break;
    }
    case NodeKind::attach: out = kJoinedRowsTable; break;
    case NodeKind::pivot:
    case NodeKind::two_source: out = kPivotRowsTable; break;
    default: break;
  }
  if (!bound.ok()) *error = bound.code;
  return out;
}

// ---- Structural questions -------------------------------------------------------

bool expr_has_window_fn(const ExprNode* expr) { return window_in(expr, false, false); }
bool expr_needs_order(const ExprNode* expr) { return window_in(expr, true, false); }
bool expr_has_own_window_fn(const ExprNode* expr) { return window_in(expr, false, true); }
bool show_has_window_fn(const ExprNode* show) { return any_item(show, expr_has_window_fn); }
bool show_needs_order(const ExprNode* show) { return any_item(show, expr_needs_order); }
bool show_has_own_window_fn(const ExprNode* show) { return any_item(show, expr_has_own_window_fn); }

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
  any_child(expr, [&](const ExprNode* c) {
    n += count_dup_tests(c);
    return false;
  });
  return n;
}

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

// ---- Access paths ------------------------------------------------------------------

bool literal_to_double(const ExprNode* node, double* out) {
  if (node == nullptr || node->kind != NodeKind::literal) return false;
  const Value& v = node->value;
  if (v.kind == ValueKind::row_id) {
    if (v.payload >= (uint64_t{1} << 53)) return false;
    *out = static_cast<double>(v.payload);
    return true;
  }
  if (v.kind != ValueKind::number) return false;
  const Decimal64 d = v.payload;
  if (!decimal64_is_finite(d)) return false;
  const double x = decimal64_to_double(&d);
  const double limit = 9007199254740992.0;
  if (!(x > -limit && x < limit)) return false;
  *out = x;
  return true;
}

namespace {

uint64_t clamp_id(double v) {
  if (v <= 0) return 0;
  if (v >= 18446744073709551616.0) return ~uint64_t{0};
  return static_cast<uint64_t>(v);
}

bool is_id_ref(const ExprNode* n, uint16_t id_column) {
  return n != nullptr && n->kind == NodeKind::column_index && n->column == id_column;
}

}  // namespace

bool derive_id_range(const ExprNode* condition, uint16_t id_column, uint64_t* low, uint64_t* high) {
  if (condition == nullptr) return false;
  switch (condition->kind) {
    case NodeKind::logical_and: {
      const bool a = derive_id_range(condition->left, id_column, low, high);
      const bool b = derive_id_range(condition->right, id_column, low, high);
      return a || b;
    }
    case NodeKind::compare: {
      CompareOp op = static_cast<CompareOp>(condition->op);
      const ExprNode* literal = nullptr;
      if (is_id_ref(condition->left, id_column)) {
        literal = condition->right;
      } else if (is_id_ref(condition->right, id_column)) {
        literal = condition->left;
        if (op == CompareOp::gt) op = CompareOp::lt;
        else if (op == CompareOp::lt) op = CompareOp::gt;
        else if (op == CompareOp::ge) op = CompareOp::le;
        else if (op == CompareOp::le) op = CompareOp::ge;
      } else {
        return false;
      }
      double v = 0;
      if (!literal_to_double(literal, &v)) return false;
      const uint64_t c = clamp_id(v);
      switch (op) {
        case CompareOp::eq:
          if (v == static_cast<double>(c) && v >= 0) {
            if (c > *low) *low = c;
            if (c < *high) *high = c;
          } else {
            if (*low == 0) *low = 1;
            *high = 0;
          }
          return true;
        case CompareOp::gt:
        case CompareOp::ge:
          if (v > 0 && c > *low) *low = c;
          return true;
        case CompareOp::lt:
        case CompareOp::le:
          if (c < *high) *high = c;
          return true;
        default: return false;
      }
    }
    case NodeKind::in: {
      if (!is_id_ref(condition->left, id_column) || condition->subquery != nullptr || condition->values.count == 0) {
        return false;
      }
      uint64_t smallest = ~uint64_t{0};
      uint64_t largest = 0;
      for (uint64_t i = 0; i < condition->values.count; ++i) {
        ExprNode probe{};
        probe.kind = NodeKind::literal;
        probe.value = condition->values.items[i];
        double v = 0;
        if (!literal_to_double(&probe, &v)) return false;
        const uint64_t c = clamp_id(v);
        if (c < smallest) smallest = c;
        if (c > largest) largest = c;
      }
      if (smallest > *low) *low = smallest;
      if (largest < *high) *high = largest;
      return true;
    }
    case NodeKind::between: {
      if (!is_id_ref(condition->left, id_column)) return false;
      double a = 0;
      double b = 0;
      // Bounds that are not numbers bound nothing.
      if (!literal_to_double(condition->right, &a) || !literal_to_double(condition->third, &b)) return false;
      const uint64_t ca = clamp_id(a);
      const uint64_t cb = clamp_id(b);
      if (ca > *low) *low = ca;
      if (cb < *high) *high = cb;
      return true;
    }
    default: return false;
  }
}

bool find_presence_test(const ExprNode* condition, uint16_t* column, uint8_t* mode) {
  if (condition == nullptr) return false;
  if (condition->kind == NodeKind::logical_and) {
    return find_presence_test(condition->left, column, mode) || find_presence_test(condition->right, column, mode);
  }
  const ExprNode* operand = condition->left;
  uint8_t m = 0;
  switch (condition->kind) {
    case NodeKind::is_none:
    case NodeKind::is_empty: m = 1; break;
    case NodeKind::not_none:
    case NodeKind::is_value: m = 2; break;
    case NodeKind::logical_not:
      if (operand != nullptr && operand->kind == NodeKind::is_value) {
        m = 1;
        operand = operand->left;
      }
      break;
    default: break;
  }
  if (m == 0 || operand == nullptr || operand->kind != NodeKind::column_index || operand->column >= 64) return false;
  *column = operand->column;
  *mode = m;
  return true;
}

void plan_scan_access(ExprNode* root, const Schema* schema, uint16_t primary, const IndexManager* index_manager,
                      const TxnOverlayHooks* overlay) {
  ExprNode* where = nullptr;
  for (ExprNode* n = root; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::where && n->input != nullptr && n->input->kind == NodeKind::scan &&
        (n->input->flags & kScanFlagIdSeek) == 0) {
      where = n;
      break;
    }
  }
  if (where == nullptr) return;
  ExprNode* scan = where->input;
  scan->flags &= ~(kScanFlagIdRange | kScanFlagFillStat);
  scan->plan = 0;
  if (static_cast<uint16_t>(scan->table) != primary) return;
  uint16_t column = 0;
  uint8_t mode = 0;
  if (find_presence_test(where->left, &column, &mode)) {
    scan->flags |= kScanFlagFillStat;
    scan->plan = column | uint32_t{mode} << 16;
  }
  const TableRecord* table = table_of(schema, primary);
  if (table == nullptr) return;
  int32_t id_column = -1;
  for (uint16_t c = 0; c < table->column_count; ++c) {
    if (name_equal(table->columns[c].name, "id")) {
      id_column = c;
      break;
    }
  }
  if (id_column < 0) return;
  if (index_manager != nullptr && index_manager->can_use != nullptr && !overlay_table_pending(overlay, primary) &&
      index_manager->can_use(index_manager->user, primary, static_cast<uint16_t>(id_column), kIdColumnQuestion)) {
    return;
  }
  uint64_t low = 0;
  uint64_t high = ~uint64_t{0};
  if (derive_id_range(where->left, static_cast<uint16_t>(id_column), &low, &high)) {
    scan->flags |= kScanFlagIdRange;
    scan->skip = low;
    scan->count = high;
  }
}

IndexLookup plan_index_lookup(const ExprNode*, uint16_t, const IndexManager*, uint64_t, const ValueList*, uint32_t) {
  return IndexLookup{};
}

// ---- The stage tree ----------------------------------------------------------------

namespace {

struct Build {
  int32_t* error_slot;
  uint64_t budget;
  const IndexManager* index_manager;
  uint64_t index_context;
  const ValueList* subqueries;
  uint32_t subquery_count;
  QueryRun* run;
};

RowStream build(const ExprNode* node, uint16_t table, const Build& b);

bool failed(const Build& b) { return b.error_slot != nullptr && *b.error_slot != 0; }

RowStream build_input(const ExprNode* node, const Build& b) {
  return build(node->input, pipeline_row_table(node->input, kNoPrimaryTable), b);
}

RowStream build_scan(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t table = static_cast<uint16_t>(node->table);
  if ((node->flags & kScanFlagIdSeek) != 0) return open_id_seek_stream(table, node->skip, node->count, b.error_slot);
  RowStream s = open_table_scan(table, b.error_slot);
  if ((node->flags & kScanFlagIdRange) != 0) scan_set_id_range(s, node->skip, node->count);
  if ((node->flags & kScanFlagFillStat) != 0) {
    scan_set_fill_condition(s, static_cast<uint16_t>(node->plan & 0xFFFF), static_cast<uint8_t>(node->plan >> 16));
  }
  return s;
}

RowStream build_where(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t table = pipeline_row_table(node->input, kNoPrimaryTable);
  const uint32_t dups = count_dup_tests(node->left);
  if (dups > 0) {
    if (dups > 1 || !sort_below(node->input)) {
      planner_fault(b.error_slot, "is-duplicate not over a sorted stream of one table (or twice)");
      return empty_stream();
    }
    unsupported_verb(b.error_slot, "is-duplicate");
    return empty_stream();
  }
  QueryRun* run = b.run;
  const uint32_t first_note = run != nullptr ? run->note_count : 0;
  const ExprNode* input = node->input;
  if (input != nullptr && input->kind == NodeKind::scan && (input->flags & kScanFlagIdSeek) == 0 &&
      b.index_manager != nullptr && b.index_manager->can_use != nullptr &&
      !(run != nullptr && overlay_table_pending(run->ctx.overlay_hooks, table))) {
    IndexLookup lookup = plan_index_lookup(node->left, table, b.index_manager, b.index_context, b.subqueries,
                                           b.subquery_count);
    note_predicates(run, node->left, table, lookup.found, lookup.column, lookup.predicate_class);
  }
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  RowStream where = open_where_stage(in, node->left, table, b.error_slot);
  if (failed(b)) return where;
  if (run != nullptr && table >= 1 && table < kPivotRowsTable) {
    start_selectivity_probe(run, where, node->left, table, first_note, run->note_count, 0);
  }
  return where;
}

RowStream build_show(const ExprNode* node, uint16_t, const Build& b) {
  if (show_has_own_window_fn(node)) {
    if (!sort_below(node->input) && show_needs_order(node)) {
      planner_fault(b.error_slot, "a window function not over a sorted stream");
      return empty_stream();
    }
    unsupported_verb(b.error_slot, "window functions in show");
    return empty_stream();
  }
  return build_input(node, b);
}

bool holds_dup_test(const ExprNode* e) { return count_dup_tests(e) > 0; }

// Offers the first key of a bounded stage to the scan below so that it
// reads pages in that column's order and stops once nothing can beat the bound.
void push_scan_order(RowStream* stage_input, const ExprNode* sort_input, const ExprNode* key, bool descending,
                     const ScanBound* bound, uint16_t table, QueryRun* run) {
  const ExprNode* n = sort_input;
  while (n != nullptr && n->kind == NodeKind::where) {
    if (holds_dup_test(n->left)) return;
    n = n->input;
  }
  if (n == nullptr || n->kind != NodeKind::scan || key == nullptr || key->kind != NodeKind::column_index) return;
  if (static_cast<uint16_t>(n->table) != table || run == nullptr || run->ctx.schema == nullptr) return;
  const TableRecord* record = schema_table_by_id(*run->ctx.schema, table);
  if (record == nullptr || key->column >= record->column_count) return;
  const ColumnRecord& column = record->columns[key->column];
  const bool is_number = column.type == code_of(ColumnType::number);
  const bool is_moment = column.type >= 8 && column.type <= 12;
  const bool is_id = is_number && name_equal(column.name, "id");
  if (!is_number && !is_moment) return;
  if (is_number && !is_id && descending) return;
  RowStream* s = stage_input;
  for (;;) {
    WhereState* w = where_stage_state(*s);
    if (w == nullptr || w->joined_rows != 0 || w->groups != 0 || w->pivot_rows != 0) break;
    s = &w->input;
  }
  // Without page key ranges the scan could order no page but by id: it
  // would then deliver nothing, so only the id key goes unaided.
  const IndexManager* im = run->ctx.index_manager;
  if (!is_id && (im == nullptr || im->page_key_ranges == nullptr)) return;
  unwrap_counting_stage(*s);
  scan_set_page_order(*s, bound, key->column, descending, is_id);
}

RowStream build_sort(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t source = pipeline_row_table(node->input, kNoPrimaryTable);
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  return open_sort_stage(in, static_cast<uint16_t>(node->sort_keys.count), node->sort_keys.items, source, b.budget,
                         b.error_slot);
}

RowStream build_reduce(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t source = pipeline_row_table(node->input, kNoPrimaryTable);
  const bool per_cell = (node->flags & kReduceFlagDeferred) != 0;
  if (node->agg_entries.count > 0xFFFF || node->group_keys.count > 0xFFFF) {
    planner_fault(b.error_slot, "a reduce with too many entries");
    return empty_stream();
  }
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  const uint16_t entries = static_cast<uint16_t>(node->agg_entries.count);
  if (node->group_keys.count > 0) {
    return open_group_stage(in, static_cast<uint16_t>(node->group_keys.count), node->group_keys.items, entries,
                            node->agg_entries.items, source, b.error_slot, per_cell, (node->flags & 1) != 0,
                            node->third);
  }
  RowStream reduce = open_reduce_stage(in, entries, node->agg_entries.items, source, b.error_slot, per_cell);
  if (failed(b)) return reduce;
  const SingleAggregateColumn single = reduce_single_aggregate_column(reduce);
  if (single.column != nullptr) {
    push_scan_order(reduce_stage_input(reduce), node->input, single.column, single.is_max, single.best, source, b.run);
  }
  return reduce;
}

RowStream build_distinct(const ExprNode* node, uint16_t, const Build& b) {
  const ExprNode* keys[kMaxDistinctKeys];
  uint16_t key_count = 0;
  const ExprNode* show = node->input;
  if (show != nullptr && show->kind == NodeKind::show) {
    for (uint64_t i = 0; i < show->show_items.count && key_count < kMaxDistinctKeys; ++i) {
      if (show->show_items.items[i].expression != nullptr) keys[key_count++] = show->show_items.items[i].expression;
    }
  }
  const uint16_t table = pipeline_row_table(node->input, kNoPrimaryTable);
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  return open_distinct_stage(in, key_count > 0 ? keys : nullptr, key_count, table,
                             b.budget == 0 ? kDefaultBlockingBudget : b.budget, b.error_slot);
}

RowStream build_take(const ExprNode* node, uint16_t, const Build& b) {
  const ExprNode* sort = node->input;
  if (sort != nullptr && sort->kind == NodeKind::sort && node->count >= 1 && node->count + node->skip >= node->count &&
      node->count + node->skip <= kMaxTopKRows && sort->sort_keys.count <= kMaxSortKeys) {
    const uint16_t source = pipeline_row_table(sort->input, kNoPrimaryTable);
    if (source >= 1 && source < kPivotRowsTable && !window_below(sort->input) && !sort_below(sort->input)) {
      RowStream in = build_input(sort, b);
      if (failed(b)) return in;
      RowStream topk = open_topk_stage(in, static_cast<uint16_t>(sort->sort_keys.count), sort->sort_keys.items, source,
                                       static_cast<uint32_t>(node->count), static_cast<uint32_t>(node->skip),
                                       b.error_slot);
      if (failed(b) || sort->sort_keys.count == 0) return topk;
      push_scan_order(topk_input(topk), sort->input, sort->sort_keys.items[0].key,
                      sort->sort_keys.items[0].descending != 0, topk_bound(topk), source, b.run);
      return topk;
    }
  }
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  return open_take_stage(in, node->count, node->skip, b.error_slot);
}

RowStream build_unsupported(const char* verb, const Build& b) {
  unsupported_verb(b.error_slot, verb);
  return empty_stream();
}

RowStream build(const ExprNode* node, uint16_t table, const Build& b) {
  if (node == nullptr) {
    planner_fault(b.error_slot, "a null node of the pipeline");
    return empty_stream();
  }
  switch (node->kind) {
    case NodeKind::scan: return build_scan(node, table, b);
    case NodeKind::where: return build_where(node, table, b);
    case NodeKind::show: return build_show(node, table, b);
    case NodeKind::take: return build_take(node, table, b);
    case NodeKind::linked_rows:
      if (node->input != nullptr) return build_unsupported("junction traverse with an input", b);
      return build_unsupported("junction traverse", b);
    case NodeKind::unsupported_7:
    case NodeKind::unsupported_10:
    case NodeKind::unsupported_11: return build_unsupported("this stage", b);
    case NodeKind::follow: return build_unsupported("follow", b);
    case NodeKind::sort: return build_sort(node, table, b);
    case NodeKind::reduce: return build_reduce(node, table, b);
    case NodeKind::distinct: return build_distinct(node, table, b);
    case NodeKind::semi_join: return build_unsupported("semi-join", b);
    case NodeKind::attach: return build_unsupported("attach", b);
    case NodeKind::pivot: {
      RowStream in = build_input(node, b);
      if (failed(b)) return in;
      return open_pivot_stage(in, node, b.error_slot);
    }
    case NodeKind::two_source:
      if (node->two_source == nullptr) {
        set_slot_error(b.error_slot, ErrorCode::internal_error);
        return empty_stream();
      }
      return build_unsupported("diff", b);
    default: set_slot_error(b.error_slot, ErrorCode::invalid_argument); return empty_stream();
  }
}

}  // namespace

RowStream build_stage_tree(const ExprNode* node, uint16_t table, int32_t* error_slot, uint64_t blocking_budget,
                           const IndexManager* index_manager, uint64_t index_context, const ValueList* subqueries,
                           uint32_t subquery_count, QueryRun* run) {
  const Build b{error_slot, blocking_budget, index_manager, index_context, subqueries, subquery_count, run};
  return build(node, table, b);
}

// ---- Query forms ------------------------------------------------------------------

void form_add_token(FormTokenSet& set, uint32_t token) {
  for (uint32_t i = 0; i < set.count; ++i) {
    if (set.tokens[i] == token) return;
  }
  if (set.count < kFormTokens) {
    set.tokens[set.count++] = token;
    return;
  }
  set.overflow = 1;
  uint32_t largest = 0;
  for (uint32_t i = 1; i < set.count; ++i) {
    if (set.tokens[i] > set.tokens[largest]) largest = i;
  }
  if (token < set.tokens[largest]) set.tokens[largest] = token;
}

namespace {

constexpr uint32_t kind_bits(uint32_t kind) { return kind << 27; }
uint32_t table_field(int32_t table) {
  return table >= 1 && table <= kMaxFormTable ? static_cast<uint32_t>(table) << 6 : 0;
}

uint8_t form_class(const ExprNode* n) {
  switch (n->kind) {
    case NodeKind::compare:
      if (n->op == static_cast<uint8_t>(CompareOp::like)) return 7;
      return n->op <= 1 ? 0 : 1;
    case NodeKind::between: return 1;
    case NodeKind::in:
    case NodeKind::match: return 2;
    case NodeKind::contains: return 3;
    case NodeKind::like: {
      const ExprNode* p = n->right;
      if (n->flags != 0 || p == nullptr || p->kind != NodeKind::literal || p->value.kind != ValueKind::text) return 7;
      const char* t = value_bytes(p->value);
      const uint64_t len = p->value.payload;
      if (len >= 2 && t[0] == '%' && t[len - 1] == '%') {
        for (uint64_t i = 1; i + 1 < len; ++i) {
          if (t[i] != '%') return 3;
        }
        return 7;
      }
      return 4;
    }
    case NodeKind::call:
      return n->function == 20 || n->function == 21 || n->function == 22 ? 5 : 255;
    case NodeKind::is_none:
    case NodeKind::not_none:
    case NodeKind::is_empty:
    case NodeKind::not_empty:
    case NodeKind::is_value:
    case NodeKind::is_blank:
    case NodeKind::not_blank: return 6;
    default: return 255;
  }
}

void predicate_tokens(const ExprNode* n, int32_t table, uint32_t flags, FormTokenSet& set) {
  if (n == nullptr) return;
  if (n->kind == NodeKind::logical_and) {
    predicate_tokens(n->left, table, flags, set);
    predicate_tokens(n->right, table, flags, set);
    return;
  }
  if (n->kind == NodeKind::logical_or) {
    predicate_tokens(n->left, table, flags | 0x02000000, set);
    predicate_tokens(n->right, table, flags | 0x02000000, set);
    return;
  }
  if (n->kind == NodeKind::logical_not) {
    predicate_tokens(n->left, table, flags ^ 0x01000000, set);
    return;
  }
  const uint8_t cls = form_class(n);
  const ExprNode* column = nullptr;
  if (cls != 255) {
    const ExprNode* first = n->kind == NodeKind::call ? (n->args.count > 0 ? n->args.items[0] : nullptr) : n->left;
    if (first != nullptr && first->kind == NodeKind::column_index) column = first;
    else if (n->kind == NodeKind::compare && n->right != nullptr && n->right->kind == NodeKind::column_index) {
      column = n->right;
    }
  }
  uint32_t f = flags;
  if (n->kind == NodeKind::compare && n->op == static_cast<uint8_t>(CompareOp::ne)) f ^= 0x01000000;
  const int32_t own = column != nullptr && column->table >= 1 ? column->table : table;
  if (column != nullptr && own >= 1 && own <= kMaxFormTable) {
    form_add_token(set, kind_bits(2) | table_field(own) | (column->column & 63u) | uint32_t{cls} << 20 | f);
  } else {
    form_add_token(set, kind_bits(3) | table_field(table) | f);
  }
}

uint16_t pipeline_tokens(const ExprNode* n, const Schema* schema, FormTokenSet& set) {
  if (n == nullptr) return kNoPrimaryTable;
  switch (n->kind) {
    case NodeKind::scan:
      form_add_token(set, kind_bits(1) | table_field(n->table));
      return static_cast<uint16_t>(n->table);
    case NodeKind::linked_rows:
      form_add_token(set, kind_bits(1) | table_field(n->junction_table));
      return n->junction_table;
    case NodeKind::where: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      predicate_tokens(n->left, t >= 1 && t <= kMaxFormTable ? t : 0, 0, set);
      return t;
    }
    case NodeKind::sort: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      for (uint64_t i = 0; i < n->sort_keys.count; ++i) {
        const SortKey& k = n->sort_keys.items[i];
        const uint32_t fl = uint32_t{k.descending} << 20;
        if (k.key != nullptr && k.key->kind == NodeKind::column_index) {
          const int32_t own = k.key->table >= 1 ? k.key->table : t;
          form_add_token(set, kind_bits(4) | table_field(own) | (k.key->column & 63u) | fl);
        } else {
          form_add_token(set, kind_bits(5) | fl);
        }
      }
      return t;
    }
    case NodeKind::take: form_add_token(set, kind_bits(8)); return pipeline_tokens(n->input, schema, set);
    case NodeKind::distinct: form_add_token(set, kind_bits(12)); return pipeline_tokens(n->input, schema, set);
    case NodeKind::reduce: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      form_add_token(set, kind_bits(7));
      for (uint64_t i = 0; i < n->group_keys.count; ++i) {
        const ExprNode* k = n->group_keys.items[i];
        while (k != nullptr && k->kind == NodeKind::named) k = k->left;
        if (k != nullptr && k->kind == NodeKind::column_index) {
          const int32_t own = k->table >= 1 && k->table <= kMaxFormTable ? k->table : t;
          form_add_token(set, kind_bits(6) | table_field(own) | (k->column & 63u));
        }
      }
      return n->group_keys.count > 0 ? kGroupRowsTable : t;
    }
    case NodeKind::attach:
      pipeline_tokens(n->input, schema, set);
      form_add_token(set, kind_bits(9) | table_field(n->table));
      return kJoinedRowsTable;
    case NodeKind::follow: {
      pipeline_tokens(n->input, schema, set);
      if (n->table <= 0) return kJoinedRowsTable;
      form_add_token(set, kind_bits(10) | table_field(n->table));
      return static_cast<uint16_t>(n->table);
    }
    case NodeKind::semi_join: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      form_add_token(set, kind_bits(11) | table_field(n->table) | ((n->flags & 1) << 24));
      return t;
    }
    default: return pipeline_tokens(n->input, schema, set);
  }
}

}  // namespace

void build_query_form(QueryRun* run, const ExprNode* root, const Schema* schema, uint16_t primary) {
  FormTokenSet& set = run->form;
  set.count = 0;
  set.overflow = 0;
  set.table = static_cast<int16_t>(primary);
  pipeline_tokens(root, schema, set);
  for (uint32_t i = 1; i < set.count; ++i) {
    for (uint32_t j = i; j > 0 && set.tokens[j - 1] > set.tokens[j]; --j) std::swap(set.tokens[j - 1], set.tokens[j]);
  }
}

uint8_t predicate_class(const ExprNode* p, int16_t* column) {
  if (p == nullptr) return kNoPredicateClass;
  auto col = [](const ExprNode* n) { return n != nullptr && n->kind == NodeKind::column_index; };
  auto lit = [](const ExprNode* n) {
    return n != nullptr && n->kind == NodeKind::literal && n->value.kind != ValueKind::none;
  };
  switch (p->kind) {
    case NodeKind::compare: {
      const CompareOp op = static_cast<CompareOp>(p->op);
      if (op == CompareOp::ne || op == CompareOp::like) return kNoPredicateClass;
      const ExprNode* c = nullptr;
      if (col(p->left) && lit(p->right)) c = p->left;
      else if (col(p->right) && lit(p->left)) c = p->right;
      if (c == nullptr) return kNoPredicateClass;
      *column = static_cast<int16_t>(c->column);
      return op == CompareOp::eq ? 0 : 1;
    }
    case NodeKind::between:
      if (!col(p->left)) return kNoPredicateClass;
      *column = static_cast<int16_t>(p->left->column);
      return 1;
    case NodeKind::in:
    case NodeKind::contains:
      if (!col(p->left)) return kNoPredicateClass;
      *column = static_cast<int16_t>(p->left->column);
      return p->kind == NodeKind::in ? 2 : 3;
    case NodeKind::like: {
      if (!col(p->left)) return kNoPredicateClass;
      *column = static_cast<int16_t>(p->left->column);
      const uint8_t cls = form_class(p);
      return cls == 3 || cls == 4 ? cls : 6;
    }
    case NodeKind::call:
      if ((p->function == 20 || p->function == 21 || p->function == 22) && p->args.count > 0 && col(p->args.items[0])) {
        *column = static_cast<int16_t>(p->args.items[0]->column);
        return 5;
      }
      return kNoPredicateClass;
    default: return kNoPredicateClass;
  }
}

namespace {

template <typename F>
void each_conjunct(const ExprNode* c, F&& f) {
  if (c == nullptr) return;
  if (c->kind == NodeKind::logical_and) {
    each_conjunct(c->left, f);
    each_conjunct(c->right, f);
    return;
  }
  f(c);
}

void map_probe_conjuncts(QueryRun* run, SelectivityProbe& probe, const ExprNode* condition) {
  probe.mapped = 0;
  each_conjunct(condition, [&](const ExprNode* c) {
    int16_t column = -1;
    const uint8_t cls = predicate_class(c, &column);
    int32_t found = -1;
    if (cls != kNoPredicateClass) {
      for (uint32_t i = 0; i < probe.note_count; ++i) {
        const PredicateNote& n = run->notes[probe.first_note + i];
        if (n.table == probe.table && n.column == column && n.predicate_class == cls) {
          found = static_cast<int32_t>(i);
          break;
        }
      }
    }
    if (found < 0 || probe.mapped >= kProbeSlots) {
      probe.partial = 1;
      return;
    }
    probe.conjuncts[probe.mapped] = c;
    probe.conjunct_note[probe.mapped] = static_cast<uint8_t>(found);
    ++probe.mapped;
  });
}

}  // namespace

void note_predicates(QueryRun* run, const ExprNode* condition, uint16_t table, bool found, uint16_t served_column,
                     uint8_t served_class) {
  if (run == nullptr) return;
  each_conjunct(condition, [&](const ExprNode* c) {
    int16_t column = -1;
    const uint8_t cls = predicate_class(c, &column);
    if (cls == kNoPredicateClass || run->note_count >= kMaxNotes) return;
    for (uint32_t i = 0; i < run->note_count; ++i) {
      const PredicateNote& n = run->notes[i];
      if (n.table == static_cast<int16_t>(table) && n.column == column && n.predicate_class == cls) return;
    }
    PredicateNote& n = run->notes[run->note_count++];
    n = PredicateNote{};
    n.table = static_cast<int16_t>(table);
    n.column = column;
    n.predicate_class = cls;
    n.served = found && column == static_cast<int16_t>(served_column) && cls == served_class ? 1 : 0;
  });
}

void start_selectivity_probe(QueryRun* run, RowStream& where_stream, const ExprNode* condition, uint16_t table,
                             uint32_t first_note, uint32_t end_note, uint8_t source) {
  if (run == nullptr || end_note <= first_note || end_note - first_note > kProbeSlots) return;
  SelectivityProbe& probe = run->probe;
  const PredicateHook* hook = run->ctx.predicate_hook;
  if (probe.active != 0 || hook == nullptr || hook->note == nullptr) return;
  if (hook->filter != nullptr && !hook->filter(hook->user, table, condition)) return;
  probe = SelectivityProbe{};
  probe.table = static_cast<int16_t>(table);
  probe.source = source;
  probe.first_note = static_cast<uint8_t>(first_note);
  probe.note_count = static_cast<uint8_t>(end_note - first_note);
  map_probe_conjuncts(run, probe, condition);
  probe.active = 1;
  if (WhereState* w = where_stage_state(where_stream)) w->probe = &probe;
}

bool finish_selectivity_probe(QueryRun* run, SelectivitySummary* summary) {
  SelectivityProbe& probe = run->probe;
  *summary = SelectivitySummary{};
  if (probe.active == 0 || probe.complete == 0 || probe.weighted_samples == 0) return false;
  uint64_t base = 0;
  if (probe.source == 1) {
    const TableRowMap* rowmap = nullptr;
    for (uint32_t i = 0; i < run->table_count; ++i) {
      if (run->table_ids[i] == probe.table) rowmap = &run->tables[i];
    }
    if (rowmap == nullptr) return false;
    base = rowmap->version != nullptr ? rowmap->version->covered : 0;
  } else {
    base = probe.rows_evaluated;
  }
  if (base == 0) return false;
  double product = 1.0;
  for (uint32_t i = 0; i < probe.note_count; ++i) {
    PredicateNote& note = run->notes[probe.first_note + i];
    const double share = static_cast<double>(probe.weighted_passes[i]) / static_cast<double>(probe.weighted_samples);
    product *= share;
    if (probe.source == 0 || note.served != 0) {
      uint64_t estimate = static_cast<uint64_t>(static_cast<double>(probe.rows_evaluated) * share + 0.5);
      if (estimate > base) estimate = base;
      note.base_rows = base;
      note.estimated_rows = estimate;
    }
  }
  summary->words[0] = base;
  summary->words[1] = probe.rows_passed;
  summary->count = 2;
  if (probe.source == 0 && probe.partial == 0 && probe.note_count >= 2) {
    summary->words[2] = base;
    summary->words[3] = probe.rows_passed;
    summary->words[4] = static_cast<uint64_t>(product * static_cast<double>(base) * 1024.0 + 0.5);
    summary->count = 5;
  }
  return true;
}

}  // namespace zeq
