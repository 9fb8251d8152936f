// A where condition's cell test run over many rows of one page at once,
// one program node at a time: each comparison is one loop over the rows
// still undecided at that node (the selection), and and/or narrow the
// selection for their right operand to the rows the left one left open.
//
// Contract: the verdict of every row is exactly run_cell_test's on that row
// image. Number comparisons against a finite literal compare coefficients
// with a cut found once per sign and exponent of the cells met; text
// (in)equality settles texts of ASCII alone by their folds and asks the
// folded comparison for any other; every other leaf runs run_cell_test_leaf.
//
// Threads: the run's thread only; the scratch belongs to one caller.
#pragma once

#include <cstdint>

#include "eval/cell_tests.h"
#include "schema/row_cell_plan.h"

namespace zeq {

inline constexpr uint32_t kColumnWhereRows = 1024;
inline constexpr uint32_t kNumberCuts = 64;

// The cut of a number comparison for one sign and exponent of the cells:
// the least coefficient whose value is at least (for a negative sign: at
// most) the literal, and whether that value equals it.
struct NumberCut {
  uint16_t key = 0xFFFF;  // sign and exponent bits; 0xFFFF none yet
  uint8_t equal = 0;
  uint64_t least = 0;
};

// Working space of the evaluator, kept across pages of one test: the cuts
// found stay valid while the test is unchanged.
struct ColumnWhereScratch {
  const CellTest* test = nullptr;
  uint16_t selection[kCellTestNodes + 1][kColumnWhereRows];
  NumberCut cuts[kCellTestNodes][kNumberCuts];
};

// verdicts[i] for the row of slots[i] (i < count <= kColumnWhereRows), rows
// `width` bytes apart from `rows` (the page's record area), every row whole
// inside the page.
void column_where_verdicts(const CellTest& test, const RowCellPlan& plan, const uint8_t* rows, uint32_t width,
                           const uint16_t* slots, uint32_t count, CellVerdict* verdicts, ColumnWhereScratch& scratch);

}  // namespace zeq
