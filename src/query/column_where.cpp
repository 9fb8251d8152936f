/*
 * Walks the test's node tree from its root and writes one verdict per row, indexed by the row's
 * position in slots and not by its place in a selection. An inner node runs its left child on the
 * rows it was given, then its right child on a shorter list kept in the scratch one depth further
 * down, so the verdict array itself carries results from child to parent. Comparison nodes get a
 * loop of their own when the literal and the cell's place in the row allow it; otherwise the leaf
 * test runs row by row.
 */
#include "query/column_where.h"

#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/text_fold.h"
#include "eval/compare_cast.h"
#include "schema/column_types.h"
#include "schema/row_layout.h"

namespace zeq {
namespace {

// With both bits set, the coefficient is not simply the low 53 bits, or the word is an infinity or
// NaN; number_rows hands such cells to the leaf test. In other words the bits from 53 up are sign
// and exponent, the rest the coefficient.
constexpr uint64_t kLargeOrSpecial = 3ull << 61;
constexpr uint64_t kCoefficient = (1ull << 53) - 1;
// As a cut's least, this means that no coefficient of that sign and exponent reaches the literal.
constexpr uint64_t kCoefficientEnd = 1ull << 53;

CellVerdict verdict_of(bool b) { return b ? CellVerdict::passes : CellVerdict::fails; }

// order is negative, zero or positive as the left operand is less than, equal to or greater than
// the right one. The op numbers are those find_cut passes to compare_numbers, where 2 is greater
// and 4 is less.
bool answer(uint8_t op, int order) {
  switch (op) {
    case 0: return order == 0;
    case 1: return order != 0;
    case 2: return order > 0;
    case 3: return order >= 0;
    case 4: return order < 0;
    default: return order <= 0;
  }
}

// The cell of the column lies inside every row of the page and is at least
// `least` bytes: the fast forms need no per-row bounds check then.
bool cell_in_rows(const RowCellPlan& plan, uint16_t column, uint32_t width, uint32_t least) {
  // The column count is tested first, because the shift and the plan's arrays are indexed by
  // column. The end of the cell is summed in 64 bits so that it cannot wrap.
  if (column >= plan.column_count || (plan.stored >> column & 1) == 0) return false;
  return plan.cell_width[column] >= least && uint64_t{plan.offset[column]} + plan.cell_width[column] <= width;
}

void leaf_rows(const CellTestNode& n, const RowCellPlan& plan, const uint8_t* rows, uint32_t width,
               const uint16_t* slots, const uint16_t* selection, uint32_t m, CellVerdict* verdicts) {
  for (uint32_t j = 0; j < m; ++j) {
    const uint16_t i = selection[j];
    verdicts[i] = run_cell_test_leaf(n, plan, rows + uint64_t{slots[i]} * width, width);
  }
}

// The cut for cells of sign and exponent `key`: the literal's place among
// the values key's coefficients give, which rise with the coefficient for
// a positive sign and fall for a negative one.
NumberCut find_cut(uint16_t key, Decimal64 literal) {
  const uint64_t head = uint64_t{key} << 53;
  const bool negative = (key >> 10) != 0;
  uint64_t low = 0;
  uint64_t high = kCoefficientEnd;
  // Binary search over 0 to 2^53 for the first coefficient that reaches the literal. With cells of
  // two decimals and the literal 12.5 it ends at 1250 with equal set; with 12.345 it ends at 1235
  // with equal clear, since 12.35 is the first value past the literal.
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    const bool reached = negative ? !compare_numbers(head | mid, 2, literal) : !compare_numbers(head | mid, 4, literal);
    if (reached) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  NumberCut cut;
  cut.key = key;
  cut.least = low;
  // The bound is tested first because a coefficient of 2^53 would spill into the exponent bits of
  // head.
  cut.equal = low < kCoefficientEnd && compare_numbers(head | low, 0, literal) ? 1 : 0;
  return cut;
}

void number_rows(const CellTestNode& n, const RowCellPlan& plan, const uint8_t* rows, uint32_t width,
                 const uint16_t* slots, const uint16_t* selection, uint32_t m, CellVerdict* verdicts, NumberCut* cuts) {
  const uint32_t offset = plan.offset[n.column];
  const uint32_t state_at = kRowStatesOffset + n.column / 4;
  const uint32_t shift = 2 * (n.column % 4);
  const bool missing_passes = n.op == 1;
  // The cut places the cell relative to the literal, while op reads left to right. For `5 > cell`
  // the flip turns "cell below" into "left greater", so place 0 passes.
  const int flip = n.cell_left != 0 ? 1 : -1;
  // The verdict by the coefficient's place against the cut (below, equal,
  // above), for a positive sign and, read backwards, for a negative one:
  // one table lookup a row instead of branches the data would mispredict.
  CellVerdict by_place[3];
  for (int place = 0; place < 3; ++place) by_place[place] = verdict_of(answer(n.op, (place - 1) * flip));
  // A key has 11 bits, so this value equals no real key and the first plain cell looks up its cut.
  uint16_t last_key = 0xFFFF;
  uint64_t least = 0;
  uint64_t equal = 0;
  bool negative = false;
  for (uint32_t j = 0; j < m; ++j) {
    const uint16_t i = selection[j];
    const uint8_t* row = rows + uint64_t{slots[i]} * width;
    const auto state = static_cast<CellState>((row[state_at] >> shift) & 3);
    if (state != CellState::value) [[unlikely]] {
      verdicts[i] = state == CellState::read_as_empty ? CellVerdict::undecided : verdict_of(missing_passes);
      continue;
    }
    const uint64_t word = load_u64_le(8, row + offset, 0);
    if ((word & kLargeOrSpecial) == kLargeOrSpecial) [[unlikely]] {
      verdicts[i] = run_cell_test_leaf(n, plan, row, width);
      continue;
    }
    const auto key = static_cast<uint16_t>(word >> 53);
    if (key != last_key) [[unlikely]] {
      // Keys that are 64 apart share a slot; the key stored in the cut tells whose it is, and a
      // collision costs only a new search. The cut is copied into locals, so a run of cells with
      // the same key does not touch the table.
      NumberCut& cut = cuts[key % kNumberCuts];
      if (cut.key != key) cut = find_cut(key, n.word);
      last_key = key;
      least = cut.least;
      equal = cut.equal;
      negative = (key >> 10) != 0;
    }
    const uint64_t c = word & kCoefficient;
    // 0 below the cut, 1 on an equal cut, 2 above.
    const uint64_t place = uint64_t{c >= least} * 2 - (uint64_t{c == least} & equal);
    // A negative value falls as its coefficient grows, so the place is mirrored. For the literal
    // -12.5 and two decimals the cut is 1250: the cell -12.30 has coefficient 1230, place 0, which
    // becomes 2, above the literal.
    verdicts[i] = by_place[negative ? 2 - place : place];
  }
}

void text_rows(const CellTestNode& n, const RowCellPlan& plan, const uint8_t* rows, uint32_t width,
               const uint16_t* slots, const uint16_t* selection, uint32_t m, CellVerdict* verdicts) {
  const uint32_t offset = plan.offset[n.column];
  const uint32_t room = plan.cell_width[n.column] - 2;
  const uint32_t state_at = kRowStatesOffset + n.column / 4;
  const uint32_t shift = 2 * (n.column % 4);
  const bool want_equal = n.op == 0;
  const char* literal = n.text;
  const uint64_t literal_length = literal != nullptr ? n.text_length : 0;
  const uint8_t* folds = kAsciiLower.to;
  bool literal_ascii = true;
  for (uint64_t k = 0; k < literal_length; ++k) literal_ascii &= static_cast<uint8_t>(literal[k]) < 0x80;
  // Texts of up to 16 bytes are read as two words when the row holds 16
  // bytes past the length (bytes past the text are masked off); an ASCII
  // literal is folded once.
  const bool words = literal_ascii && literal_length <= 16 && offset + 2 + 16 <= width;
  // Zero padding matters here: the text's words are masked to zero past its length, so whole words
  // can be compared.
  uint64_t literal_words[2] = {0, 0};
  if (words) {
    uint8_t folded[16] = {};
    for (uint64_t k = 0; k < literal_length; ++k) folded[k] = folds[static_cast<uint8_t>(literal[k])];
    literal_words[0] = load_u64_le(8, folded, 0);
    literal_words[1] = load_u64_le(8, folded + 8, 0);
  }
  const CellVerdict same = verdict_of(want_equal);
  const CellVerdict differs = verdict_of(!want_equal);
  for (uint32_t j = 0; j < m; ++j) {
    const uint16_t i = selection[j];
    const uint8_t* row = rows + uint64_t{slots[i]} * width;
    const auto state = static_cast<CellState>((row[state_at] >> shift) & 3);
    if (state != CellState::value) [[unlikely]] {
      verdicts[i] = state == CellState::read_as_empty ? CellVerdict::undecided : verdict_of(!want_equal);
      continue;
    }
    const uint16_t length = load_u16_le(2, row + offset, 0);
    if (length > room || length > kTextMaxBytes) [[unlikely]] {
      verdicts[i] = CellVerdict::undecided;
      continue;
    }
    const char* text = reinterpret_cast<const char*>(row + offset + 2);
    if (words && length <= 16) {
      const uint8_t* t = row + offset + 2;
      // A text of 5 bytes keeps the low 40 bits of the first word and none of the second. Eight
      // bytes are a case of their own because a shift by 64 is undefined.
      const uint32_t low_bytes = length < 8 ? length : 8;
      const uint32_t high_bytes = length > 8 ? length - 8 : 0;
      const uint64_t low_mask = low_bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * low_bytes)) - 1;
      const uint64_t high_mask = high_bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * high_bytes)) - 1;
      const uint64_t low = load_u64_le(8, t, 0) & low_mask;
      const uint64_t high = load_u64_le(8, t + 8, 0) & high_mask;
      if (((low | high) & 0x8080808080808080ull) == 0) {
        const bool equal = length == literal_length && ascii_lower_word(low) == literal_words[0] &&
                           ascii_lower_word(high) == literal_words[1];
        verdicts[i] = equal ? same : differs;
        continue;
      }
      // A text beyond ASCII takes the folded comparison below.
    }
    // Texts of ASCII alone are settled here; the folded comparison takes
    // any other.
    uint8_t ascii = literal_ascii ? 1 : 0;
    // Differing lengths settle the answer only when the text is ASCII too, so the branch for them
    // still scans the text for a byte of 0x80 or more.
    bool equal = length == literal_length;
    if (ascii != 0 && equal) {
      for (uint32_t k = 0; k < length && equal; ++k) {
        const auto x = static_cast<uint8_t>(text[k]);
        const auto y = static_cast<uint8_t>(literal[k]);
        if (x >= 0x80) {
          ascii = 0;
          break;
        }
        equal = folds[x] == folds[y];
      }
    } else if (ascii != 0) {
      for (uint32_t k = 0; k < length && ascii != 0; ++k) ascii = static_cast<uint8_t>(text[k]) < 0x80 ? 1 : 0;
    }
    if (ascii == 0) equal = compare_folded_texts(text, length, literal, literal_length) == 0;
    verdicts[i] = verdict_of(equal == want_equal);
  }
}

