#include "colors/color_eval.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "colors/color_dates.h"
#include "colors/color_text.h"

namespace zeq {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kStackSize = 128;

ColorValue empty_value() { return ColorValue{0, 0, ColorCellKind::empty, kNaN, nullptr, 0}; }

ColorValue truth(bool value) {
  return ColorValue{1, value ? uint8_t{1} : uint8_t{0}, ColorCellKind::empty, kNaN, nullptr, 0};
}

// A host's cell as a value; a kind the host should not pass reads as empty,
// and a text cell without text as the empty text.
ColorValue cell_value(const ColorCell& cell) {
  ColorValue v = empty_value();
  if (cell.kind < 0 || cell.kind > 5) return v;
  v.kind = static_cast<ColorCellKind>(cell.kind);
  v.number = cell.number;
  if (v.kind == ColorCellKind::text) {
    v.text = cell.text != nullptr ? cell.text : "";
    v.length = std::strlen(v.text);
  }
  return v;
}

bool is_numeric(const ColorValue& v) {
  return v.truth == 0 && (v.kind == ColorCellKind::number || v.kind == ColorCellKind::boolean);
}
bool is_text(const ColorValue& v) { return v.truth == 0 && v.kind == ColorCellKind::text; }
bool is_date(const ColorValue& v) { return v.truth == 0 && v.kind == ColorCellKind::date; }

// A day number cut toward zero; false for one no calendar holds (NaN, infinite, huge).
bool whole_day(double number, int64_t* day) {
  if (!(std::fabs(number) < 9.0e15)) return false;
  *day = static_cast<int64_t>(number);
  return true;
}

bool day_of(const ColorValue& v, int64_t* day) {
  if (is_date(v)) return whole_day(v.number, day);
  if (is_text(v)) return color_parse_date(v.text, v.length, day);
  return false;
}

template <class T>
bool ordered(T a, T b, ColorCompareOp op) {
  switch (op) {
    case ColorCompareOp::eq: return a == b;
    case ColorCompareOp::ne: return a != b;
    case ColorCompareOp::lt: return a < b;
    case ColorCompareOp::le: return a <= b;
    case ColorCompareOp::gt: return a > b;
    case ColorCompareOp::ge: return a >= b;
    default: return false;
  }
}

int byte_order(const ColorValue& a, const ColorValue& b) {
  const uint64_t shorter = a.length < b.length ? a.length : b.length;
  const int c = shorter == 0 ? 0 : std::memcmp(a.text, b.text, shorter);
  if (c != 0) return c;
  return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

// Most names differ in their first byte: that test spares the call.
inline bool same_name(const char* a, const char* b) { return a[0] == b[0] && std::strcmp(a, b) == 0; }

const ColorCell* find_cell(const ColorCell* cells, int32_t count, const char* name) {
  for (int32_t i = 0; i < count; ++i) {
    if (cells[i].name != nullptr && same_name(cells[i].name, name)) return &cells[i];
  }
  return nullptr;
}

bool truth_of(const ColorValue& v) { return v.truth != 0 && v.truth_value != 0; }

}  // namespace

bool color_compare(const ColorValue& left, const ColorValue& right, ColorCompareOp op) {
  if (is_date(left) || is_date(right)) {
    int64_t a = 0;
    int64_t b = 0;
    if (!day_of(left, &a) || !day_of(right, &b)) return false;
    return ordered(a, b, op);
  }
  if (is_numeric(left) && is_numeric(right)) {
    if (op == ColorCompareOp::like || op == ColorCompareOp::not_like) return false;
    return ordered(left.number, right.number, op);
  }
  if (is_text(left) && is_text(right)) {
    switch (op) {
      case ColorCompareOp::eq: return color_text_equal(left.text, left.length, right.text, right.length);
      case ColorCompareOp::ne: return !color_text_equal(left.text, left.length, right.text, right.length);
      case ColorCompareOp::like: return color_like(left.text, left.length, right.text, right.length);
      case ColorCompareOp::not_like: return !color_like(left.text, left.length, right.text, right.length);
      default: return ordered(byte_order(left, right), 0, op);
    }
  }
  return false;
}

ColorValue color_neighbor_value(int neighbour, const ColorCell* cells, const ColorCell* prev, const ColorCell* next,
                                int32_t count, int32_t i) {
  const bool inside = i >= 0 && i < count;
  switch (neighbour) {
    case 0:
      if (i > 0 && i <= count) return cell_value(cells[i - 1]);
      break;
    case 1:
      if (i >= 0 && i < count - 1) return cell_value(cells[i + 1]);
      break;
    case 2:
      if (inside && prev != nullptr) return cell_value(prev[i]);
      break;
    case 3:
      if (inside && next != nullptr) return cell_value(next[i]);
      break;
    case 4:
      if (i > 0 && i <= count) return cell_value(cells[i - 1]);
      if (i <= 0 && prev != nullptr && count > 0) return cell_value(prev[count - 1]);
      break;
    case 5:
      if (i >= 0 && i < count - 1) return cell_value(cells[i + 1]);
      if (next != nullptr && count > 0) return cell_value(next[0]);
      break;
    default: break;
  }
  return empty_value();
}

bool color_line_applies(const CompiledColorLine& line, const char* column) {
  switch (line.scope) {
    case ColorScope::cell: return line.subject != nullptr && column != nullptr && same_name(line.subject, column);
    case ColorScope::row: return true;
    case ColorScope::columns:
      if (column == nullptr) return false;
      for (uint64_t i = 0; i < line.column_count; ++i) {
        if (same_name(line.columns[i], column)) return true;
      }
      return false;
  }
  return false;
}

namespace {

// The inputs of one evaluation.
struct RowContext {
  const ColorCell* cells;
  const ColorCell* prev;
  const ColorCell* next;
  int32_t count;
  int32_t column_index;
  int64_t today;
};

constexpr bool is_leaf(ColorNodeOp op) {
  return static_cast<uint8_t>(op) <= static_cast<uint8_t>(ColorNodeOp::neighbor);
}

// The value a leaf step pushes (ops column to neighbour).
ColorValue leaf_value(const ColorNode& node, const RowContext& row) {
  ColorValue v = empty_value();
  switch (node.op) {
    case ColorNodeOp::column: {
      const ColorCell* cell = row.cells != nullptr ? find_cell(row.cells, row.count, node.text) : nullptr;
      if (cell != nullptr) v = cell_value(*cell);
      break;
    }
    case ColorNodeOp::number:
      v.kind = ColorCellKind::number;
      v.number = node.number;
      break;
    case ColorNodeOp::text:
      v.kind = ColorCellKind::text;
      v.text = node.text;
      v.length = node.length;
      break;
    case ColorNodeOp::date:
      v.kind = ColorCellKind::date;
      v.number = node.number;
      break;
    case ColorNodeOp::day_relative:
      v.kind = ColorCellKind::date;
      v.number = static_cast<double>(row.today + static_cast<int64_t>(node.number));
      break;
    case ColorNodeOp::neighbor:
      if (row.cells != nullptr) {
        v = color_neighbor_value(static_cast<int>(node.number), row.cells, row.prev, row.next, row.count,
                                 row.column_index);
      }
      break;
    default: break;
  }
  return v;
}

bool absent(const ColorValue& v) {
  return v.truth == 0 && (v.kind == ColorCellKind::empty || v.kind == ColorCellKind::none);
}

}  // namespace

bool eval_color_condition(const CompiledColorLine& line, const ColorCell* cells, const ColorCell* prev,
                          const ColorCell* next, int32_t count, int32_t column_index, int64_t today) {
  if (line.unconditional != 0 || line.code_count == 0) return true;
  const RowContext row{cells, prev, next, count, column_index, today};
  const ColorNode* code = line.code;
  // The most common conditions, a value compared or tested, skip the stack.
  if (line.code_count == 3 && is_leaf(code[0].op) && is_leaf(code[1].op) && code[2].op == ColorNodeOp::compare) {
    return color_compare(leaf_value(code[0], row), leaf_value(code[1], row), code[2].compare);
  }
  if (line.code_count == 2 && is_leaf(code[0].op)) {
    const ColorValue v = leaf_value(code[0], row);
    switch (code[1].op) {
      case ColorNodeOp::is_empty: return absent(v);
      case ColorNodeOp::is_none: return v.kind == ColorCellKind::none;
      case ColorNodeOp::is_set: return !absent(v);
      default: return false;
    }
  }
  ColorValue stack[kStackSize];
  uint64_t top = 0;  // entries held
  for (uint64_t step = 0; step < line.code_count; ++step) {
    const ColorNode& node = code[step];
    ColorValue pushed;
    if (is_leaf(node.op)) {
      pushed = leaf_value(node, row);
      if (top == kStackSize) return false;
      stack[top++] = pushed;
      continue;
    }
    switch (node.op) {
      case ColorNodeOp::compare:
        if (top < 2) return false;
        top -= 2;
        pushed = truth(color_compare(stack[top], stack[top + 1], node.compare));
        break;
      case ColorNodeOp::is_empty:
      case ColorNodeOp::is_none:
      case ColorNodeOp::is_set: {
        if (top < 1) return false;
        const ColorValue& v = stack[--top];
        const bool none = v.truth == 0 && v.kind == ColorCellKind::none;
        pushed = truth(node.op == ColorNodeOp::is_empty  ? absent(v)
                       : node.op == ColorNodeOp::is_none ? none
                                                         : !absent(v));
        break;
      }
      case ColorNodeOp::op_and:
      case ColorNodeOp::op_or: {
        if (top < 2) return false;
        top -= 2;
        const bool a = truth_of(stack[top]);
        const bool b = truth_of(stack[top + 1]);
        pushed = truth(node.op == ColorNodeOp::op_and ? a && b : a || b);
        break;
      }
      case ColorNodeOp::op_not:
        if (top < 1) return false;
        --top;
        pushed = truth(!truth_of(stack[top]));
        break;
      case ColorNodeOp::between:
        if (top < 3) return false;
        top -= 3;
        pushed = truth(color_compare(stack[top], stack[top + 1], ColorCompareOp::ge) &&
                       color_compare(stack[top], stack[top + 2], ColorCompareOp::le));
        break;
      case ColorNodeOp::in_list: {
        const double n = node.number;
        if (!(n >= 0) || n + 1 > static_cast<double>(top)) return false;
        const uint64_t items = static_cast<uint64_t>(n);
        top -= items + 1;
        bool found = false;
        for (uint64_t k = 0; k < items && !found; ++k) {
          found = color_compare(stack[top], stack[top + 1 + k], ColorCompareOp::eq);
        }
        pushed = truth(found);
        break;
      }
      case ColorNodeOp::add:
      case ColorNodeOp::subtract:
      case ColorNodeOp::multiply:
      case ColorNodeOp::divide: {
        if (top < 2) return false;
        top -= 2;
        const ColorValue& a = stack[top];
        const ColorValue& b = stack[top + 1];
        pushed = empty_value();
        if (is_numeric(a) && is_numeric(b) && !(node.op == ColorNodeOp::divide && b.number == 0)) {
          pushed.kind = ColorCellKind::number;
          switch (node.op) {
            case ColorNodeOp::add: pushed.number = a.number + b.number; break;
            case ColorNodeOp::subtract: pushed.number = a.number - b.number; break;
            case ColorNodeOp::multiply: pushed.number = a.number * b.number; break;
            default: pushed.number = a.number / b.number; break;
          }
        }
        break;
      }
      default: return false;
    }
    if (top == kStackSize) return false;
    stack[top++] = pushed;
  }
  return top == 1 && truth_of(stack[0]);
}

ColorOutcome eval_color_rules(const CompiledColorRules* rules, const char* column, int32_t column_index,
                              const ColorCell* cells, const ColorCell* prev, const ColorCell* next, int32_t count) {
  ColorOutcome out;
  if (count < 0 || cells == nullptr) count = 0;
  if (column_index < 0) {
    column_index = -1;
    if (column != nullptr) {
      for (int32_t i = 0; i < count; ++i) {
        if (cells[i].name != nullptr && same_name(cells[i].name, column)) {
          column_index = i;
          break;
        }
      }
    }
  }
  if (rules == nullptr) return out;
  bool text_found = false;
  bool fill_found = false;
  for (uint64_t i = 0; i < rules->count && !(text_found && fill_found); ++i) {
    const CompiledColorLine& line = rules->lines[i];
    bool& found = line.text != 0 ? text_found : fill_found;
    if (found || !color_line_applies(line, column)) continue;
    if (!eval_color_condition(line, cells, prev, next, count, column_index, rules->today)) continue;
    found = true;
    if (line.text != 0) {
      out.text_color = static_cast<int32_t>(line.color);
      out.text_level = line.level;
    } else {
      out.fill_color = static_cast<int32_t>(line.color);
      out.fill_level = line.level;
    }
  }
  return out;
}

}  // namespace zeq
