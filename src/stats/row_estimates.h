// Row estimates: the share of a table's rows a filter lets through, from the
// columns' data profiles alone, and the basis of each leaf's estimate.
// `and` multiplies, `or` adds under independence, `not` complements what is
// known; bounds on both sides of one column within one `and` chain are one
// range (one arm), since a column is never independent of itself. A leaf
// reads frequent values and the distinct count for equality, quantiles for
// ranges and the cell counts for none, empty and value tests. Without a
// profile a leaf lets everything through (share 1, basis unknown), and so
// does its negation. Estimates are advisory: they never decide which rows a
// query returns.
//
// Threads: under the manager's lock.
#pragma once

#include <cstdint>

#include "core/expr_node.h"

namespace zeq {

struct StatsManager;
struct QueryForm;

inline constexpr uint16_t kArmNoColumn = 0xFFFF;

enum class EstimateOp : uint8_t {
  eq = 0,
  ne = 1,
  range = 2,
  in = 3,
  is_none = 4,
  not_none = 5,
  is_empty = 6,
  not_empty = 7,
  is_value = 8,
  not_value = 9,
  other = 10,
};

enum class EstimateBasis : uint8_t { unknown = 0, frequent = 1, distinct = 2, quantiles = 3, cell_counts = 4 };

struct EstimateArm {
  uint16_t column = kArmNoColumn;
  uint8_t op = 10;
  uint8_t basis = 0;
  double share = 1.0;
};

// "=", "!=", "range", ...; "other" above 10.
const char* estimate_op_name(uint8_t op);
// "unknown", "frequent value", ...; "unknown" above 4.
const char* estimate_basis_name(uint8_t basis);

// The share in [0, 1]. Every leaf adds one to *count and writes its arm
// while *count is below the capacity (the caller zeroes *count).
double estimate_filter_share(StatsManager* manager, uint16_t table, const ExprNode* filter, EstimateArm* arms,
                             uint32_t capacity, uint32_t* count);

// The form's runs over the `span` days up to today.
uint32_t query_form_runs(const QueryForm& form, uint32_t today, uint32_t span);

}  // namespace zeq
