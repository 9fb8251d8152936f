/*
 * Compiles a condition tree once into a flat array of nodes, then runs that array against stored
 * row images. compile_node appends operands before the operator that joins them and links them by
 * index, so the root is the last node appended. At run time run_node walks down from the root to
 * run_leaf and compare_cell, which read a cell's two state bits and its bytes where the row plan
 * places them. An undecided verdict travels up unchanged. run_cell_test answers one row;
 * run_cell_test_slots covers a range of slots and has its own loop for equality on a number
 * column.
 */
#include "eval/cell_tests.h"

#include <cstring>

#include "core/civil_time.h"
#include "core/decimal_arith.h"
#include "core/le_fields.h"
#include "core/text_fold.h"
#include "eval/compare_cast.h"
#include "schema/column_types.h"
#include "schema/row_layout.h"

namespace zeq {
namespace {

// The numeric order matters: is_comparison takes the kinds below kIsNone as comparisons, and
// kNumberBound, which lies above, has to be named there separately.
enum Kind : uint8_t {
  kNumber = 1,      // a number cell against a number (a row id taken as its number)
  kIdAsId = 2,      // the id cell against a row id
  kIdAsNumber = 3,  // the id cell against a number
  kText = 4,
  kDate = 5,
  kMoment = 6,  // datetime cells of any precision against datetimes of any
  kBoolean = 7,
  kIsNone = 8,  // presence tests on the cell's state
  kIsValue = 9,
  kIsEmpty = 10,
  kNotEmpty = 11,
  kAnd = 12,
  kOr = 13,
  kNot = 14,
  kNumberBound = 15,  // a number cell against a sort's bound: NaN cells stay undecided
};

// Accepts a column reference that the row image alone can answer. The bound of 64 keeps the later
// shifts of `plan.stored` by the column number below 64 bits.
bool plain_column(const ExprNode* n, const TableRecord& table) {
  if (n == nullptr || (n->kind != NodeKind::column_index && n->kind != NodeKind::column_name)) return false;
  if (n->table == -2 || n->table == -3 || (n->flags & 1) != 0) return false;
  if (n->qualifier_length == 4 && std::memcmp(n->qualifier, "this", 4) == 0) return false;
  return n->column < table.column_count && n->column < 64;
}

// Folds the clock into one integer so that a single comparison orders it: 13:45:10 becomes 46800 +
// 2700 + 10 = 49510. compare_cell builds the same figure from the cell's three clock bytes.
int64_t moment_seconds(const Value& v) {
  return int64_t{value_hour(v)} * 3600 + value_minute(v) * 60 + value_second(v);
}
// Brings both precisions to nanoseconds, so 250 milliseconds and 250000000 nanoseconds compare
// equal; a plain datetime counts as 0.
int64_t moment_sub(const Value& v) {
  if (v.kind == ValueKind::datetime_ms) return int64_t{value_millis(v)} * 1000000;
  if (v.kind == ValueKind::datetime_ns) return value_nanos(v);
  return 0;
}

// Bytes a value cell of the code must hold for the general path to read it.
uint32_t needed_bytes(uint8_t code) {
  switch (code) {
    case 1: return 8;
    case 3: return 1;
    case 8: return 4;
    // 7, 9 and 11 match what compare_cell reads for a datetime: four day bytes and three clock
    // bytes, then two more for milliseconds or four for nanoseconds.
    case 10: return 7;
    case 11: return 9;
    case 12: return 11;
    default: return 2;  // texts: the length prefix
  }
}

// The leaf kind of a stored cell of `code` against the literal, or 0.
uint8_t compare_kind(uint8_t code, bool named_id, const Value& lit, uint8_t op) {
  const ValueKind k = lit.kind;
  if (code == code_of(ColumnType::number)) {
    // Tested before the id rule, so an id column against none is a kNumber leaf too; its verdict
    // then comes from the cell's state and the number is never compared.
    if (k == ValueKind::none) return kNumber;
    // Against a row id the cell is compared as an integer; against a number it is turned into a
    // decimal, because the literal may have a fraction or be NaN.
    if (named_id) return k == ValueKind::row_id ? kIdAsId : k == ValueKind::number ? kIdAsNumber : 0;
    return k == ValueKind::number || k == ValueKind::row_id ? kNumber : 0;
  }
  if (is_text_code(code)) return k == ValueKind::text || k == ValueKind::none ? kText : 0;
  // A date cell against a datetime literal gives 0: compare_typed_values settles that pair with
  // the session's offset, which a node does not hold.
  if (code == code_of(ColumnType::date)) return k == ValueKind::date || k == ValueKind::none ? kDate : 0;
  if (code == code_of(ColumnType::datetime) || code == code_of(ColumnType::datetime_ms) ||
      code == code_of(ColumnType::datetime_ns)) {
    return is_datetime_kind(k) || k == ValueKind::none ? kMoment : 0;
  }
  if (code == code_of(ColumnType::boolean)) {
    if (k == ValueKind::none) return kBoolean;
    // compare_typed_values fails ordering operators on two booleans as a type mismatch, so such a
    // comparison is refused here and does not compile.
    return k == ValueKind::boolean && op <= 1 ? kBoolean : 0;
  }
  return 0;
}

// Appends the subtree in post-order and returns the index of its top node, or -1. For `a and b`
// the nodes are a at 0, b at 1 and the `and` at 2. A refusal can leave nodes already appended, so
// the caller has to reset the count.
int compile_node(const ExprNode* n, const TableRecord& table, CellTest* out, uint32_t depth) {
  // The depth limit is needed beside the count: a long chain of `not` appends nothing until its
  // innermost operand is compiled, so the count alone would not bound the recursion.
  if (n == nullptr || depth > kCellTestNodes || out->count >= kCellTestNodes) return -1;
  CellTestNode node;
  switch (n->kind) {
    case NodeKind::compare: {
      if (n->op > 5 || n->left == nullptr || n->right == nullptr) return -1;
      // With literals on both sides the left one is taken as the column and plain_column refuses
      // it; with none, the left node fails the literal test below.
      const bool cell_left = n->right->kind == NodeKind::literal;
      const ExprNode* column = cell_left ? n->left : n->right;
      const ExprNode* literal = cell_left ? n->right : n->left;
      if (literal->kind != NodeKind::literal || !plain_column(column, table)) return -1;
      const ColumnRecord& c = table.columns[column->column];
      const Value& lit = literal->value;
      node.kind = compare_kind(c.type, name_equal(c.name, "id"), lit, n->op);
      if (node.kind == 0) return -1;
      node.op = n->op;
      node.cell_left = cell_left ? 1 : 0;
      node.column = column->column;
      node.code = c.type;
      node.literal_none = lit.kind == ValueKind::none ? 1 : 0;
      switch (node.kind) {
        // A row id literal is turned into a decimal here, once, so that the run compares two
        // decimals for each row.
        case kNumber: node.word = lit.kind == ValueKind::row_id ? decimal_from_u64(lit.payload) : lit.payload; break;
        case kText:
          // Only the pointer is kept, so the literal's bytes must stay alive and unchanged as long
          // as the compiled test is in use.
          node.text = value_bytes(lit);
          node.text_length = node.text != nullptr ? lit.payload : 0;
          break;
        // The day is widened with its sign before the unsigned cast; compare_cell casts it back to
        // int64_t, so a negative day keeps its order.
        case kDate: node.word = static_cast<uint64_t>(static_cast<int64_t>(value_day(lit))); break;
        case kMoment:
          node.word = static_cast<uint64_t>(static_cast<int64_t>(value_day(lit)));
          node.seconds = moment_seconds(lit);
          node.sub = moment_sub(lit);
          break;
        case kBoolean: node.word = lit.payload & 1; break;
        default: node.word = lit.payload; break;
      }
      break;
    }
    case NodeKind::is_none:
    case NodeKind::predicate:
    case NodeKind::not_none:
    case NodeKind::is_value:
    case NodeKind::is_empty:
    case NodeKind::not_empty: {
      if (!plain_column(n->left, table)) return -1;
      node.column = n->left->column;
      node.kind = n->kind == NodeKind::is_none || n->kind == NodeKind::predicate ? kIsNone
                  : n->kind == NodeKind::is_empty                                ? kIsEmpty
                  : n->kind == NodeKind::not_empty                               ? kNotEmpty
                                                                                 : kIsValue;
      break;
    }
    case NodeKind::logical_and:
    case NodeKind::logical_or: {
      const int l = compile_node(n->left, table, out, depth + 1);
      // The right side is not compiled once the left is refused. Indices fit in 8 bits because the
      // array holds 16 nodes.
      const int r = l < 0 ? -1 : compile_node(n->right, table, out, depth + 1);
      if (r < 0) return -1;
      node.kind = n->kind == NodeKind::logical_and ? kAnd : kOr;
      node.left = static_cast<uint8_t>(l);
      node.right = static_cast<uint8_t>(r);
      break;
    }
    case NodeKind::logical_not: {
      const int l = compile_node(n->left, table, out, depth + 1);
      if (l < 0) return -1;
      node.kind = kNot;
      node.left = static_cast<uint8_t>(l);
      break;
    }
    default: return -1;
  }
  // Checked again because the operands compiled since the first check may have filled the array.
  if (out->count >= kCellTestNodes) return -1;
  out->nodes[out->count] = node;
  return out->count++;
}

CellVerdict verdict_of(bool b) { return b ? CellVerdict::passes : CellVerdict::fails; }

int three(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Settles state and layout first, then none, and only then reads the value. Every doubt about the
// bytes returns undecided before they are loaded.
CellVerdict compare_cell(const CellTestNode& n, const RowCellPlan& plan, const uint8_t* row, uint32_t width) {
  // Four columns share a state byte, two bits each: column 5 is in the second byte, at bits 2 and
  // 3.
  const CellState state = static_cast<CellState>((row[kRowStatesOffset + n.column / 4] >> (2 * (n.column % 4))) & 3);
  if (state == CellState::read_as_empty) return CellVerdict::undecided;
  if ((plan.stored >> n.column & 1) == 0) return CellVerdict::undecided;
  const uint32_t cell_width = plan.cell_width[n.column];
  const uint64_t offset = plan.offset[n.column];
  // The offset is held in 64 bits, so the sum cannot wrap and slip under `width`.
  if (offset + cell_width > width) return CellVerdict::undecided;
  const uint8_t* cell = row + offset;
  const bool lenient = n.kind == kNumber || n.kind == kNumberBound || n.kind == kIdAsId || n.kind == kIdAsNumber ||
                       n.kind == kText;
  // Other kinds read the value cell even against none; a short one is the
  // general path's to refuse.
  if (!lenient && state == CellState::value && cell_width < needed_bytes(n.code)) {
    return CellVerdict::undecided;
  }
  // A cell without a value equals a none literal and nothing else. So == passes only when both
  // sides lack a value, != passes when exactly one does, and the ordering operators fail.
  if (state != CellState::value || n.literal_none != 0) {
    const bool both = state != CellState::value && n.literal_none != 0;
    return verdict_of(n.op == 0 ? both : n.op == 1 ? !both : false);
  }
  int order = 0;
  switch (n.kind) {
    case kNumber: {
      if (cell_width < 8) return CellVerdict::undecided;
      const Decimal64 word = load_u64_le(8, cell, 0);
      // Returns directly instead of going through `order`, since NaN has no place in a three-way
      // result. The operands are swapped when the literal stands on the left, so no sign has to be
      // turned.
      return verdict_of(n.cell_left != 0 ? compare_numbers(word, n.op, n.word) : compare_numbers(n.word, n.op, word));
    }
    case kNumberBound: {
      // A sort orders NaN where no comparison can place it: such a row is
      // left for the sort itself to judge.
      if (cell_width < 8) return CellVerdict::undecided;
      const Decimal64 word = load_u64_le(8, cell, 0);
      if (decimal64_is_nan(word)) return CellVerdict::undecided;
      return verdict_of(compare_numbers(word, n.op, n.word));
    }
    case kIdAsId: {
      if (cell_width < 8) return CellVerdict::undecided;
      const uint64_t id = load_u64_le(8, cell, 0);
      order = id < n.word ? -1 : (id > n.word ? 1 : 0);
      break;
    }
    case kIdAsNumber: {
      if (cell_width < 8) return CellVerdict::undecided;
      const Decimal64 word = decimal_from_u64(load_u64_le(8, cell, 0));
      return verdict_of(n.cell_left != 0 ? compare_numbers(word, n.op, n.word) : compare_numbers(n.word, n.op, word));
    }
    case kText: {
      if (cell_width < 2) return CellVerdict::undecided;
      const uint16_t length = load_u16_le(2, cell, 0);
      // The width test above keeps `cell_width - 2` from wrapping. A 34-byte cell can hold 32
      // bytes of text; a longer prefix means the text would run past its cell.
      if (length > cell_width - 2 || length > kTextMaxBytes) return CellVerdict::undecided;
      const char* a = reinterpret_cast<const char*>(cell + 2);
      order = compare_folded_texts(a, length, n.text, n.text_length);
      break;
    }
    case kDate: {
      if (cell_width < 4) return CellVerdict::undecided;
      order = three(load_i32_le(4, cell, 0), static_cast<int64_t>(n.word));
      break;
    }
    case kMoment: {
      if (cell_width < 7) return CellVerdict::undecided;
      order = three(load_i32_le(4, cell, 0), static_cast<int64_t>(n.word));
      // Later parts are looked at only when the earlier ones tie, the same order moment_order uses
      // for the general path.
      if (order == 0) order = three(int64_t{cell[4]} * 3600 + cell[5] * 60 + cell[6], n.seconds);
      if (order == 0) {
        int64_t sub = 0;
        // The fraction starts at byte 7, past what the width test of this case covers; the
        // needed_bytes check near the top is what guarantees these bytes.
        if (n.code == code_of(ColumnType::datetime_ms)) sub = int64_t{load_u16_le(2, cell + 7, 0)} * 1000000;
        if (n.code == code_of(ColumnType::datetime_ns)) sub = load_u32_le(4, cell + 7, 0);
        order = three(sub, n.sub);
      }
      break;
    }
    case kBoolean: {
      if (cell_width < 1) return CellVerdict::undecided;
      order = three(cell[0] != 0 ? 1 : 0, static_cast<int64_t>(n.word));
      break;
    }
    default: return CellVerdict::undecided;
  }
  // `order` was taken as cell against literal. For `5 < id` with a cell of 8 it is 1, becomes -1
  // here, and operator 4 then passes.
  if (n.cell_left == 0) order = -order;
  switch (n.op) {
    case 0: return verdict_of(order == 0);
    case 1: return verdict_of(order != 0);
    case 2: return verdict_of(order > 0);
    case 3: return verdict_of(order >= 0);
    case 4: return verdict_of(order < 0);
    default: return verdict_of(order <= 0);
  }
}

// A comparison of one cell, which compare_cell answers alone.
bool is_comparison(uint8_t kind) { return kind < kIsNone || kind == kNumberBound; }

// Presence tests read only the two state bits, so they are decided without looking at the plan or
// the cell's bytes.
CellVerdict run_leaf(const CellTestNode& n, const RowCellPlan& plan, const uint8_t* row, uint32_t width) {
  switch (n.kind) {
    case kIsNone:
    case kIsValue:
    case kIsEmpty:
    case kNotEmpty: {
      const CellState s = static_cast<CellState>((row[kRowStatesOffset + n.column / 4] >> (2 * (n.column % 4))) & 3);
      if (n.kind == kIsNone) return verdict_of(s != CellState::value);
      if (n.kind == kIsValue) return verdict_of(s == CellState::value);
      if (n.kind == kIsEmpty) return verdict_of(s == CellState::empty);
      return verdict_of(s != CellState::empty);
    }
    default: return compare_cell(n, plan, row, width);
  }
}

// Combines three-valued verdicts. The right operand runs only when the left one leaves the result
// open; an undecided left operand ends an and/or at once, even if the right one could have settled
// it.
CellVerdict run_node(const CellTest& t, uint8_t at, const RowCellPlan& plan, const uint8_t* row, uint32_t width) {
  const CellTestNode& n = t.nodes[at];
  switch (n.kind) {
    case kAnd: {
      const CellVerdict l = run_node(t, n.left, plan, row, width);
      return l == CellVerdict::passes ? run_node(t, n.right, plan, row, width) : l;
    }
    case kOr: {
      const CellVerdict l = run_node(t, n.left, plan, row, width);
      return l == CellVerdict::fails ? run_node(t, n.right, plan, row, width) : l;
    }
    case kNot: {
      const CellVerdict l = run_node(t, n.left, plan, row, width);
      // Undecided must not be inverted into a pass or a fail, or the row would never reach the
      // general path.
      return l == CellVerdict::undecided ? l : verdict_of(l == CellVerdict::fails);
    }
    default: return run_leaf(n, plan, row, width);
  }
}

}  // namespace

// kNumberBound and the id kinds stay plain leaves: a bound leaves NaN undecided and ids need
// conversion or integer order, so the number form would answer them differently.
CellTestShape cell_test_shape(const CellTestNode& node) {
  switch (node.kind) {
    case kAnd: return CellTestShape::all_of;
    case kOr: return CellTestShape::any_of;
    case kNot: return CellTestShape::negation;
    case kNumber: return CellTestShape::number_compare;
    case kText: return CellTestShape::text_compare;
    default: return CellTestShape::leaf;
  }
}

// Makes no check of its own: the null and row head tests are in run_cell_test, so a caller coming
// here directly must have made them.
CellVerdict run_cell_test_leaf(const CellTestNode& node, const RowCellPlan& plan, const uint8_t* row, uint32_t width) {
  return run_leaf(node, plan, row, width);
}

bool compile_cell_test(const ExprNode* condition, const TableRecord& table, CellTest* out) {
  *out = CellTest{};
  const int root = compile_node(condition, table, out, 0);
  if (root < 0) {
    // Drops the nodes appended before the refusal, so that running the test gives undecided.
    out->count = 0;
    return false;
  }
  out->root = static_cast<uint8_t>(root);
  return true;
}

bool compile_sort_bound_test(const TableRecord& table, uint16_t column, bool descending, const Value& bound,
                             CellTest* out) {
  *out = CellTest{};
  if (column >= table.column_count || column >= 64 || bound.kind != ValueKind::number) return false;
  const ColumnRecord& c = table.columns[column];
  if (c.type != code_of(ColumnType::number) || name_equal(c.name, "id") || decimal64_is_nan(bound.payload)) {
    return false;
  }
  // `cell_left` and `literal_none` keep their defaults of 1 and 0. With an ascending sort and a
  // bound of 10, cells of 9 and 10 pass and 11 fails.
  CellTestNode& node = out->nodes[0];
  node.kind = kNumberBound;
  node.op = descending ? 3 : 5;  // >= or <=: ties stay for the sort's later keys
  node.column = column;
  node.code = c.type;
  node.word = bound.payload;
  out->count = 1;
  out->root = 0;
  return true;
}

CellVerdict run_cell_test(const CellTest& test, const RowCellPlan& plan, const uint8_t* row, uint32_t width) {
  // The state bits are read before any cell check, so a row shorter than its head is turned away
  // here.
  if (test.count == 0 || row == nullptr || width < kRowHeadBytes) return CellVerdict::undecided;
  const CellTestNode& root = test.nodes[test.root];
  if (is_comparison(root.kind)) return compare_cell(root, plan, row, width);
  // Two comparisons joined by and, the commonest condition, without the walk.
  if (root.kind == kAnd) {
    const CellTestNode& l = test.nodes[root.left];
    const CellTestNode& r = test.nodes[root.right];
    if (is_comparison(l.kind) && is_comparison(r.kind)) {
      const CellVerdict v = compare_cell(l, plan, row, width);
      return v == CellVerdict::passes ? compare_cell(r, plan, row, width) : v;
    }
  }
  return run_node(test, test.root, plan, row, width);
}

// `room` limits the total in the lists, entries already counted in `*listed` included. Slots are
// stored in 16 bits, so `to` must not exceed 65536.
uint32_t run_cell_test_slots(const CellTest& test, const RowCellPlan& plan, const uint8_t* rows, uint32_t width,
                             const uint64_t* words, uint32_t from, uint32_t to, uint16_t* slots, CellVerdict* verdicts,
                             uint32_t room, uint32_t* listed) {
  uint32_t n = *listed;
  uint32_t k = from;
  const auto list = [&](uint32_t slot, CellVerdict v) {
    if (words[slot] == 0) return;
    slots[n] = static_cast<uint16_t>(slot);
    verdicts[n++] = v;
  };
  const CellTestNode* eq = test.count != 0 ? &test.nodes[test.root] : nullptr;
  constexpr uint64_t kLargeOrSpecial = 3ull << 61;
  constexpr uint64_t kCoefficient = (1ull << 53) - 1;
  // One number cell tested for (in)equality against a finite literal: the
  // literal's coefficient stripped of its trailing zeros, times 10^d, is the
  // only small-form coefficient d exponent steps below the stripped one that
  // equals it (a zero literal meets every zero). Large-form and special
  // cells take the general compare.
  const bool number_eq = eq != nullptr && eq->kind == kNumber && eq->op <= 1 && eq->literal_none == 0 &&
                         width >= kRowHeadBytes && (plan.stored >> eq->column & 1) != 0 &&
                         plan.cell_width[eq->column] >= 8 &&
                         uint64_t{plan.offset[eq->column]} + plan.cell_width[eq->column] <= width &&
                         decimal64_is_finite(eq->word);
  // The conditions above are compare_cell's layout checks made once for the whole range, which is
  // why the loop below loads cells without testing widths again.
  if (number_eq) {
    const uint64_t literal = eq->word;
    uint64_t m = decimal64_coefficient(literal);
    int32_t e = decimal64_biased_exponent(literal);
    const bool zero = m == 0;
    uint64_t expected[19];
    if (!zero) {
      // Stripping makes the literal independent of how it was written: coefficient 100 becomes 1
      // with the exponent raised by 2. A zero never gets here, as this loop would not end on it.
      while (m % 10 == 0) {
        m /= 10;
        ++e;
      }
      // For a stripped coefficient of 1, expected[2] is 100 and expected[15] is 10^15; 10^16 no
      // longer fits in 53 bits, so from there on the entries are all ones, meaning no match.
      for (uint64_t d = 0, v = m; d < 19; ++d) {
        expected[d] = v <= kCoefficient ? v : ~uint64_t{0};
        v = v <= kCoefficient ? v * 10 : v;
      }
    }
    const uint64_t sign = literal >> 63;
    const uint32_t state_at = kRowStatesOffset + eq->column / 4;
    const uint32_t shift = 2 * (eq->column % 4);
    const uint32_t offset = plan.offset[eq->column];
    const bool want_equal = eq->op == 0;
    constexpr uint64_t kExponent = uint64_t{0x3FF} << 53;
    // The literal's word at the exponent of the cells met last: a cell of
    // that exponent is equal exactly when its bits agree under the mask.
    uint64_t at_bits = ~uint64_t{0};
    // Not used until a first small-form cell sets them: at_bits starts as all ones, which a masked
    // exponent can never equal, so the first value cell leaves the inner loop.
    uint64_t at_word = 0;
    uint64_t at_mask = 0;
    // One pass lists at most one row, so testing `n < room` here is enough to keep the lists
    // within bounds.
    while (k < to && n < room) {
      // Rows of the exponent met last that fail are passed over here, with
      // nothing else in the loop; any other row leaves it.
      const uint8_t* row = rows + uint64_t{k} * width;
      for (; k < to; ++k, row += width) {
        // A hint for the row sixteen ahead; it does not fault when that address lies past the last
        // row.
        __builtin_prefetch(row + offset + 16 * width);
        const uint64_t cell = load_u64_le(8, row + offset, 0);
        if (((row[state_at] >> shift) & 3) != static_cast<uint8_t>(CellState::value) || (cell & kExponent) != at_bits)
          break;
        if ((((cell ^ at_word) & at_mask) == 0) == want_equal) break;
      }
      if (k >= to) break;
      const auto state = static_cast<CellState>((row[state_at] >> shift) & 3);
      const uint64_t cell = load_u64_le(8, row + offset, 0);
      const uint32_t slot = k++;
      bool equal = false;
      if (state == CellState::value && (cell & kExponent) == at_bits) {
        equal = ((cell ^ at_word) & at_mask) == 0;
      } else if (state == CellState::value) {
        // Leaves at_bits alone, so the remembered exponent is always a small-form one and the
        // inner loop never judges a large-form or special cell by its bits.
        if ((cell & kLargeOrSpecial) == kLargeOrSpecial) {
          equal = eq->cell_left != 0 ? compare_numbers(cell, 0, literal) : compare_numbers(literal, 0, cell);
        } else {
          at_bits = cell & kExponent;
          // A cell exponent above the stripped one makes the difference negative, which wraps to a
          // huge unsigned value and fails `d < 19`: no whole coefficient could match there.
          const uint32_t d = static_cast<uint32_t>(e - static_cast<int32_t>(at_bits >> 53));
          if (zero) {
            at_word = 0;
            at_mask = kCoefficient;  // either sign
          } else if (d < 19 && expected[d] != ~uint64_t{0}) {
            at_word = sign << 63 | at_bits | expected[d];
            at_mask = ~uint64_t{0};
          } else {
            at_word = ~uint64_t{0};  // no small-form cell has these bits
            at_mask = ~uint64_t{0};
          }
          equal = ((cell ^ at_word) & at_mask) == 0;
        }
      } else if (state == CellState::read_as_empty) {
        list(slot, CellVerdict::undecided);
        continue;
      }
      // A cell with no value reaches this with `equal` false, so it passes != and fails ==, as in
      // compare_cell.
      if (equal == want_equal) list(slot, CellVerdict::passes);
    }
  } else {
    for (; k < to && n < room; ++k) {
      if (words[k] == 0) continue;
      const CellVerdict v = run_cell_test(test, plan, rows + uint64_t{k} * width, width);
      if (v != CellVerdict::fails) list(k, v);
    }
  }
  *listed = n;
  // When the lists fill up, this is the slot after the last one listed: if slot 70 took the last
  // place, the next call starts at 71.
  return k;
}

}  // namespace zeq
