// Evaluation of compiled colour rules for one cell: which fill and which
// text colour (with their levels) the cell of a row gets, from the values of
// the row and, for the neighbour words, of the rows before and after it.
//
// A pure function of its arguments and the rules: no allocation, a fixed
// stack of 128 entries, texts compared in place. Any number of threads may
// evaluate the same rules at once while none frees them or sets today.
#pragma once

#include <cstddef>
#include <cstdint>

#include "colors/color_rules.h"
#include "zeq.h"

namespace zeq {

// The host's cell record (zeq.h), in column order.
using ColorCell = ::ColorCell;
static_assert(offsetof(ColorCell, name) == 0);
static_assert(offsetof(ColorCell, kind) == sizeof(void*));
static_assert(offsetof(ColorCell, number) == 16 || sizeof(void*) == 4);
static_assert(sizeof(ColorCell) == 32 || sizeof(void*) == 4);

enum class ColorCellKind : int32_t { empty = 0, number = 1, text = 2, boolean = 3, date = 4, none = 5 };

// One entry of the evaluation stack.
struct ColorValue {
  uint8_t truth;        // the result of a condition step
  uint8_t truth_value;  // 1 true, 0 false
  ColorCellKind kind;
  double number;
  const char* text;  // not owned
  uint64_t length;
};

struct ColorOutcome {
  int32_t text_color = 0;
  int32_t text_level = 0;
  int32_t fill_color = 0;
  int32_t fill_level = 0;
};

// Rules may be null (no colour); a negative column index is looked up by
// name; `prev` and `next` may be null and have the row's columns.
ColorOutcome eval_color_rules(const CompiledColorRules* rules, const char* column, int32_t column_index,
                              const ColorCell* cells, const ColorCell* prev, const ColorCell* next, int32_t count);

bool color_line_applies(const CompiledColorLine& line, const char* column);

bool eval_color_condition(const CompiledColorLine& line, const ColorCell* cells, const ColorCell* prev,
                          const ColorCell* next, int32_t count, int32_t column_index, int64_t today);

ColorValue color_neighbor_value(int neighbour, const ColorCell* cells, const ColorCell* prev, const ColorCell* next,
                                int32_t count, int32_t column_index);

bool color_compare(const ColorValue& left, const ColorValue& right, ColorCompareOp op);

}  // namespace zeq