// Verdicts of node `at` for the rows selection[0 .. m) names.
void run_rows(const CellTest& t, uint8_t at, uint32_t depth, const RowCellPlan& plan, const uint8_t* rows,
              uint32_t width, const uint16_t* slots, const uint16_t* selection, uint32_t m, CellVerdict* verdicts,
              ColumnWhereScratch& scratch) {
  if (m == 0) return;
  const CellTestNode& n = t.nodes[at];
  switch (cell_test_shape(n)) {
    case CellTestShape::all_of:
    case CellTestShape::any_of: {
      run_rows(t, n.left, depth + 1, plan, rows, width, slots, selection, m, verdicts, scratch);
      // and goes on with the rows its left side passed, or with those it failed.
      const CellVerdict open = cell_test_shape(n) == CellTestShape::all_of ? CellVerdict::passes : CellVerdict::fails;
      // Each depth writes only its own list, and the left child has finished by now, so neither
      // child overwrites a list that a caller is still reading.
      uint16_t* next = scratch.selection[depth + 1];
      uint32_t k = 0;
      for (uint32_t j = 0; j < m; ++j) {
        // The row is stored unconditionally and kept only if k moves on, which avoids a branch. If
        // the left side of an and passes rows 0 and 2, fails 1 and leaves 3 undecided, the right
        // side sees 0 and 2; rows 1 and 3 keep the left verdict.
        next[k] = selection[j];
        k += verdicts[selection[j]] == open ? 1 : 0;
      }
      run_rows(t, n.right, depth + 1, plan, rows, width, slots, next, k, verdicts, scratch);
      return;
    }
    case CellTestShape::negation: {
      run_rows(t, n.left, depth + 1, plan, rows, width, slots, selection, m, verdicts, scratch);
      for (uint32_t j = 0; j < m; ++j) {
        CellVerdict& v = verdicts[selection[j]];
        if (v != CellVerdict::undecided) v = verdict_of(v == CellVerdict::fails);
      }
      return;
    }
    case CellTestShape::number_compare:
      // A none or NaN literal has no place among the coefficients, so no cut exists for it.
      if (n.literal_none == 0 && !decimal64_is_nan(n.word) && cell_in_rows(plan, n.column, width, 8)) {
        number_rows(n, plan, rows, width, slots, selection, m, verdicts, scratch.cuts[at]);
        return;
      }
      break;
    case CellTestShape::text_compare:
      // Only equality and inequality have a fast form; ordering comparisons of texts go to the
      // leaf test.
      if (n.op <= 1 && n.literal_none == 0 && cell_in_rows(plan, n.column, width, 2)) {
        text_rows(n, plan, rows, width, slots, selection, m, verdicts);
        return;
      }
      break;
    case CellTestShape::leaf: break;
  }
  leaf_rows(n, plan, rows, width, slots, selection, m, verdicts);
}

}  // namespace

void column_where_verdicts(const CellTest& test, const RowCellPlan& plan, const uint8_t* rows, uint32_t width,
                           const uint16_t* slots, uint32_t count, CellVerdict* verdicts, ColumnWhereScratch& scratch) {
  // The selection lists hold this many entries. Rows past the cap get no verdict at all.
  if (count > kColumnWhereRows) count = kColumnWhereRows;
  if (test.count == 0 || width < kRowHeadBytes) {
    for (uint32_t i = 0; i < count; ++i) verdicts[i] = CellVerdict::undecided;
    return;
  }
  // Cuts depend on the literals of the test's nodes, and the test is recognised by its address
  // alone. Its literals must therefore stay unchanged for as long as the scratch is used with it.
  if (scratch.test != &test) {
    for (auto& node_cuts : scratch.cuts) {
      for (NumberCut& cut : node_cuts) cut = NumberCut{};
    }
    scratch.test = &test;
  }
  uint16_t* all = scratch.selection[0];
  for (uint32_t i = 0; i < count; ++i) all[i] = static_cast<uint16_t>(i);
  run_rows(test, test.root, 0, plan, rows, width, slots, all, count, verdicts, scratch);
}

}  // namespace zeq
