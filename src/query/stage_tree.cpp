/*
 * Builds the tree of RowStream stages for a planned query, a chain of nodes linked through input,
 * and decides beforehand how the scan at its bottom may skip rows. The access path functions read
 * the where's condition and leave an id range or a presence test on the scan node, where
 * build_scan finds them again, so planning has to run before building. build picks a builder by
 * the node's kind, and streams are opened from the scan upwards. Errors travel through one shared
 * slot, not the return value, so builders look at it between opens and pass up the stream they
 * hold.
 */
#include "query/planner.h"

#include <cmath>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "query/planner_support.h"
#include "query/attach_stage.h"
#include "query/column_batch.h"
#include "query/distinct_stage.h"
#include "query/index_lookups.h"
#include "query/first_of_group_stage.h"
#include "query/is_duplicate_stage.h"
#include "query/link_stages.h"
#include "query/diff_stage.h"
#include "query/pivot_stage.h"
#include "query/query_run.h"
#include "query/reduce_stage.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "query/sort_stage.h"
#include "query/window_stage.h"
#include "storage/rowmap_version.h"
#include "table/page_source.h"

namespace zeq {

// ---- Access paths ------------------------------------------------------------------

bool literal_to_double(const ExprNode* node, double* out) {
  // Gives false, with *out untouched, for whatever cannot serve as an id bound. Fractions are let
  // through: 2.5 stays 2.5, and the callers decide how to cut it.
  if (node == nullptr || node->kind != NodeKind::literal) return false;
  const Value& v = node->value;
  if (v.kind == ValueKind::row_id) {
    // From 2^53 up not each integer has its own double. Such a row id is refused instead of
    // rounded, since 2^53 + 1 would turn into 2^53 and move the bound.
    if (v.payload >= (uint64_t{1} << 53)) return false;
    *out = static_cast<double>(v.payload);
    return true;
  }
  if (v.kind != ValueKind::number) return false;
  const Decimal64 d = v.payload;
  if (!decimal64_is_finite(d)) return false;
  const double x = decimal64_to_double(&d);
  // This is 2^53, the same limit as for row ids, applied on both sides and exclusive.
  const double limit = 9007199254740992.0;
  if (!(x > -limit && x < limit)) return false;
  *out = x;
  return true;
}

namespace {

// Converting a double outside the range of uint64_t is undefined in C++, so both ends are cut off
// first: -3 gives 0, and 2^64 or more gives the largest id. A fraction is dropped, 2.5 giving 2.
uint64_t clamp_id(double v) {
  if (v <= 0) return 0;
  if (v >= 18446744073709551616.0) return ~uint64_t{0};
  return static_cast<uint64_t>(v);
}

// Compares the column's index and no table, so it only means something for a condition over the
// rows of one table.
bool is_id_ref(const ExprNode* n, uint16_t id_column) {
  return n != nullptr && n->kind == NodeKind::column_index && n->column == id_column;
}

}  // namespace

// Narrows the range from *low to *high, both ends included, and tells whether the condition
// bounded it. The caller sets the widest range first, and false means that neither end was
// touched. The range may hold ids the condition rejects but must not lose one it accepts, so the
// where still has to test each row.
bool derive_id_range(const ExprNode* condition, uint16_t id_column, uint64_t* low, uint64_t* high) {
  if (condition == nullptr) return false;
  switch (condition->kind) {
    case NodeKind::logical_and: {
      // Both sides run before the results are joined; a short circuit would lose the upper end of
      // id > 10 and id < 20. One side that bounds nothing does no harm, because an and can only
      // remove rows. An or gets no such treatment and ends in the default case.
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
        // With the id on the right the comparison is turned round: 10 < id is handled as id > 10.
        // Equality reads the same both ways and needs no change.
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
          // No id equals a negative or fractional literal. For id = 2.5, c is 2 and differs from
          // v, so the range is made empty by putting low above high: 1 and 0. A low that is
          // already above 0 can stay, since high becomes 0.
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
          // The strict and the inclusive comparison share one bound. id > 10 keeps 10 in the
          // range, one id too many, which the where drops. A literal of zero or less bounds
          // nothing from below.
          if (v > 0 && c > *low) *low = c;
          return true;
        case CompareOp::lt:
        case CompareOp::le:
          // The bound is not lowered by one for the strict form: id < 2.5 is cut to 2, and id 2
          // does match.
          if (c < *high) *high = c;
          return true;
        default: return false;
      }
    }
    case NodeKind::in: {
      // An empty list is turned down here because the start values below, smallest at the maximum
      // and largest at 0, would otherwise be written out as a range.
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
        // One value without a usable number gives up the whole list. The ends are gathered in
        // locals, so nothing has been written to *low or *high by then. The list 7, 3, 12 becomes
        // the range 3 to 12, and the where removes the ids between that are not listed.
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
      // The lower bound is cut downwards, which can only widen the range: between 2.5 and 7.5
      // becomes 2 to 7.
      const uint64_t ca = clamp_id(a);
      const uint64_t cb = clamp_id(b);
      if (ca > *low) *low = ca;
      if (cb < *high) *high = cb;
      return true;
    }
    default: return false;
  }
}

