/*
 * Estimates what share of a table's rows passes a filter by walking the expression tree over
 * stored column profiles. The walk starts at estimate_filter_share, combines shares at not, or and
 * and nodes, and turns other nodes into one arm each, which records the column, operation, share
 * and basis. A basis of 0 means nothing was known, and the arithmetic then leans towards 1.0,
 * letting rows through rather than ruling them out. Two small name tables and a sum over a query
 * form's daily run counts complete the code.
 */
#include "stats/row_estimates.h"

#include <algorithm>
#include <iterator>

#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/stats_keys.h"
#include "stats/stats_manager.h"
#include "stats/workload_memory.h"

namespace zeq {

namespace {

constexpr uint8_t kTypeNumber = 1;

double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// Codes 4 to 7 take the text path, with folded hashes and prefix keys; other codes go through
// value_order_key.
bool text_type(uint8_t type) { return type >= 4 && type <= 7; }

// On success *value points into the node itself, so it is good only as long as the expression tree
// lives.
bool literal_of(const ExprNode* node, const Value** value) {
  if (node == nullptr || node->kind != NodeKind::literal) return false;
  *value = &node->value;
  return true;
}

// The unit the quantiles are held in: an order key, or a text's first eight
// folded bytes.
bool estimate_key(uint8_t type, const ExprNode* node, uint64_t* key) {
  const Value* v = nullptr;
  if (!literal_of(node, &v)) return false;
  if (text_type(type)) {
    if (v->kind != ValueKind::text) return false;
    TextKey k;
    // Texts that agree in their first eight folded bytes get the same key, so a range estimate
    // cannot tell them apart.
    if (!text_key(value_bytes(*v), v->payload, false, &k)) return false;
    *key = k.prefix_high;
    return true;
  }
  return value_order_key(type, *v, key);
}

// The default state, without a profile, is unusable. usable() must hold before the profile is read
// or a row count is divided by rows.
struct Leaf {
  const DataProfile* profile = nullptr;
  uint8_t type = kTypeNumber;
  double rows = 0.0;
  bool usable() const { return profile != nullptr && rows > 0.0; }
};

// Share of rows equal to the value; *basis stays 0 when nothing was known.
double equality_share(const Leaf& leaf, const Value* v, uint8_t* basis) {
  // Each early return gives 1.0 and leaves *basis alone, so the caller can tell "unknown" from a
  // real share of 1.0.
  if (!leaf.usable() || v == nullptr) return 1.0;
  const DataProfile& p = *leaf.profile;
  uint64_t hash = 0;
  if (text_type(leaf.type)) {
    if (v->kind != ValueKind::text) return 1.0;
    bool ok = false;
    hash = folded_text_hash(value_bytes(*v), v->payload, &ok);
    if (!ok) return 1.0;
  } else {
    uint64_t key = 0;
    if (!value_order_key(leaf.type, *v, &key)) return 1.0;
    hash = key_hash(key);
  }
  double rows = 0.0;
  // The stored count is capped at the array size, and the capped value doubles as the "not found"
  // mark in `found` below.
  const uint32_t frequent = std::min<uint32_t>(p.frequent_count, kProfileFrequent);
  uint32_t found = frequent;
  uint64_t frequent_sum = 0;
  for (uint32_t i = 0; i < frequent; ++i) {
    frequent_sum += p.frequent_rows[i];
    if (found == frequent && p.frequent_hashes[i] == hash) found = i;
  }
  if (found < frequent) {
    rows = static_cast<double>(p.frequent_rows[found]);
    *basis = static_cast<uint8_t>(EstimateBasis::frequent);
  } else {
    *basis = static_cast<uint8_t>(EstimateBasis::distinct);
    // Rows outside the frequent list are spread evenly over the remaining distinct values. With
    // 1000 values, 600 of them in 4 frequent entries, and 14 distinct, an unlisted value gets 400
    // / 10 = 40 rows. The comparisons keep the unsigned subtractions from wrapping and the divisor
    // from reaching zero.
    const double rest = p.values > frequent_sum ? static_cast<double>(p.values - frequent_sum) : 0.0;
    const double m = p.distinct > frequent ? static_cast<double>(p.distinct - frequent) : 1.0;
    rows = p.values == 0 ? 0.0 : rest / m;
  }
  return clamp01(rows / leaf.rows);
}

// Returns rows, not a share. The q quantiles bound q - 1 intervals that are taken to hold equal
// numbers of values, and a partly covered interval counts in proportion. With quantiles 0, 10, 20,
// 40, 300 values and the range [5, 20], the sum is 0.5 + 1 + 0 over 3 intervals, giving 150 rows.
double quantile_rows(const DataProfile& p, uint64_t lo, uint64_t hi) {
  const uint32_t q = std::min<uint32_t>(p.quantile_count, kProfileQuantiles);
  double f = 0.0;
  if (q == 0 || hi < lo) {
    f = 0.0;
  } else if (q == 1) {
    f = lo <= p.quantiles[0] && p.quantiles[0] <= hi ? 1.0 : 0.0;
  } else {
    double sum = 0.0;
    for (uint32_t i = 0; i + 1 < q; ++i) {
      const uint64_t a = p.quantiles[i], b = p.quantiles[i + 1];
      if (b < lo || hi < a) continue;
      // One value fills the whole interval, and the overlap test above has shown it lies in the
      // range, so it counts in full. The division further down would otherwise be by zero.
      if (a == b) {
        sum += 1.0;
        continue;
      }
      const double width = static_cast<double>(std::min(hi, b)) - static_cast<double>(std::max(lo, a));
      if (width > 0.0) sum += width / (static_cast<double>(b) - static_cast<double>(a));
    }
    f = clamp01(sum / (q - 1));
  }
  // Scaled by the values, not by all rows; callers divide by the row count, so rows without a
  // value lower the resulting share.
  return static_cast<double>(p.values) * f;
}

// The kinds whose left child estimate_leaf may read as a column; a leaf of another kind stays
// without a profile.
bool leaf_with_column(NodeKind k) {
  switch (k) {
    case NodeKind::compare:
    case NodeKind::is_none:
    case NodeKind::not_none:
    case NodeKind::is_empty:
    case NodeKind::not_empty:
    case NodeKind::in:
    case NodeKind::between:
    case NodeKind::is_value:
    case NodeKind::predicate:  // not-value
    case NodeKind::is_blank:
    case NodeKind::not_blank: return true;
    default: return false;
  }
}

Leaf leaf_of(StatsManager* m, uint16_t table, uint16_t column) {
  Leaf leaf;
  leaf.profile = column_profile(m, table, column);
  const TableRecord* t = m != nullptr ? schema_table_by_id(m->handle->database.schema, table) : nullptr;
  // An unknown table or column falls back to the number type rather than reading past the column
  // array.
  leaf.type = t != nullptr && t->columns != nullptr && column < t->column_count ? t->columns[column].type : kTypeNumber;
  leaf.rows = leaf.profile != nullptr ? static_cast<double>(leaf.profile->rows) : 0.0;
  return leaf;
}

EstimateArm estimate_leaf(StatsManager* m, uint16_t table, const ExprNode* node) {
  EstimateArm arm;
  Leaf leaf;
  if (leaf_with_column(node->kind) && node->left != nullptr && node->left->kind == NodeKind::column_index) {
    arm.column = node->left->column;
    leaf = leaf_of(m, table, arm.column);
  }
  const auto set = [&](EstimateOp op) { arm.op = static_cast<uint8_t>(op); };
  // The share argument is computed before this body runs, so the check inside cannot protect it.
  // That is why the calls below test usable() themselves before touching p or dividing by r.
  const auto cells = [&](EstimateOp op, double share) {
    set(op);
    if (!leaf.usable()) return;
    arm.basis = static_cast<uint8_t>(EstimateBasis::cell_counts);
    arm.share = share;
  };
  const DataProfile* p = leaf.profile;
  const double r = leaf.rows;
  switch (node->kind) {
    case NodeKind::compare: {
      const CompareOp op = static_cast<CompareOp>(node->op);
      if (op == CompareOp::gt || op == CompareOp::ge || op == CompareOp::lt || op == CompareOp::le) {
        set(EstimateOp::range);
        uint64_t key = 0;
        if (leaf.usable() && p->quantile_count != 0 && estimate_key(leaf.type, node->right, &key)) {
          // Strictness is not told apart: one quantile step is far coarser.
          const bool below = op == CompareOp::lt || op == CompareOp::le;
          // The open side runs to the end of the key space: from 0 for an upper bound, to the
          // largest 64-bit key for a lower one.
          arm.share = quantile_rows(*p, below ? 0 : key, below ? key : ~uint64_t{0}) / r;
          arm.basis = static_cast<uint8_t>(EstimateBasis::quantiles);
        }
      } else if (op == CompareOp::eq || op == CompareOp::ne) {
        set(op == CompareOp::eq ? EstimateOp::eq : EstimateOp::ne);
        const Value* v = nullptr;
        uint8_t basis = 0;
        const double e = equality_share(leaf, literal_of(node->right, &v) ? v : nullptr, &basis);
        arm.basis = basis;
        // The complement is taken only when a basis exists. An unknown share is 1.0, and its
        // complement would claim that no row passes.
        arm.share = op == CompareOp::ne && basis != 0 ? 1.0 - e : e;
      } else {
        set(EstimateOp::other);
      }
      break;
    }
    case NodeKind::in: {
      set(EstimateOp::in);
      if (leaf.usable() && node->subquery == nullptr && node->values.count > 0 && node->values.items != nullptr) {
        double sum = 0.0;
        uint8_t basis = 0;
        for (uint64_t i = 0; i < node->values.count; ++i) {
          basis = 0;
          // List items are treated as disjoint, so their shares add: 0.2, 0.01 and 0.01 give 0.22.
          // An item with nothing known adds 1.0, which brings the capped sum to 1.0.
          sum += equality_share(leaf, &node->values.items[i], &basis);
        }
        arm.share = std::min(1.0, sum);
        arm.basis = basis;
      }
      break;
    }
    case NodeKind::between: {
      set(EstimateOp::range);
      uint64_t lo = 0, hi = 0;
      // Both ends need a key, or the arm stays without a basis. Reversed ends are no error:
      // quantile_rows returns 0 for them.
      if (leaf.usable() && p->quantile_count != 0 && estimate_key(leaf.type, node->right, &lo) &&
          estimate_key(leaf.type, node->third, &hi)) {
        arm.share = quantile_rows(*p, lo, hi) / r;
        arm.basis = static_cast<uint8_t>(EstimateBasis::quantiles);
      }
      break;
    }
    case NodeKind::is_none:
      // Empty cells count as none here, while is_empty below counts the empties alone.
      cells(EstimateOp::is_none, leaf.usable() ? static_cast<double>(p->nones + p->empties) / r : 1.0);
      break;
    case NodeKind::not_none: cells(EstimateOp::not_none, leaf.usable() ? p->values / r : 1.0); break;
    case NodeKind::is_empty: cells(EstimateOp::is_empty, leaf.usable() ? p->empties / r : 1.0); break;
    case NodeKind::not_empty: cells(EstimateOp::not_empty, leaf.usable() ? 1.0 - p->empties / r : 1.0); break;
    case NodeKind::is_value: cells(EstimateOp::is_value, leaf.usable() ? p->values / r : 1.0); break;
    case NodeKind::predicate: cells(EstimateOp::not_value, leaf.usable() ? 1.0 - p->values / r : 1.0); break;
    default: break;
  }
  arm.share = clamp01(arm.share);
  return arm;
}

// Declared ahead because and_share and share_of call each other.
double share_of(StatsManager* m, uint16_t table, const ExprNode* node, EstimateArm* arms, uint32_t capacity,
                uint32_t* count, bool* known);

// The count rises even when the array is null or full, so afterwards it tells how many arms there
// were. A reader of the array must stop at the smaller of count and capacity.
void put_arm(const EstimateArm& arm, EstimateArm* arms, uint32_t capacity, uint32_t* count, bool* known) {
  if (arm.basis != 0) *known = true;
  if (arms != nullptr && *count < capacity) arms[*count] = arm;
  ++*count;
}

// A comparison of a column with a literal that bounds it from one side.
bool column_bound(const ExprNode* node, uint16_t* column, bool* lower) {
  // Only the form with the column on the left and the literal on the right is recognised; other
  // conjuncts are estimated on their own.
  if (node == nullptr || node->kind != NodeKind::compare || node->left == nullptr ||
      node->left->kind != NodeKind::column_index || node->right == nullptr || node->right->kind != NodeKind::literal) {
    return false;
  }
  const CompareOp op = static_cast<CompareOp>(node->op);
  if (op != CompareOp::gt && op != CompareOp::ge && op != CompareOp::lt && op != CompareOp::le) return false;
  *column = node->left->column;
  *lower = op == CompareOp::gt || op == CompareOp::ge;
  return true;
}

// Sizes the stack arrays in and_share and joint_range, so collect_conjuncts must not store more
// than this.
constexpr uint32_t kMaxConjuncts = 64;

// False when the chain holds more conjuncts than fit.
bool collect_conjuncts(const ExprNode* node, const ExprNode** out, uint32_t* n) {
  // Nested chains are flattened left to right, so a and (b and c) gives three entries. A null
  // child is stored too, and share_of later gives it 1.0. After a false return the list is
  // incomplete and must not be used.
  if (node != nullptr && node->kind == NodeKind::logical_and) {
    return collect_conjuncts(node->left, out, n) && collect_conjuncts(node->right, out, n);
  }
  if (*n == kMaxConjuncts) return false;
  out[(*n)++] = node;
  return true;
}

// The bounds on `column` among the conjuncts from `first` on, as one range
// when there is one from each side: the rows between two bounds on one
// column are far from the product of the rows beyond each. Marks the
// bounds it took in `taken`; false (nothing taken) when it cannot.
bool joint_range(StatsManager* m, uint16_t table, const ExprNode* const* conj, uint32_t n, uint32_t first,
                 uint16_t column, bool* taken, EstimateArm* arm) {
  const Leaf leaf = leaf_of(m, table, column);
  if (!leaf.usable() || leaf.profile->quantile_count == 0) return false;
  uint64_t lo = 0, hi = ~uint64_t{0};
  bool has_lower = false, has_upper = false;
  // Marks stay here until the join is certain, so a false return leaves `taken` as it was and the
  // caller can still estimate each bound alone.
  bool mine[kMaxConjuncts] = {};
  for (uint32_t i = first; i < n; ++i) {
    uint16_t c = 0;
    bool lower = false;
    if (taken[i] || !column_bound(conj[i], &c, &lower) || c != column) continue;
    uint64_t key = 0;
    if (!estimate_key(leaf.type, conj[i]->right, &key)) return false;
    if (lower) {
      // Several bounds on one side shrink to the tightest: x > 5, x > 8 and x < 20 give [8, 20].
      // Contradictory bounds leave lo above hi and a share of 0.
      lo = std::max(lo, key);
      has_lower = true;
    } else {
      hi = std::min(hi, key);
      has_upper = true;
    }
    mine[i] = true;
  }
  if (!has_lower || !has_upper) return false;
  for (uint32_t i = first; i < n; ++i) taken[i] = taken[i] || mine[i];
  arm->column = column;
  arm->op = static_cast<uint8_t>(EstimateOp::range);
  arm->basis = static_cast<uint8_t>(EstimateBasis::quantiles);
  arm->share = clamp01(quantile_rows(*leaf.profile, lo, hi) / leaf.rows);
  return true;
}

// An `and` chain: independent conjuncts multiply, bounds on one column
// first join into one range (and one arm).
double and_share(StatsManager* m, uint16_t table, const ExprNode* node, EstimateArm* arms, uint32_t capacity,
                 uint32_t* count, bool* known) {
  const ExprNode* conj[kMaxConjuncts];
  uint32_t n = 0;
  // A chain that is too long is split at its top node and each half tried again. No arm has been
  // written yet, so none is recorded twice, but bounds that fall in different halves no longer
  // join.
  if (!collect_conjuncts(node, conj, &n)) {
    const double a = share_of(m, table, node->left, arms, capacity, count, known);
    return a * share_of(m, table, node->right, arms, capacity, count, known);
  }
  bool taken[kMaxConjuncts] = {};
  double share = 1.0;
  for (uint32_t i = 0; i < n; ++i) {
    if (taken[i]) continue;
    uint16_t column = 0;
    bool lower = false;
    EstimateArm arm;
    // For values spread evenly over 0 to 100, x >= 40 and x <= 60 join to 0.2, where multiplying
    // the separate shares would give 0.6 * 0.6 = 0.36. The search starts at i because earlier
    // conjuncts are already in the product.
    if (column_bound(conj[i], &column, &lower) && joint_range(m, table, conj, n, i, column, taken, &arm)) {
      put_arm(arm, arms, capacity, count, known);
      share *= arm.share;
      continue;
    }
    share *= share_of(m, table, conj[i], arms, capacity, count, known);
  }
  return share;
}

// *known is set when some leaf below had a basis.
double share_of(StatsManager* m, uint16_t table, const ExprNode* node, EstimateArm* arms, uint32_t capacity,
                uint32_t* count, bool* known) {
  if (node == nullptr) return 1.0;
  switch (node->kind) {
    case NodeKind::logical_not: {
      // The complement of knowing nothing is still nothing known: it lets
      // everything through rather than nothing.
      bool inner = false;
      // A separate flag is needed because *known may already be set by a sibling, which says
      // nothing about this operand.
      const double a = share_of(m, table, node->left, arms, capacity, count, &inner);
      if (!inner) return 1.0;
      *known = true;
      return clamp01(1.0 - a);
    }
    case NodeKind::logical_or: {
      const double a = share_of(m, table, node->left, arms, capacity, count, known);
      const double b = share_of(m, table, node->right, arms, capacity, count, known);
      // Treats the sides as independent and removes the overlap once: 0.5 and 0.4 give 0.7. If
      // either side is unknown at 1.0, the result is 1.0.
      return a + b - a * b;
    }
    case NodeKind::logical_and: return and_share(m, table, node, arms, capacity, count, known);
    default: break;
  }
  const EstimateArm arm = estimate_leaf(m, table, node);
  put_arm(arm, arms, capacity, count, known);
  return arm.share;
}

}  // namespace

// The position in the table is the numeric value of EstimateOp, so the two must change together.
// The strings are static and need no freeing.
const char* estimate_op_name(uint8_t op) {
  static constexpr const char* kNames[] = {"=",        "!=",           "range",    "in",
                                           "is-none",  "not is-none",  "is-empty", "not is-empty",
                                           "is-value", "not is-value", "other"};
  return op < std::size(kNames) ? kNames[op] : "other";
}

// Entry 0 is the basis of an arm for which nothing was known; a code past the end reads the same.
const char* estimate_basis_name(uint8_t basis) {
  static constexpr const char* kNames[] = {"unknown", "frequent value", "distinct values", "quantiles", "cell counts"};
  return basis < std::size(kNames) ? kNames[basis] : "unknown";
}

// *count is added to and also indexes `arms`, so the caller must set it to zero first. Both `arms`
// and `count` may be null, and a null filter gives 1.0.
double estimate_filter_share(StatsManager* m, uint16_t table, const ExprNode* filter, EstimateArm* arms,
                             uint32_t capacity, uint32_t* count) {
  uint32_t ignored = 0;
  bool known = false;
  return clamp01(share_of(m, table, filter, arms, capacity, count != nullptr ? count : &ignored, &known));
}

// Slot i of daily_runs holds the runs i days before newest_day, and a slot counts when its age is
// at least 0 and below span. With today 100, newest_day 98 and span 7, ages start at 2, so slots 0
// to 4 count at most. A newest_day of 0 gives no runs.
uint32_t query_form_runs(const QueryForm& f, uint32_t today, uint32_t span) {
  if (f.newest_day == 0) return 0;
  // Signed arithmetic lets newest_day lie after today: the age is then negative and those slots
  // are skipped instead of wrapping.
  const int64_t a = int64_t{today} - int64_t{f.newest_day};
  uint64_t sum = 0;
  for (int64_t i = 0; i < kFormDays; ++i) {
    if (a + i >= 0 && a + i < int64_t{span}) sum += f.daily_runs[i];
  }
  // The sum is held at the 32-bit maximum, so a very busy form does not wrap round to a small
  // count.
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

}  // namespace zeq
