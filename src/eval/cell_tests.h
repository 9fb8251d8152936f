// A where condition over one table's stored rows, turned once into a small
// program that tests a row image in place: comparisons of a stored cell with
// a literal (numbers and ids, folded texts, dates, datetimes at any
// precision, booleans), the presence tests, and and/or/not over them. Each
// row then costs a few loads and compares instead of a walk of the tree that
// builds a Value per cell.
//
// Invariants:
//  1. A row the program decides gets the answer eval_expr gives the
//     condition on that row; anything it cannot vouch for (a damaged cell, a
//     cell narrower than its kind, a text overrunning its cell, a kind pair
//     the general path refuses) is left undecided for eval_expr to answer
//     and report.
//  2. A condition holding anything else compiles to nothing.
//
// Threads: a program is read-only once compiled.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "schema/row_cell_plan.h"
#include "schema/table_descriptor.h"

namespace zeq {

inline constexpr uint32_t kCellTestNodes = 16;

struct CellTestNode {
  uint8_t kind = 0;  // CellTestKind
  uint8_t op = 0;    // a comparison's operator
  uint8_t cell_left = 1;
  uint8_t literal_none = 0;
  uint8_t code = 0;  // the column's type code
  uint16_t column = 0;
  uint8_t left = 0;  // operands by index
  uint8_t right = 0;
  uint64_t word = 0;  // the literal: number bits, id, day, boolean
  int64_t seconds = 0;
  int64_t sub = 0;  // nanoseconds past the second
  const char* text = nullptr;
  uint64_t text_length = 0;
};

struct CellTest {
  uint8_t count = 0;  // 0: nothing compiled
  uint8_t root = 0;
  CellTestNode nodes[kCellTestNodes];
};

// The program of the condition over the table's rows; false (count 0) when
// some part of it is not one the program holds.
bool compile_cell_test(const ExprNode* condition, const TableRecord& table, CellTest* out);

// The test a bounded sort puts on its input: a stored number cell (of a
// column not named id) that sorts at or before `bound` in the key's
// direction passes, a cell past it or without a value fails, and a NaN or
// unreadable cell stays undecided. A failing row can never displace a kept
// row whose first key is `bound`. False (count 0) for any other column or a
// bound that is no number or NaN.
bool compile_sort_bound_test(const TableRecord& table, uint16_t column, bool descending, const Value& bound,
                             CellTest* out);

enum class CellVerdict : uint8_t { fails = 0, passes = 1, undecided = 2 };

// The verdict on one row image of `width` bytes under the table's plan.
CellVerdict run_cell_test(const CellTest& test, const RowCellPlan& plan, const uint8_t* row, uint32_t width);

// The verdicts on the rows of one page, column at a time: of the slots k in
// [from, to), rows `width` bytes apart from `rows` and all inside the page,
// those whose words[k] is not 0 and that pass or stay undecided are listed
// in slots/verdicts (from *listed on) until `room` of them are. Answers the
// slot to resume at (`to` once every slot was seen). Each verdict is
// run_cell_test's on that row; a row whose word is 0 may be read but is
// never listed, and failing rows are only passed over.
uint32_t run_cell_test_slots(const CellTest& test, const RowCellPlan& plan, const uint8_t* rows, uint32_t width,
                             const uint64_t* words, uint32_t from, uint32_t to, uint16_t* slots, CellVerdict* verdicts,
                             uint32_t room, uint32_t* listed);

// What a node is to an evaluator that runs the program over many rows at
// once: and/or/not combine their operands' verdicts as run_cell_test does;
// a number or text comparison may be answered by a faster form that gives
// the same verdicts; any other leaf is answered by run_cell_test_leaf.
enum class CellTestShape : uint8_t { leaf, all_of, any_of, negation, number_compare, text_compare };
CellTestShape cell_test_shape(const CellTestNode& node);

// The verdict of one leaf (a comparison or a presence test) on a row image.
CellVerdict run_cell_test_leaf(const CellTestNode& node, const RowCellPlan& plan, const uint8_t* row, uint32_t width);

}  // namespace zeq