// Looks through the ands of a condition for a test of whether a bare column holds a value, and
// reports mode 1 for absent or empty and mode 2 for present. The first hit wins, left before
// right. An or is not entered, because a row that fails one of its sides may pass the other.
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
      // Not over is_value means the same as absent, so the operand moves one level further down to
      // reach the column. A not over other tests leaves m at 0 and gives no hint.
      if (operand != nullptr && operand->kind == NodeKind::is_value) {
        m = 1;
        operand = operand->left;
      }
      break;
    default: break;
  }
  // Both outputs are written only past this check, so a left side that fails leaves nothing behind
  // for the right side's search.
  if (m == 0 || operand == nullptr || operand->kind != NodeKind::column_index || operand->column >= 64) return false;
  *column = operand->column;
  *mode = m;
  return true;
}

// Finds the topmost where that sits directly on a scan and records on that scan node what the
// condition lets it skip. The tree is changed in place, and without such a where it stays as it
// was.
void plan_scan_access(ExprNode* root, const Schema* schema, uint16_t primary, const IndexManager* index_manager,
                      const PageSource* overlay) {
  ExprNode* where = nullptr;
  // A scan that is already an id seek is passed over: its skip and count hold the seek's own
  // arguments, which a range would overwrite.
  for (ExprNode* n = root; n != nullptr; n = n->input) {
    if (n->kind == NodeKind::where && n->input != nullptr && n->input->kind == NodeKind::scan &&
        (n->input->flags & kScanFlagIdSeek) == 0) {
      where = n;
      break;
    }
  }
  if (where == nullptr) return;
  ExprNode* scan = where->input;
  // Hints from an earlier planning of the same tree are cleared before the early returns below, so
  // none of them can leave an old range or presence test in force.
  scan->flags &= ~(kScanFlagIdRange | kScanFlagFillStat);
  scan->plan = 0;
  if (static_cast<uint16_t>(scan->table) != primary) return;
  uint16_t column = 0;
  uint8_t mode = 0;
  if (find_presence_test(where->left, &column, &mode)) {
    scan->flags |= kScanFlagFillStat;
    // The column goes into the low 16 bits and the mode above them: column 3 with mode 2 is
    // 0x20003. build_scan takes it apart the same way.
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
  // Without an id column there is no range, but a presence test recorded above still stands.
  if (id_column < 0) return;
  // If an index can answer for the id column, the range is left out and build_where gets to try
  // the lookup. Pending rows in the overlay keep build_where from using an index, so in that case
  // the range is worked out after all.
  if (index_manager != nullptr && index_manager->can_use != nullptr && !page_source_table_pending(overlay, primary) &&
      index_manager->can_use(index_manager->user, primary, static_cast<uint16_t>(id_column), kIdColumnQuestion)) {
    return;
  }
  uint64_t low = 0;
  uint64_t high = ~uint64_t{0};
  if (derive_id_range(where->left, static_cast<uint16_t>(id_column), &low, &high)) {
    // For an id range, skip and count hold its lowest and highest id, both included, and not
    // numbers of rows.
    scan->flags |= kScanFlagIdRange;
    scan->skip = low;
    scan->count = high;
  }
}

// ---- The stage tree ----------------------------------------------------------------

namespace {

// What the builders share during one build, handed down by const reference. The error slot and the
// run behind its pointers do change while the tree grows.
struct Build {
  int32_t* error_slot;
  // Zero is replaced by kDefaultBlockingBudget for distinct alone; the other stages that take a
  // budget get it as it is.
  uint64_t budget;
  const IndexManager* index_manager;
  uint64_t index_context;
  const ValueList* subqueries;
  uint32_t subquery_count;
  // May be null. The tree is still built then, but without observations, selectivity probes,
  // narrowed sort copies or a pushed scan order.
  QueryRun* run;
  const ExprNode* root;  // of the whole pipeline, whose rows the run's caller reads
};

RowStream build(const ExprNode* node, uint16_t table, const Build& b);

// The slot is not cleared in this code, so an error already in it counts from the first check on.
// With a null slot nothing counts as failed and building runs to the end.
bool failed(const Build& b) { return b.error_slot != nullptr && *b.error_slot != 0; }

// The table is worked out from the input itself and not taken from the node above, since the rows
// on the two sides of a stage can belong to different tables.
RowStream build_input(const ExprNode* node, const Build& b) {
  return build(node->input, pipeline_row_table(node->input, kNoPrimaryTable), b);
}

RowStream build_scan(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t table = static_cast<uint16_t>(node->table);
  // The seek has to be handled before the range, because both keep their numbers in skip and count
  // and only the flag tells which meaning applies.
  if ((node->flags & kScanFlagIdSeek) != 0) return open_id_seek_stream(table, node->skip, node->count, b.error_slot);
  RowStream s = open_table_scan(table, b.error_slot);
  if ((node->flags & kScanFlagIdRange) != 0) scan_set_id_range(s, node->skip, node->count);
  if ((node->flags & kScanFlagFillStat) != 0) {
    scan_set_fill_condition(s, static_cast<uint16_t>(node->plan & 0xFFFF), static_cast<uint8_t>(node->plan >> 16));
  }
  return s;
}

// The where over the is-duplicate stage, which needs the whole sorted input
// and the keys of the sort nearest below.
RowStream build_duplicate_where(const ExprNode* node, uint16_t table, const Build& b) {
  // The loop has no null test. It relies on build_where having made sure that a sort lies below.
  const ExprNode* sort = node->input;
  while (sort->kind != NodeKind::sort) sort = sort->input;
  // build_where lets exactly one is-duplicate test through, so this is the one that was counted.
  const ExprNode* test = find_dup_test(node->left);
  const ExprNode* cond = node->left;
  const TableRecord* record = b.run != nullptr ? table_of(b.run->ctx.schema, table) : nullptr;
  // If the condition is nothing but not is-duplicate, straight over the sort, keeping the first
  // row of each group gives the same rows. One stage then replaces the sort, the marking and the
  // where. A window function below the sort rules this out.
  if (node->input == sort && cond != nullptr && cond->kind == NodeKind::logical_not && cond->left == test &&
      record != nullptr && !window_below(sort->input) &&
      first_of_group_applies(*record, table, sort->sort_keys.items, static_cast<uint32_t>(sort->sort_keys.count))) {
    // Builds what lies under the sort, so the sort node gets no stage of its own.
    RowStream in = build_input(sort, b);
    if (failed(b)) return in;
    return open_first_of_group_stage(in, table, cond, test->args.items, static_cast<uint32_t>(test->args.count),
                                     sort->sort_keys.items, static_cast<uint32_t>(sort->sort_keys.count), b.budget,
                                     b.error_slot);
  }
  // The general way: the sorted rows are marked first, then an ordinary where tests the whole
  // condition, including whatever stands beside the is-duplicate test.
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  RowStream marked = open_is_duplicate_stage(in, table, test->args.items, static_cast<uint32_t>(test->args.count),
                                             sort->sort_keys.items, static_cast<uint32_t>(sort->sort_keys.count),
                                             b.error_slot);
  if (failed(b)) return marked;
  return open_where_stage(marked, node->left, table, b.error_slot);
}

// The where over a lookup's candidates: it tests each one again.
RowStream where_over_lookup(const ExprNode* node, uint16_t table, IndexLookup& lookup, uint32_t first_note,
                            const Build& b) {
  QueryRun* run = b.run;
  // plan_index_lookup takes no error slot, so the stream gets it here, before other stages are put
  // on top.
  attach_scan_error_slot(lookup.stream, b.error_slot);
  if (run != nullptr && run->observation_count < kMaxObservations && lookup.predicate_class != kNoPredicateClass) {
    AccessObservation& o = run->observations[run->observation_count];
    o = AccessObservation{table, lookup.column, lookup.predicate_class, 0, 0};
    // The count moves on only if the stream could be wrapped; otherwise the next lookup fills the
    // same observation again.
    if (wrap_counting_stage(lookup.stream, &o)) ++run->observation_count;
  }
  RowStream where = open_where_stage(lookup.stream, node->left, table, b.error_slot);
  if (failed(b)) return where;
  // The final argument is 1 for rows from a lookup; build_where passes 0 when it reads its input
  // in full.
  if (run != nullptr) start_selectivity_probe(run, where, node->left, table, first_note, run->note_count, 1);
  return where;
}

RowStream build_where(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t table = pipeline_row_table(node->input, kNoPrimaryTable);
  const uint32_t dups = count_dup_tests(node->left);
  // This has to come before the index is tried, since an is-duplicate test depends on sorted
  // neighbours and not on a row alone.
  if (dups > 0) {
    if (dups > 1 || !sort_below(node->input)) {
      planner_fault(b.error_slot, "is-duplicate not over a sorted stream of one table (or twice)");
      return empty_stream();
    }
    return build_duplicate_where(node, table, b);
  }
  QueryRun* run = b.run;
  // Taken before note_predicates runs, so the probe can be given the notes added from here on.
  const uint32_t first_note = run != nullptr ? run->note_count : 0;
  const ExprNode* input = node->input;
  // A lookup replaces the scan as a whole, so it is tried only when the where lies directly on a
  // plain scan. Pending rows of the table turn it down.
  if (input != nullptr && input->kind == NodeKind::scan && (input->flags & kScanFlagIdSeek) == 0 &&
      b.index_manager != nullptr && b.index_manager->can_use != nullptr &&
      !(run != nullptr && page_source_table_pending(run->ctx.overlay_hooks, table))) {
    IndexLookup lookup = plan_index_lookup(node->left, table, b.index_manager, b.index_context, b.subqueries,
                                           b.subquery_count);
    // The predicates are noted even when no index was found, and the notes say which it was.
    note_predicates(run, node->left, table, lookup.found, lookup.column, lookup.predicate_class);
    if (lookup.found) return where_over_lookup(node, table, lookup, first_note, b);
  }
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  RowStream where = open_where_stage(in, node->left, table, b.error_slot);
  if (failed(b)) return where;
  // Table 0 and the ids from kPivotRowsTable up get no probe. build_take draws the same line for
  // its bounded sort.
  if (run != nullptr && table >= 1 && table < kPivotRowsTable) {
    start_selectivity_probe(run, where, node->left, table, first_note, run->note_count, 0);
  }
  return where;
}

// A show of plain stored columns straight over a sort: the rows the sort
// stages are read in those columns only, so its copies need hold no more.
void narrow_sort_copies(const ExprNode* show, const RowStream& sorted, const Build& b) {
  const ExprNode* sort = show->input;
  if (sort == nullptr || sort->kind != NodeKind::sort || b.run == nullptr || b.run->ctx.schema == nullptr) return;
  const uint16_t table = pipeline_row_table(sort->input, kNoPrimaryTable);
  const TableRecord* record = schema_table_by_id(*b.run->ctx.schema, table);
  // More items than the local array holds means no narrowing, and the sort keeps its full copies.
  if (record == nullptr || show->show_items.count > 64) return;
  uint16_t columns[64];
  uint16_t count = 0;
  for (uint32_t i = 0; i < show->show_items.count; ++i) {
    const int32_t column = plain_column_read(show->show_items.items[i].expression, table, *record);
    // A single item that is not a plain column ends the attempt, as it may read columns this list
    // would lack.
    if (column < 0) return;
    // A link is read from its junction by the row's id, not from the row.
    if (record->columns[column].type == code_of(ColumnType::link)) continue;
    bool listed = false;
    // A column shown twice is listed once: name, age, name gives two columns. This also keeps
    // count within the array.
    for (uint16_t k = 0; k < count; ++k) listed = listed || columns[k] == column;
    if (!listed) columns[count++] = static_cast<uint16_t>(column);
  }
  sort_stage_read_columns(sorted, columns, count, show == b.root);
}

RowStream build_show(const ExprNode* node, uint16_t, const Build& b) {
  // A show without a window function of its own opens no stage: the stream of its input is
  // returned as it is.
  if (show_has_own_window_fn(node)) {
    // Only window functions that depend on the order need a sort below. The fault is raised before
    // the input is opened, so there is nothing to close.
    if (!sort_below(node->input) && show_needs_order(node)) {
      planner_fault(b.error_slot, "a window function not over a sorted stream");
      return empty_stream();
    }
    const uint16_t table = pipeline_row_table(node->input, kNoPrimaryTable);
    RowStream in = build_input(node, b);
    if (failed(b)) return in;
    return open_window_stage(in, table, b.error_slot);
  }
  RowStream in = build_input(node, b);
  // After a failure the stream need not be the sort stage that the narrowing expects.
  if (!failed(b)) narrow_sort_copies(node, in, b);
  return in;
}

bool holds_dup_test(const ExprNode* e) { return count_dup_tests(e) > 0; }

// Offers the first key of a bounded stage to the scan below so that it
// reads pages in that column's order and stops once nothing can beat the bound.
void push_scan_order(RowStream* stage_input, const ExprNode* sort_input, const ExprNode* key, bool descending,
                     const ScanBound* bound, uint16_t table, QueryRun* run) {
  const ExprNode* n = sort_input;
  // Only wheres may lie between the stage and the scan, since they drop rows but neither change
  // nor add any. An is-duplicate where is the exception: it needs every row in sorted order, so no
  // page may be skipped.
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
  // Page key ranges come from summaries stamped against the committed pages:
  // rows an open batch or transaction holds are not in them, and a skipped
  // page could hide one. A page holding a NaN or an unreadable cell carries
  // the widest range, so it is never skipped in either direction.
  if (!is_id && (page_source_table_pending(run->ctx.overlay_hooks, table) ||
                 (run->ctx.database != nullptr && run->ctx.database->txn_rowmaps != nullptr))) {
    return;
  }
  // Follows the built streams as the loop above followed the nodes. s points at the field inside
  // the where's state, so the calls below change the stream held in the tree and not a copy.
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
  // The page order is meant for the scan itself, so a counting stage around it has to go first.
  // This happens after the last refusal, which means that a scan left in its own order keeps its
  // counting.
  unwrap_counting_stage(*s);
  scan_set_page_order(*s, bound, key->column, descending, is_id);
}

RowStream build_sort(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t source = pipeline_row_table(node->input, kNoPrimaryTable);
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  RowStream sort = open_sort_stage(in, static_cast<uint16_t>(node->sort_keys.count), node->sort_keys.items, source,
                                   b.budget, b.error_slot);
  // The sort has to know that a window function runs below it. build_take and
  // build_duplicate_where give up their shortcuts in the same case.
  if (!failed(b) && window_below(node->input)) sort_stage_follow_window(sort);
  return sort;
}

RowStream build_reduce(const ExprNode* node, uint16_t, const Build& b) {
  const uint16_t source = pipeline_row_table(node->input, kNoPrimaryTable);
  const bool per_cell = (node->flags & kReduceFlagDeferred) != 0;
  // Both counts are cast to 16 bits below, where 65536 would turn into 0.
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
  // Without group keys the whole input folds into one result, and the two shortcuts below depend
  // on that.
  RowStream reduce = open_reduce_stage(in, entries, node->agg_entries.items, source, b.error_slot, per_cell);
  if (failed(b)) return reduce;
  // A count of sorted rows needs the order of none of them: the sort keeps
  // to its keys and the count binds no row.
  if (reduce_counts_rows_only(reduce) && sort_stage_leave_rows_unread(*reduce_stage_input(reduce))) {
    reduce_count_without_binding(reduce);
  }
  // A lone min or max lets its best value so far act as a moving bound for the scan. With a max of
  // 90 found, a page whose keys end at 80 can be skipped.
  const SingleAggregateColumn single = reduce_single_aggregate_column(reduce);
  if (single.column != nullptr) {
    push_scan_order(reduce_stage_input(reduce), node->input, single.column, single.is_max, single.best, source, b.run);
  }
  return reduce;
}

RowStream build_distinct(const ExprNode* node, uint16_t, const Build& b) {
  const ExprNode* keys[kMaxDistinctKeys];
  uint16_t key_count = 0;
  // A plain show opens no stage, so the rows arriving here still carry columns that are not shown.
  // The shown expressions are therefore handed over as the keys that decide what counts as equal.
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
  // A take straight over a sort needs only the best count + skip rows, so a bounded stage can do
  // the work of both. The comparison with count catches a wrapped sum: the largest count with a
  // skip of 2 would add up to 1. The limit also has to hold before both numbers are cast to 32
  // bits.
  if (sort != nullptr && sort->kind == NodeKind::sort && node->count >= 1 && node->count + node->skip >= node->count &&
      node->count + node->skip <= kMaxTopKRows && sort->sort_keys.count <= kMaxSortKeys) {
    const uint16_t source = pipeline_row_table(sort->input, kNoPrimaryTable);
    if (source >= 1 && source < kPivotRowsTable && !window_below(sort->input) && !sort_below(sort->input)) {
      // Passing the sort node here builds the sort's input, which leaves the sort itself out of
      // the tree.
      RowStream in = build_input(sort, b);
      if (failed(b)) return in;
      RowStream topk = open_topk_stage(in, static_cast<uint16_t>(sort->sort_keys.count), sort->sort_keys.items, source,
                                       static_cast<uint32_t>(node->count), static_cast<uint32_t>(node->skip),
                                       b.error_slot);
      // Without keys there is no first key to offer below.
      if (failed(b) || sort->sort_keys.count == 0) return topk;
      if (b.run != nullptr && b.run->ctx.schema != nullptr) topk_test_scan_rows(topk, *b.run->ctx.schema);
      // Only the first key goes to the scan; rows that tie on it are still ranked by the stage
      // with all keys.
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

RowStream build_follow(const ExprNode* node, const Build& b) {
  uint16_t from = pipeline_row_table(node->input, kNoPrimaryTable);
  const bool joined = from == kJoinedRowsTable;
  // Joined rows belong to no single table, so the follow starts from the attach's primary table.
  // If that is joined or unknown as well, the fault comes before a stream is opened.
  if (joined) from = attach_input_table(node->input, kJoinedRowsTable);
  if (from == kJoinedRowsTable || from == kNoPrimaryTable) {
    planner_fault(b.error_slot, "follow over an attach whose primary table is unresolved");
    return empty_stream();
  }
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  if (joined) in = open_pass_stage(in, b.error_slot);
  if (failed(b)) return in;
  char name[kNameBytes];
  // The name may fill its array without a closing zero, so the last byte of the copy is set by
  // hand.
  std::memcpy(name, node->name, sizeof name);
  name[kNameBytes - 1] = '\0';
  // The name is passed only if the link still has to be looked up. A resolved link goes to the
  // stage by table and column right after.
  RowStream follow = open_follow_stage(in, from, node->link_resolved != 0 ? nullptr : name, b.error_slot);
  if (node->link_resolved != 0) {
    follow_set_resolution(follow,
                          FollowResolution{1, node->link_owner_table, node->link_owner_column, node->link_direction});
  }
  return follow;
}

RowStream build_semi_join(const ExprNode* node, const Build& b) {
  const uint16_t from = pipeline_row_table(node->input, kNoPrimaryTable);
  const bool joined = from == kJoinedRowsTable;
  // Joined rows offer no single table in which a link's name could be looked up, so the link must
  // be resolved beforehand.
  if (joined && node->link_resolved == 0) {
    planner_fault(b.error_slot, "a semi-join over attach rows without a resolved link");
    return empty_stream();
  }
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  char name[kNameBytes];
  std::memcpy(name, node->name, sizeof name);
  name[kNameBytes - 1] = '\0';
  RowStream semi = open_semi_join_stage(in, from, node->link_resolved != 0 ? nullptr : name, node->left,
                                        static_cast<uint8_t>(node->flags & 1), b.error_slot);
  SemiJoinSetup setup;
  setup.joined_rows = joined ? 1 : 0;
  if (node->link_resolved != 0) {
    setup.link = FollowResolution{1, node->link_owner_table, node->link_owner_column, node->link_direction};
  }
  // Called for an unresolved link too, with setup.link left at its default.
  semi_join_set_resolution(semi, setup);
  return semi;
}

RowStream build_attach(const ExprNode* node, const Build& b) {
  uint16_t left_table = pipeline_row_table(node->input, kNoPrimaryTable);
  // A left side that is joined already is announced to the attach stages as table 0.
  if (left_table == kJoinedRowsTable) left_table = 0;
  const uint16_t attached = static_cast<uint16_t>(node->table);
  RowStream in = build_input(node, b);
  if (failed(b)) return in;
  const bool keep = (node->flags & 1) != 0;
  if ((node->flags & 2) != 0) {
    if (node->link_resolved == 0) {
      // From here on the input is open, and a path that returns an empty stream in its place has
      // to close it first.
      close_stream(in);
      planner_fault(b.error_slot, "an attach along a link that was not resolved");
      return empty_stream();
    }
    return open_link_attach_stage(in, left_table, attached, node->link_owner_table, node->link_owner_column,
                                  node->link_direction, node->link_extra, keep, b.error_slot);
  }
  // The first condition travels in left, right and op of the node, so attach_keys may hold one
  // fewer than the maximum. The check also keeps the loop below inside its array.
  if (node->attach_keys.count > kAttachMaxConditions - 1) {
    close_stream(in);
    planner_fault(b.error_slot, "an attach of more than eight conditions");
    return empty_stream();
  }
  RowStream right = open_table_scan(attached, b.error_slot);
  // Now two streams are open, and neither has an owner yet that would close it.
  if (failed(b)) {
    close_stream(in);
    close_stream(right);
    return empty_stream();
  }
  AttachCondition further[kAttachMaxConditions];
  const auto further_count = static_cast<uint16_t>(node->attach_keys.count);
  for (uint16_t i = 0; i < further_count; ++i) {
    const AttachKey& k = node->attach_keys.items[i];
    further[i] = AttachCondition{k.left, k.right, k.op};
  }
  return open_attach_stage(in, right, left_table, attached, node->left, node->right, keep, node->op,
                           node->plan == kAttachNestedLoop, b.error_slot, further_count, further);
}

RowStream build(const ExprNode* node, uint16_t table, const Build& b) {
  // A missing input ends here as a fault, which is why the builders hand on node->input without
  // testing it.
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
      // A junction traverse is a source of rows like a scan, so an input under it would never be
      // read and is reported.
      if (node->input != nullptr) return build_unsupported("junction traverse with an input", b);
      return open_junction_traverse(node->junction_table, node->row_id, node->link_direction, b.error_slot);
    case NodeKind::unsupported_7:
    case NodeKind::unsupported_10:
    case NodeKind::unsupported_11: return build_unsupported("this stage", b);
    case NodeKind::follow: return build_follow(node, b);
    case NodeKind::sort: return build_sort(node, table, b);
    case NodeKind::reduce: return build_reduce(node, table, b);
    case NodeKind::distinct: return build_distinct(node, table, b);
    case NodeKind::semi_join: return build_semi_join(node, b);
    case NodeKind::attach: return build_attach(node, b);
    case NodeKind::pivot: {
      RowStream in = build_input(node, b);
      if (failed(b)) return in;
      return open_pivot_stage(in, node, b.error_slot);
    }
    // The stage is given the node itself; no input is built for it here.
    case NodeKind::two_source: return open_diff_stage(node, b.budget, b.error_slot);
    default: set_slot_error(b.error_slot, ErrorCode::invalid_argument); return empty_stream();
  }
}

}  // namespace

// A stream comes back even when building failed, so the caller has to look at the error slot
// before reading from it.
RowStream build_stage_tree(const ExprNode* node, uint16_t table, int32_t* error_slot, uint64_t blocking_budget,
                           const IndexManager* index_manager, uint64_t index_context, const ValueList* subqueries,
                           uint32_t subquery_count, QueryRun* run) {
  // The node is passed a second time as the root, which lets narrow_sort_copies recognise the
  // topmost show. The record lives only as long as this call.
  const Build b{error_slot, blocking_budget, index_manager, index_context, subqueries, subquery_count, run, node};
  return build(node, table, b);
}

}  // namespace zeq
