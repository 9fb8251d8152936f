// Compiled colour rules: each rule line as its target, colour, scope and a
// condition in postfix steps, built by the compiler (color_compile.h) and
// only read by evaluation (color_eval.h).
//
// Ownership: every array and text below is an accounted block owned by the
// record that points at it; free_compiled_rules releases them all. The
// records never point into the rule text they came from.
#pragma once

#include <cstdint>

#include "colors/color_lexer.h"

namespace zeq {

enum class RuleColor : uint8_t { none = 0, red = 1, green = 2, blue = 3, yellow = 4 };

enum class ColorScope : uint8_t { cell = 0, row = 1, columns = 2 };

// The steps of the postfix code and what each does on the evaluation stack.
enum class ColorNodeOp : uint8_t {
  column = 0,        // push the named cell of the row
  number = 1,        // push a number (true 1, false 0)
  text = 2,          // push a text
  date = 3,          // push a date (the number is its day)
  day_relative = 4,  // push today + number
  neighbor = 5,      // push a neighbouring cell: 0 left 1 right 2 above 3 below 4 prev 5 next
  compare = 6,       // pop two, push the comparison
  is_empty = 7,      // top by its truth
  is_none = 8,
  is_set = 9,
  op_and = 10,  // pop two truths
  op_or = 11,
  op_not = 12,   // negate the top truth
  between = 13,  // pop value, low, high
  in_list = 14,  // pop `number` items and the value under them
  add = 15,      // pop two values, push the arithmetic
  subtract = 16,
  multiply = 17,
  divide = 18,
};

struct ColorNode {
  ColorNodeOp op;
  ColorCompareOp compare;  // op compare only
  char* text;              // NUL-ended: the column name, or the unescaped text; else null
  uint64_t length;
  double number;  // quiet NaN where unused
};

struct CompiledColorLine {
  RuleColor color;
  uint8_t level;  // 1 to 5
  uint8_t text;   // colours the text instead of the fill
  ColorScope scope;
  uint8_t unconditional;  // no condition: the code is empty
  char** columns;         // the col[...] names, in the order written
  uint64_t column_count;
  uint64_t column_capacity;
  char* subject;  // the first column the condition names; null when none
  ColorNode* code;
  uint64_t code_count;
  uint64_t code_capacity;
};

struct CompiledColorRules {
  CompiledColorLine* lines;
  uint64_t count;
  uint64_t capacity;
  int64_t today;  // Julian day number of "today"; 0 until set
  uint8_t uses_neighbors;
};

// Frees what the line owns and zeroes it.
void free_compiled_line(CompiledColorLine& line);
// Nothing for null.
void free_compiled_rules(CompiledColorRules* rules);

}  // namespace zeq
