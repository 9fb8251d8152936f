/*
 * Evaluates expression trees against a row by recursion: a dispatcher picks one evaluator per node
 * kind, which evaluates its operands through the message-writing entry and combines their values.
 * Column references resolve to pivot rows, group rows, an outer row, a joined row or the current
 * row's page image, and the page image goes through one shared cell reader. Failures travel back
 * as a status, while their text sits in the thread's last error, written nearest to where the
 * failure arose. Evaluators share no state except per-thread buffers for joined texts and one
 * process-wide switch for the faster cell paths.
 */
#include "eval/eval.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>

#include "core/civil_time.h"
#include "core/decimal_arith.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "core/thread_scratch.h"
#include "eval/builtins.h"
#include "eval/compare_cast.h"
#include "eval/eval_helpers.h"
#include "eval/like_fuzzy.h"
#include "eval/page_cache.h"
#include "eval/value_arith.h"
#include "eval/value_text.h"
#include "schema/column_types.h"
#include "schema/row_cell_plan.h"
#include "table/cell_value.h"

namespace zeq {
namespace {

// Marks a table of a joined row that has no row on its side, so its columns read as none without a
// page being located.
constexpr uint64_t kNoRow = ~uint64_t{0};
constexpr uint64_t kPageBytes = 262144;

// Relaxed access is enough: the flag guards no other memory, and a thread that sees a change late
// merely takes the other path for a while.
std::atomic<bool> stored_cell_shortcuts{true};

// The row's held plan, unless the shortcuts are off.
const RowCellPlan* held_plan(const EvalRow* row) {
  // A null result sends readers down the path that needs no plan, so callers must test it before
  // use.
  return stored_cell_shortcuts.load(std::memory_order_relaxed) ? row->plan : nullptr;
}

// Reports a broken precondition of the tree or row. Recording the message here makes the thread's
// code match the returned one, so eval_expr_with_message keeps this text.
EvalResult internal(const char* what) {
  record_thread_error(ErrorCode::internal_error, "%s: a check before it let it pass", what);
  return eval_fail(ErrorCode::internal_error);
}

// Operands go through the message-writing entry, so the deepest failing node describes the
// failure. Its ancestors then find the same code already recorded and leave that text alone.
EvalResult child(const ExprNode* node, const EvalRow* row) { return eval_expr_with_message(node, row); }

const char* write_eval_message(ErrorCode code, const ExprNode* node, const EvalRow* row);
EvalResult eval_outer_ref(const ExprNode* n, const EvalRow* row);

// Accepts null, so callers can pass a missing operand without a test of their own.
bool is_column_ref(const ExprNode* n) {
  return n != nullptr && (n->kind == NodeKind::column_index || n->kind == NodeKind::column_name);
}

// A reference leaves the current row if it is qualified by the four bytes "this" or carries flag
// bit 0. With no outer row both marks are ignored and the name resolves in the current row. The
// length test comes first, so a longer qualifier that merely begins with "this" does not match.
bool is_outer_ref(const ExprNode* n, const EvalRow* row) {
  if (row->outer == nullptr) return false;
  return (n->qualifier_length == 4 && std::memcmp(n->qualifier, "this", 4) == 0) || (n->flags & 1) != 0;
}

// Gives the first entry with the table's id and sets *place to its index, which also indexes
// row_ids. On a miss *place is left as it was, so callers test the returned pointer first.
const int16_t* find_joined_table(const JoinedRow* joined, int16_t table, uint32_t* place) {
  for (uint32_t i = 0; joined->table_ids != nullptr && i < joined->count; ++i) {
    if (joined->table_ids[i] == table) {
      *place = i;
      return joined->table_ids + i;
    }
  }
  return nullptr;
}

// The current row's image, or null when it does not lie inside its page.
const uint8_t* row_image(const EvalRow* row) {
  if (row->page == nullptr || row->row_width == 0) return nullptr;
  // Rows start 64 bytes into the page. The widening to 64 bits keeps a large slot times width from
  // wrapping before the bound test. With width 100, slot 2619 ends at 262064 and is accepted; slot
  // 2620 would end at 262164, past 262144, and gives null.
  const uint64_t start = 64 + uint64_t{row->slot} * row->row_width;
  if (start + row->row_width > kPageBytes) return nullptr;
  return row->page + start;
}

// The stored row of one table of a joined row, read through the run's page
// cache. False with *failure set when it cannot be read; a row that is gone
// reads as none (*failure then carries no code).
bool joined_stored_row(const EvalRow* row, uint32_t place, StoredRow* stored, EvalRow* out, EvalResult* failure) {
  // The join's own context wins over the row's, as the row ids are to be looked up in the tables
  // it was built from.
  RowContext* ctx = row->joined->context != nullptr ? row->joined->context : row->context;
  *failure = eval_ok(Value{});
  if (ctx == nullptr) {
    *failure = internal("column read: the attached row has no context");
    return false;
  }
  // locate_stored_row returns false both for a row that is gone and for a failed read. Only the
  // second sets a code, so the code must start as none.
  ErrorCode code = ErrorCode::none;
  const uint16_t table = static_cast<uint16_t>(row->joined->table_ids[place]);
  if (!locate_stored_row(*ctx, table, row->joined->row_ids[place], stored, &code)) {
    if (code != ErrorCode::none) *failure = eval_fail(code);
    return false;
  }
  *out = EvalRow{};
  out->page = stored->page;
  // These pointers reach into *stored, so the caller has to keep that StoredRow alive for as long
  // as it uses *out.
  out->levels = &stored->head.levels;
  out->blob_bits = &stored->head.blob_bits;
  out->table = stored->table;
  out->slot = stored->slot;
  out->row_width = stored->width;
  out->context = ctx;
  // The outer row is carried over, but joined is not, so reads through *out take the single-row
  // path instead of coming back here.
  out->outer = row->outer;
  return true;
}

// Tells the caller what to do next: use the state that was set, evaluate the operand as an
// ordinary expression, or return the failure that was filled in.
enum class CellRead { state, evaluate, failed };

// The two-bit state of the cell a column reference names, when the operand
// reads a stored cell of the current or joined row.
CellRead read_cell_state(const ExprNode* operand, const EvalRow* row, CellState* state, EvalResult* failure) {
  // Group rows (-2) and pivot rows (-3) hold finished values without cell states, and an outer
  // reference names a cell of another row. These are left to ordinary evaluation.
  if (!is_column_ref(operand) || operand->table == -2 || operand->table == -3 || is_outer_ref(operand, row)) {
    return CellRead::evaluate;
  }
  if (row->joined != nullptr) {
    uint32_t place = 0;
    // A table outside the joined row is not reported here. Evaluating the operand then reaches
    // eval_column, which reports it.
    if (find_joined_table(row->joined, operand->table, &place) == nullptr) return CellRead::evaluate;
    if (row->joined->row_ids == nullptr || row->joined->row_ids[place] == kNoRow) {
      *state = CellState::none;
      return CellRead::state;
    }
    StoredRow stored;
    EvalRow sub;
    if (!joined_stored_row(row, place, &stored, &sub, failure)) {
      // An ok status after a false return means the row is gone, which counts as the state none.
      if (!failure->status.ok()) return CellRead::failed;
      *state = CellState::none;
      return CellRead::state;
    }
    // The column must be checked before the states are indexed, or a bad index would read the
    // states of something else.
    if (operand->column >= stored.table->column_count) {
      *failure = internal("presence test: the column is past the table's columns");
      return CellRead::failed;
    }
    *state = cell_state(kRowStatesBytes, stored.page + 64 + uint64_t{stored.slot} * stored.width + kRowStatesOffset,
                        operand->column);
    return CellRead::state;
  }
  if (row->table == nullptr) return CellRead::evaluate;
  if (operand->column >= row->table->column_count) {
    *failure = internal("presence test: the column is past the table's columns");
    return CellRead::failed;
  }
  const uint8_t* image = row_image(row);
  // row_image only proves that the row lies inside the page. The states sit in the row's head, so
  // a width smaller than the head has to be refused as well.
  if (image == nullptr || row->row_width < kRowHeadBytes) {
    *failure = internal("presence test: the row lies outside its page");
    return CellRead::failed;
  }
  *state = cell_state(kRowStatesBytes, image + kRowStatesOffset, operand->column);
  return CellRead::state;
}

// Turns one stored cell into a Value in two steps: locate the cell's bytes and state, then decode
// them by the column's type. Joined and outer rows must already have been resolved, since only
// this row's own page is read.
EvalResult read_stored_column(uint16_t column_index, const EvalRow* row) {
  const TableRecord* table = row->table;
  if (column_index >= table->column_count) return internal("column read: the column is past the table's columns");
  const uint8_t* image = row_image(row);
  if (image == nullptr) return eval_fail(ErrorCode::corrupted);
  // With a plan the cell is found from the prepared layout; without one it is worked out from the
  // table record, the row's levels and its blob bits. The two ways must agree, because the switch
  // can change between rows.
  const RowCellPlan* plan = held_plan(row);
  const CellView cell = plan != nullptr
                            ? read_planned_cell(row->row_width, image, *table, *plan, column_index)
                            : read_row_cell(row->row_width, image, *table, row->levels, column_index, row->blob_bits);
  if (!cell.status.ok()) {
    EvalResult r;
    r.status = cell.status;
    return r;
  }
  // None and empty both become the none value here. Code that has to tell them apart asks
  // read_cell_state instead.
  if (cell.state == CellState::none || cell.state == CellState::empty) return eval_ok(Value{});
  // A damaged cell is an error when its value is wanted, while the presence tests only look at its
  // state and do not fail on it.
  if (cell.state == CellState::read_as_empty) {
    record_thread_error(ErrorCode::corrupted, "column read: the cell of column %u is damaged", column_index);
    return eval_fail(ErrorCode::corrupted);
  }
  const ColumnRecord& column = table->columns[column_index];
  // The column named "id" is decoded differently from others of its type. The plan holds that
  // answer as bit column_index of named_id, which saves a name comparison per cell: with only bit
  // 3 set, column 3 is the id and column 2 is not.
  const bool is_id = plan != nullptr ? ((plan->named_id >> column_index) & 1) != 0 : name_equal(column.name, "id");
  // A cell without data is passed as an empty span, so its length is not applied to a null
  // pointer.
  const Outcome<Value> v = cell_to_value(std::span<const uint8_t>(cell.data, cell.data ? cell.length : 0), column.type,
                                         is_id);
  EvalResult r;
  r.status = v.status;
  if (v.status.ok()) r.value = v.value;
  return r;
}

EvalResult read_current_cell(const ExprNode* n, const EvalRow* row) { return read_stored_column(n->column, row); }

// Each kind is evaluated out of line, so that a deep tree pays per level only
// for the frames of the kinds on its path (the parser lets 1000 levels through).

// The node copy.
__attribute__((noinline)) EvalResult eval_outer_ref(const ExprNode* n, const EvalRow* row) {
  // The tree may not be changed, so the marks are cleared on a copy. With both gone, is_outer_ref
  // is false for the copy and the reference binds exactly one row further out, even when that row
  // has an outer row itself.
  ExprNode copy = *n;
  copy.qualifier_length = 0;
  std::memset(copy.qualifier, 0, sizeof(copy.qualifier));
  copy.flags &= ~1u;
  return eval_expr(&copy, row->outer);
}

__attribute__((noinline)) EvalResult eval_column(const ExprNode* n, const EvalRow* row) {
  const RowContext* ctx = row->context;
  // The special tables are tested before the outer and joined cases, because their numbers are not
  // ids that a joined row or a page could resolve.
  if (n->table == -3) {
    if (ctx == nullptr || ctx->pivot_rows == nullptr) return internal("column read: no pivot rows");
    const PivotRowBlock& b = *ctx->pivot_rows;
    const int32_t cur = ctx->current_pivot_row;
    // No current pivot row, or a position outside the block, reads as none and is not an error.
    if (cur < 0 || static_cast<uint32_t>(cur) >= b.row_count || n->column >= b.columns || b.values == nullptr) {
      return eval_ok(Value{});
    }
    // Values lie row after row: with 5 columns, row 2 and column 3 give index 2 * 5 + 3 = 13. The
    // index is computed in 64 bits.
    return eval_ok(b.values[uint64_t(cur) * b.columns + n->column]);
  }
  if (n->table == -2) {
    if (ctx == nullptr || ctx->group_block == nullptr) return internal("column read: no group rows");
    const GroupBlock& g = *ctx->group_block;
    const int32_t cur = ctx->current_group;
    if (cur < 0 || static_cast<uint32_t>(cur) >= g.group_count) return eval_ok(Value{});
    // A group row's columns are its keys followed by its aggregates. With 2 keys, column 1 is the
    // second key and column 3 is aggregate 1; for group 4 with 3 aggregates that is index 4 * 3 +
    // 1 = 13.
    if (n->column < g.key_count) {
      return g.keys ? eval_ok(g.keys[uint64_t(cur) * g.key_count + n->column]) : eval_ok(Value{});
    }
    const uint32_t a = n->column - g.key_count;
    if (a < g.aggregate_count) {
      const uint64_t at = uint64_t(cur) * g.aggregate_count + a;
      // An aggregate that failed while the groups were built raises its code only when an
      // expression reads it, so the failure must be tested before the value.
      if (g.failures != nullptr && g.failures[at] != 0) return eval_fail(static_cast<ErrorCode>(g.failures[at]));
      return g.aggregates ? eval_ok(g.aggregates[at]) : eval_ok(Value{});
    }
    return eval_ok(Value{});
  }
  // This has to come before the joined lookup, which would otherwise search the inner row's tables
  // for a column of the outer row.
  if (is_outer_ref(n, row)) return eval_outer_ref(n, row);
  if (row->joined != nullptr) {
    uint32_t place = 0;
    if (find_joined_table(row->joined, n->table, &place) == nullptr) {
      return internal("column read: the table is not in the attached row");
    }
    if (row->joined->row_ids == nullptr || row->joined->row_ids[place] == kNoRow) return eval_ok(Value{});
    StoredRow stored;
    EvalRow sub;
    EvalResult failure;
    // When the row is gone, failure holds a successful none, so returning it serves both that case
    // and a real error.
    if (!joined_stored_row(row, place, &stored, &sub, &failure)) return failure;
    return read_current_cell(n, &sub);
  }
  if (row->table == nullptr) return internal("column read: the row has no table");
  return read_current_cell(n, row);
}

// Tests the stored state where there is one, because a value can no longer tell none from empty. A
// stored empty cell answers true to is_none and is_empty, and false to not_empty and is_value.
__attribute__((noinline)) EvalResult eval_presence(const ExprNode* node, const EvalRow* row) {
  const ExprNode* operand = node->left;
  if (operand == nullptr) return internal("presence test: no operand");
  CellState state = CellState::value;
  EvalResult failure;
  const CellRead how = read_cell_state(operand, row, &state, &failure);
  if (how == CellRead::failed) return failure;
  if (how == CellRead::state) {
    switch (node->kind) {
      case NodeKind::is_none:
      // A damaged cell counts as having no value here, as any state other than value does.
      case NodeKind::predicate: return eval_bool(state != CellState::value);
      case NodeKind::not_none:
      case NodeKind::is_value: return eval_bool(state == CellState::value);
      case NodeKind::is_empty: return eval_bool(state == CellState::empty);
      default: return eval_bool(state != CellState::empty);
    }
  }
  // A computed operand has no empty state: is_empty is false and not_empty is true for it, even
  // when its value is none.
  const EvalResult v = child(operand, row);
  if (!v.status.ok()) return v;
  const bool none = v.value.kind == ValueKind::none;
  switch (node->kind) {
    case NodeKind::is_none:
    case NodeKind::predicate: return eval_bool(none);
    case NodeKind::not_none:
    case NodeKind::is_value: return eval_bool(!none);
    case NodeKind::is_empty: return eval_bool(false);
    default: return eval_bool(true);
  }
}

// A text is blank when it is empty, has no bytes, or consists of white space as is_white_space
// judges decoded characters, not only ASCII blanks.
bool text_is_blank(const Value& v) {
  const char* t = value_bytes(v);
  const size_t n = t ? static_cast<size_t>(v.payload) : 0;
  size_t i = 0;
  while (i < n) {
    size_t step = 0;
    const uint32_t c = decode_utf8_char(t + i, n - i, &step);
    if (!is_white_space(c)) return false;
    // A decoder step of 0 is taken as 1, so the loop moves forward on any bytes.
    i += step == 0 ? 1 : step;
  }
  return true;
}

__attribute__((noinline)) EvalResult eval_blank(const ExprNode* node, const EvalRow* row) {
  const ExprNode* operand = node->left;
  if (operand == nullptr) return internal("blank test: no operand");
  // The value is evaluated before any state is looked at, so a damaged cell fails here instead of
  // passing for blank.
  const EvalResult v = child(operand, row);
  if (!v.status.ok()) return v;
  bool blank;
  if (v.value.kind == ValueKind::none) {
    blank = true;
    // A none read from a stored cell is judged by that cell's state: one marked as holding a value
    // counts as not blank, although it evaluated to none. A computed none stays blank.
    CellState state = CellState::value;
    EvalResult failure;
    const CellRead how = read_cell_state(operand, row, &state, &failure);
    if (how == CellRead::failed) return failure;
    if (how == CellRead::state) blank = state != CellState::value;
  } else if (v.value.kind == ValueKind::text) {
    blank = text_is_blank(v.value);
  } else {
    blank = false;
  }
  return eval_bool(node->kind == NodeKind::is_blank ? blank : !blank);
}

// A stored cell of the current row against a literal, read in place: numbers
// (the id column against a row id or a number too) and folded texts, with
// the answers compare_typed_values gives their values. False leaves the
// comparison to the general path: other kinds, like, a damaged or computed
// cell, a text whose prefix overruns its cell. The answer: 1 true, 0 false,
// -1 for the general path.
int compare_cell_with_literal(const ExprNode* node, const EvalRow* row) {
  const RowCellPlan* plan = held_plan(row);
  // Operators above 5, like among them, have no three-way answer, and a joined row has no single
  // image to read from.
  if (plan == nullptr || row->table == nullptr || row->joined != nullptr || node->op > 5) return -1;
  // Remembers which side the cell is on, since the operand order matters for the ordering
  // operators. If neither side is a literal, or both are, the next test sends the node to the
  // general path.
  const bool cell_left = node->right->kind == NodeKind::literal;
  const ExprNode* column = cell_left ? node->left : node->right;
  const ExprNode* literal = cell_left ? node->right : node->left;
  if (literal->kind != NodeKind::literal || !is_column_ref(column) || column->table == -2 || column->table == -3 ||
      is_outer_ref(column, row)) {
    return -1;
  }
  const TableRecord& table = *row->table;
  if (column->column >= table.column_count) return -1;
  const uint8_t code = table.columns[column->column].type;
  const bool number = code == code_of(ColumnType::number);
  if (!number && !is_text_code(code)) return -1;
  const uint8_t* image = row_image(row);
  if (image == nullptr) return -1;
  const CellView cell = read_planned_cell(row->row_width, image, table, *plan, column->column);
  // Returning -1 for a damaged cell lets the general path read it again and raise the proper
  // error.
  if (!cell.status.ok() || cell.state == CellState::read_as_empty) return -1;
  const Value& lit = literal->value;
  // Repeats the none rules of eval_compare: "=" is true only if both sides are none, "!=" only if
  // exactly one is, and the orderings are false. An empty cell counts as none, as it does in
  // read_stored_column.
  if (cell.state != CellState::value || lit.kind == ValueKind::none) {
    const bool both = cell.state != CellState::value && lit.kind == ValueKind::none;
    return node->op == 0 ? both : node->op == 1 ? !both : false;
  }
  if (cell.data == nullptr) return -1;
  if (number) {
    if (cell.length < 8) return -1;
    const uint64_t word = load_u64_le(cell.length, cell.data, 0);
    Decimal64 l = 0;
    Decimal64 r = 0;
    // The id column stores a plain 64-bit integer, other number columns the bits of a Decimal64,
    // so the same word must be read in two ways.
    if (((plan->named_id >> column->column) & 1) != 0) {
      if (lit.kind == ValueKind::row_id) {
        // Row ids are compared as integers because they can have up to 20 digits, more than the 16
        // a Decimal64 holds. For `5 < id` with id 7 the cell is on the right, so a is 5, b is 7,
        // the three-way result is -1 and "<" holds.
        const uint64_t a = cell_left ? word : lit.payload;
        const uint64_t b = cell_left ? lit.payload : word;
        return compare_answer(node->op, a < b ? -1 : (a > b ? 1 : 0));
      }
      if (lit.kind != ValueKind::number) return -1;
      l = decimal_from_u64(word);
    } else {
      if (lit.kind == ValueKind::number) l = word;
      else if (lit.kind == ValueKind::row_id) l = word;
      else return -1;
    }
    // Both sides must be Decimal64 for compare_numbers, so a row id literal is converted, while a
    // number literal already holds the bits.
    r = lit.kind == ValueKind::row_id ? decimal_from_u64(lit.payload) : lit.payload;
    // The sides are passed in the order they were written: for `10 > cell` with 7 stored, this
    // compares 10 with 7, not 7 with 10.
    return cell_left ? compare_numbers(l, node->op, r) : compare_numbers(r, node->op, l);
  }
  if (lit.kind != ValueKind::text || cell.length < 2) return -1;
  // A text cell is a two-byte length followed by the bytes. In a cell of 7 bytes a length of 5
  // just fits; in one of 6 it exceeds the 4 bytes left and goes to the general path. The test for
  // at least 2 bytes above keeps the subtraction from going below zero.
  const uint16_t n = load_u16_le(cell.length, cell.data, 0);
  if (n > cell.length - 2 || n > kTextMaxBytes) return -1;
  const char* a = reinterpret_cast<const char*>(cell.data + 2);
  const char* b = value_bytes(lit);
  const size_t bn = b != nullptr ? static_cast<size_t>(lit.payload) : 0;
  const int c = cell_left ? compare_folded_texts(a, n, b, bn) : compare_folded_texts(b, bn, a, n);
  return compare_answer(node->op, c);
}

// Tries the in-place comparison first and evaluates both sides only when that declines.
__attribute__((noinline)) EvalResult eval_compare(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr || node->right == nullptr) return internal("comparison: a side is missing");
  const int shortcut = compare_cell_with_literal(node, row);
  if (shortcut >= 0) return eval_bool(shortcut != 0);
  const EvalResult l = child(node->left, row);
  if (!l.status.ok()) return l;
  const EvalResult r = child(node->right, row);
  if (!r.status.ok()) return r;
  // None is settled before compare_typed_values: none = none and none != 5 are true, none < 5 is
  // false. Errors of either side have been returned by then, so a none on the left does not hide a
  // failure on the right.
  const bool ln = l.value.kind == ValueKind::none, rn = r.value.kind == ValueKind::none;
  if (ln || rn) {
    if (node->op == 0) return eval_bool(ln && rn);
    if (node->op == 1) return eval_bool(ln != rn);
    return eval_bool(false);
  }
  // An exact call on one side is enough to make the whole comparison byte-wise.
  return compare_typed_values(l.value, node->op, r.value, is_exact_call(node->left) || is_exact_call(node->right));
}

// Operands may be of any kind, as value_truth decides, but the result is a boolean and not one of
// the operands. None counts as false, so there is no third outcome.
__attribute__((noinline)) EvalResult eval_logic(const ExprNode* node, const EvalRow* row) {
  if (node->kind == NodeKind::logical_not) {
    if (node->left == nullptr) return internal("not: no operand");
    const EvalResult v = child(node->left, row);
    if (!v.status.ok()) return v;
    return eval_bool(!value_truth(v.value));
  }
  if (node->left == nullptr || node->right == nullptr) return internal("and/or: a side is missing");
  const EvalResult l = child(node->left, row);
  if (!l.status.ok()) return l;
  const bool lt = value_truth(l.value);
  // When the left side decides, the right one is not evaluated, so its failure cannot surface. A
  // condition on the left can therefore guard an expression on the right.
  if (node->kind == NodeKind::logical_and && !lt) return eval_bool(false);
  if (node->kind == NodeKind::logical_or && lt) return eval_bool(true);
  const EvalResult r = child(node->right, row);
  if (!r.status.ok()) return r;
  return eval_bool(value_truth(r.value));
}

// Follows the input links from the outermost step and stops at the first show, the one that shapes
// the values the sub-query hands over.
const ExprNode* subquery_show(const ExprNode* q) {
  for (const ExprNode* s = q; s != nullptr; s = s->input) {
    if (s->kind == NodeKind::show) return s;
  }
  return nullptr;
}

// Searches either the node's literal list or the values of a sub-query, which must have been
// placed in the context before the row is evaluated; nothing is run from here.
__attribute__((noinline)) EvalResult eval_in(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr) return internal("in: no operand");
  const EvalResult l = child(node->left, row);
  if (!l.status.ok()) return l;
  const Value* candidates = node->values.items;
  uint64_t count = node->values.count;
  bool exact = is_exact_call(node->left);
  if (node->subquery != nullptr) {
    const RowContext* ctx = row->context;
    if (ctx == nullptr || ctx->subquery_lists == nullptr || node->plan >= ctx->subquery_count) {
      return internal("in: the sub-query's values are missing");
    }
    candidates = ctx->subquery_lists[node->plan].values;
    count = ctx->subquery_lists[node->plan].count;
    const ExprNode* show = subquery_show(node->subquery);
    // The list holds bare values, so whether they came from an exact call has to be read from the
    // sub-query's single shown item.
    if (show != nullptr && show->show_items.count == 1 && is_exact_call(show->show_items.items[0].expression)) {
      exact = true;
    }
  }
  // An empty list contains nothing, not even none.
  if (count == 0 || candidates == nullptr) return eval_bool(false);
  const bool none = l.value.kind == ValueKind::none;
  for (uint64_t i = 0; i < count; ++i) {
    // None is found only by a none in the list; the other candidates are passed over without a
    // comparison.
    if (none) {
      if (candidates[i].kind == ValueKind::none) return eval_bool(true);
      continue;
    }
    const EvalResult c = compare_typed_values(l.value, 0, candidates[i], exact);
    // A candidate of a kind that cannot be compared counts as no match and does not end the
    // search, so a list may mix kinds.
    if (c.status.ok() && (c.value.payload & 1) != 0) return eval_bool(true);
  }
  return eval_bool(false);
}

// Both bounds are inclusive and texts compare folded. For 5 between 1 and 5, 5 >= 1 and 5 <= 5
// both hold. Bounds given in reverse are not swapped: 3 between 5 and 1 fails at 3 >= 5.
__attribute__((noinline)) EvalResult eval_between(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr || node->right == nullptr || node->third == nullptr) {
    return internal("between: a bound is missing");
  }
  const EvalResult x = child(node->left, row);
  // A none in any of the three places makes the answer false, and the operands after it are not
  // evaluated.
  if (!x.status.ok() || x.value.kind == ValueKind::none) return x.status.ok() ? eval_bool(false) : x;
  const EvalResult low = child(node->right, row);
  if (!low.status.ok() || low.value.kind == ValueKind::none) return low.status.ok() ? eval_bool(false) : low;
  // The upper bound is evaluated before the first comparison, so its failure is reported even for
  // a value below the lower bound.
  const EvalResult high = child(node->third, row);
  if (!high.status.ok() || high.value.kind == ValueKind::none) return high.status.ok() ? eval_bool(false) : high;
  const EvalResult a = compare_typed_values(x.value, 3, low.value, false);
  // Returns either the comparison's error or its false answer.
  if (!a.status.ok() || (a.value.payload & 1) == 0) return a;
  return compare_typed_values(x.value, 5, high.value, false);
}

__attribute__((noinline)) EvalResult eval_either(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr) return internal("either: no condition");
  const EvalResult c = child(node->left, row);
  if (!c.status.ok()) return c;
  // Only the chosen branch is evaluated, so the other may contain something that would fail. A
  // branch that was left out gives none.
  const ExprNode* branch = value_truth(c.value) ? node->right : node->third;
  return branch == nullptr ? eval_ok(Value{}) : child(branch, row);
}

bool positive(const Value& v) {
  if (v.kind == ValueKind::row_id) return v.payload > 0;
  // NaN is refused before the comparison, since it has no order against zero.
  if (v.kind != ValueKind::number || decimal64_is_nan(v.payload)) return false;
  return decimal64_compare(v.payload, kDecimal64Zero) > 0;
}

// Returns the first argument that passes the mode's test: truth for 1, greater than zero for 2,
// not none otherwise. For none, 0, 7 the default mode gives 0, while modes 1 and 2 give 7. Later
// arguments are not evaluated, but a failure before the hit ends the search.
__attribute__((noinline)) EvalResult eval_choose(const ExprNode* node, const EvalRow* row) {
  const uint32_t mode = node->flags;
  for (uint64_t i = 0; i < node->args.count; ++i) {
    const ExprNode* arg = node->args.items[i];
    if (arg == nullptr) continue;
    const EvalResult v = child(arg, row);
    if (!v.status.ok()) return v;
    if (mode == 1) {
      if (value_truth(v.value)) return v;
    } else if (mode == 2) {
      if (positive(v.value)) return v;
    } else if (v.value.kind != ValueKind::none) {
      return v;
    }
  }
  // With no hit, mode 1 answers false and the others none. A hit is returned as it is, with its
  // own kind.
  return mode == 1 ? eval_bool(false) : eval_ok(Value{});
}

// Evaluates the subject once and compares it with the arms' constant patterns in order. The first
// hit wins, so of two equal patterns the later one has no effect.
__attribute__((noinline)) EvalResult eval_match(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr) return internal("match: no subject");
  const EvalResult s = child(node->left, row);
  if (!s.status.ok()) return s;
  const bool none = s.value.kind == ValueKind::none;
  const bool exact = is_exact_call(node->left);
  for (uint64_t i = 0; i < node->arms.count; ++i) {
    const MatchArm& arm = node->arms.items[i];
    bool hit;
    // None matches only a none pattern. It has to be settled here so that it does not reach
    // compare_typed_values.
    if (arm.pattern.kind == ValueKind::none || none) {
      hit = arm.pattern.kind == ValueKind::none && none;
    } else {
      const EvalResult c = compare_typed_values(s.value, 0, arm.pattern, exact);
      // A pattern whose kind does not combine with the subject is a miss, not an error.
      hit = c.status.ok() && (c.value.payload & 1) != 0;
    }
    if (hit) return arm.result == nullptr ? eval_ok(Value{}) : child(arm.result, row);
  }
  return node->third == nullptr ? eval_ok(Value{}) : child(node->third, row);
}

// Has three outcomes, to be tested in this order: not ok means failure is set, none means a side
// had no value, otherwise a and b are set. The pointers borrow the values' bytes, so use them
// before more ring texts are made.
struct TwoTexts {
  EvalResult failure;
  bool ok = false;
  bool none = false;
  const char* a = nullptr;
  size_t an = 0;
  const char* b = nullptr;
  size_t bn = 0;
};

TwoTexts eval_two_texts(const ExprNode* node, const EvalRow* row, const char* what) {
  TwoTexts t;
  if (node->left == nullptr || node->right == nullptr) {
    t.failure = internal(what);
    return t;
  }
  const EvalResult l = child(node->left, row);
  if (!l.status.ok()) {
    t.failure = l;
    return t;
  }
  // The right side is evaluated even if the left is none, so its failure is still reported.
  const EvalResult r = child(node->right, row);
  if (!r.status.ok()) {
    t.failure = r;
    return t;
  }
  t.ok = true;
  // None is tested before the kinds, so none against a number gives the none outcome and not a
  // type mismatch.
  if (l.value.kind == ValueKind::none || r.value.kind == ValueKind::none) {
    t.none = true;
    return t;
  }
  if (l.value.kind != ValueKind::text || r.value.kind != ValueKind::text) {
    t.ok = false;
    t.failure = eval_fail(ErrorCode::type_mismatch);
    return t;
  }
  t.a = value_bytes(l.value);
  t.an = t.a ? static_cast<size_t>(l.value.payload) : 0;
  t.b = value_bytes(r.value);
  t.bn = t.b ? static_cast<size_t>(r.value.payload) : 0;
  return t;
}

__attribute__((noinline)) EvalResult eval_contains(const ExprNode* node, const EvalRow* row) {
  const TwoTexts t = eval_two_texts(node, row, "contains: a side is missing");
  if (!t.ok) return t.failure;
  if (t.none) return eval_bool(false);
  // An empty text is contained in any text, the empty one included. This follows the none test, so
  // a none on the left still gives false.
  if (t.bn == 0) return eval_bool(true);
  const bool exact = is_exact_call(node->left) || is_exact_call(node->right);
  size_t matched = 0;
  return eval_bool(find_text(t.an, t.a, t.bn, t.b, 0, exact, &matched) != kNotFound);
}

__attribute__((noinline)) EvalResult eval_like(const ExprNode* node, const EvalRow* row) {
  const TwoTexts t = eval_two_texts(node, row, "like: a side is missing");
  if (!t.ok) return t.failure;
  if (t.none) return eval_bool(false);
  size_t characters = 0;
  // The pattern's length is counted in characters, not bytes, by letting the decoder move i along.
  // A pattern of 255 characters passes and one of 256 is refused.
  for (size_t i = 0; i < t.bn; ++characters) like_decode_char(t.bn, t.b, &i);
  if (node->flags > 3 || characters >= 256) return eval_fail(ErrorCode::invalid_argument);
  const bool exact = is_exact_call(node->left) || is_exact_call(node->right);
  // Flags 1 to 3 select the fuzzy match and hand it their number; 0 is the plain like handled
  // below.
  if (node->flags > 0) return eval_bool(like_fuzzy_match(t.an, t.a, t.bn, t.b, node->flags, exact));
  // Searching bytes for % is sound in UTF-8, where the bytes of multi-byte characters are all 0x80
  // or above. The length test keeps a null pointer out of memchr.
  const bool wildcard = t.bn > 0 && std::memchr(t.b, '%', t.bn) != nullptr;
  return eval_bool(wildcard ? like_match(t.an, t.a, t.bn, t.b, exact) : like_equal(t.an, t.a, t.bn, t.b, exact));
}

// Peels to-string casts off a part, as the join writes a value's text straight into its buffer.
// This saves a text of the thread's ring for each cast. A cast without an operand is kept, so that
// evaluating it reports the missing operand.
const ExprNode* through_to_string(const ExprNode* n) {
  while (n != nullptr && n->kind == NodeKind::cast && n->cast_kind == static_cast<uint8_t>(ValueKind::text) &&
         n->left != nullptr) {
    n = n->left;
  }
  return n;
}

// One byte past the limit is enough to know a joined text is too long, and
// keeps the frame small for joins nested inside the parts of joins.
constexpr size_t kJoinBufferBytes = kComputedTextLimit + 2;

// Walks a chain of joins from left to right and appends every part to one buffer, so a & b & c
// makes no text for a & b. A join below another kind of node, such as a call's argument, is
// reached through child and gets its own buffer.
EvalResult join_parts(const ExprNode* node, const EvalRow* row, char* buffer, size_t* position) {
  if (node->kind == NodeKind::concat) {
    if (node->left == nullptr || node->right == nullptr) return internal("join: a part is missing");
    EvalResult r = join_parts(node->left, row, buffer, position);
    if (!r.status.ok()) return r;
    return join_parts(node->right, row, buffer, position);
  }
  const EvalResult v = child(through_to_string(node), row);
  if (!v.status.ok()) return v;
  value_text_append(v.value, buffer, position, kJoinBufferBytes);
  return eval_ok(Value{});
}

// Buffers of joins being built on this thread: the first levels of nesting
// use the thread's slots, deeper ones an accounted block, so that a join
// nested in the parts of joins costs no stack.
struct JoinScratch {
  char slots[8][kJoinBufferBytes];
  // The number of joins now being built on this thread, which is also the index of the next free
  // slot.
  uint32_t depth = 0;
};

__attribute__((noinline)) EvalResult eval_join(const ExprNode* node, const EvalRow* row) {
  JoinScratch* scratch = thread_scratch<JoinScratch>();
  if (scratch == nullptr) {
    record_thread_error(ErrorCode::out_of_memory, "join: out of memory for the thread's join buffers");
    return eval_fail(ErrorCode::out_of_memory);
  }
  const uint32_t level = scratch->depth;
  // Levels 0 to 7 use a slot; level 8 and deeper allocate. The level is kept in a local variable
  // because the release at the end must follow the same choice.
  char* buffer = level < 8 ? scratch->slots[level] : static_cast<char*>(mem_alloc(kJoinBufferBytes));
  if (buffer == nullptr) {
    record_thread_error(ErrorCode::out_of_memory, "join: out of memory for a nested join");
    return eval_fail(ErrorCode::out_of_memory);
  }
  buffer[0] = '\0';
  size_t position = 0;
  // The depth is raised just while the parts are evaluated, so a nested join picks a different
  // buffer. Failures come back as return values, so the decrement is reached for them too. An
  // early return between the two lines would lose a slot for good.
  ++scratch->depth;
  const EvalResult r = join_parts(node, row, buffer, &position);
  --scratch->depth;
  EvalResult out = r;
  if (r.status.ok()) {
    char* ring = nullptr;
    // The size is checked before a ring text is taken, and the ring text only after all parts are
    // done. Texts made by nested parts therefore cannot overwrite the result, and a join that is
    // too long uses none.
    if (!text_fits_1024(position, "join")) {
      out = eval_fail(ErrorCode::too_large);
    } else if ((ring = eval_ring_next()) == nullptr) {
      out = text_ring_refused("join");
    } else {
      std::memcpy(ring, buffer, position);
      ring[position] = '\0';
      Value v;
      v.kind = ValueKind::text;
      v.payload = position;
      value_set_bytes(v, ring);
      out = eval_ok(v);
    }
  }
  if (level >= 8) mem_free(buffer);
  return out;
}

__attribute__((noinline)) EvalResult eval_negate(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr) return internal("negation: no operand");
  const EvalResult v = child(node->left, row);
  if (!v.status.ok()) return v;
  Value out = v.value;
  switch (v.value.kind) {
    case ValueKind::none: return v;
    case ValueKind::interval:
      // The smallest 64-bit integer has no positive counterpart: negating -2^63 would need 2^63,
      // one more than the largest value, and signed overflow is undefined.
      if (static_cast<int64_t>(v.value.payload) == INT64_MIN) {
        record_thread_error(ErrorCode::arithmetic_error, "the interval is out of range");
        return eval_fail(ErrorCode::arithmetic_error);
      }
      out.payload = static_cast<uint64_t>(-static_cast<int64_t>(v.value.payload));
      return eval_ok(out);
    case ValueKind::row_id:
      // A row id is unsigned, so its negation has to become a number: row id 7 gives the number
      // -7.
      out.kind = ValueKind::number;
      out.payload = decimal_negate(decimal_from_u64(v.value.payload));
      return eval_ok(out);
    case ValueKind::number: out.payload = decimal_negate(v.value.payload); return eval_ok(out);
    default: return eval_fail(ErrorCode::type_mismatch);
  }
}

__attribute__((noinline)) EvalResult eval_cast(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr) return internal("cast: no operand");
  const EvalResult v = child(node->left, row);
  // None stays none under any cast, so the cast functions below are not called with it.
  if (!v.status.ok() || v.value.kind == ValueKind::none) return v;
  EvalResult r;
  const char* name = nullptr;
  switch (node->cast_kind) {
    case 2:
      r = cast_to_number(v.value);
      name = "to-number";
      break;
    case 3:
      r = cast_to_bool(v.value);
      name = "to-bool";
      break;
    case 4:
      r = cast_to_string(v.value);
      name = "to-string";
      break;
    case 5:
      r = cast_to_date(v.value);
      name = "to-date";
      break;
    case 7:
      r = cast_to_datetime(v.value);
      name = "to-datetime";
      break;
    // A cast kind not listed above hands the value back unchanged.
    default: return v;
  }
  // Writes the general message only if no conversion error is recorded yet, which keeps a more
  // precise reason left by the cast itself. Either way the code then matches and
  // eval_expr_with_message adds nothing.
  if (r.status.code == ErrorCode::conversion_error &&
      thread_last_error().code != static_cast<uint32_t>(ErrorCode::conversion_error)) {
    fail_not_convertible(name, v.value);
  }
  return r;
}

// Handles errors only; none and the pairing of kinds are passed on to eval_arith together with the
// operator.
__attribute__((noinline)) EvalResult eval_arith_node(const ExprNode* node, const EvalRow* row) {
  if (node->left == nullptr || node->right == nullptr) return internal("arithmetic: an operand is missing");
  const EvalResult l = child(node->left, row);
  if (!l.status.ok()) return l;
  const EvalResult r = child(node->right, row);
  if (!r.status.ok()) return r;
  return eval_arith(node->kind, l.value, r.value);
}

// Reads the finished value of another show item in place of evaluating it again. The item's
// present mark must be set first, so items have to be evaluated before those that refer to them.
__attribute__((noinline)) EvalResult eval_item_ref(const ExprNode* node, const EvalRow* row) {
  const RowContext* ctx = row->context;
  if (ctx == nullptr || ctx->cell_buffer == nullptr) return internal("show item reference: no cell buffer");
  const CellBuffer& b = *ctx->cell_buffer;
  if (node->column >= b.count || b.values == nullptr || b.present == nullptr || b.present[node->column] == 0) {
    return internal("show item reference: the item has no value yet");
  }
  return eval_ok(b.values[node->column]);
}

// The answer is worked out ahead of the evaluation; whoever drives the rows must keep current in
// step with the row being evaluated.
__attribute__((noinline)) EvalResult eval_is_duplicate(const EvalRow* row) {
  const RowContext* ctx = row->context;
  if (ctx == nullptr || ctx->duplicate_flags == nullptr || ctx->duplicate_flags->flags == nullptr ||
      ctx->duplicate_flags->current >= ctx->duplicate_flags->count) {
    return internal("is-duplicate: no flags for the row");
  }
  return eval_bool(ctx->duplicate_flags->flags[ctx->duplicate_flags->current] != 0);
}

const char* kind_word(const Value& v) { return value_kind_name(static_cast<uint32_t>(v.kind)); }

}  // namespace

void set_stored_cell_shortcuts(bool on) { stored_cell_shortcuts.store(on, std::memory_order_relaxed); }
// Lets callers read a column without building a node. It looks at the row's own table only, not at
// a joined or outer row.
EvalResult eval_stored_column(const EvalRow* row, uint16_t column) {
  if (row == nullptr || row->table == nullptr) return internal("column read: the row has no table");
  return read_stored_column(column, row);
}

bool stored_cell_shortcuts_on() { return stored_cell_shortcuts.load(std::memory_order_relaxed); }

// Zero and NaN are false. A text is true when it has at least one byte, so "0" and a single blank
// are true. Kinds not listed are true whatever they hold, so row id 0 is true although the number
// 0 is not.
bool value_truth(const Value& v) {
  switch (v.kind) {
    case ValueKind::none: return false;
    case ValueKind::number: return !decimal64_is_nan(v.payload) && !decimal64_is_zero(v.payload);
    case ValueKind::boolean: return (v.payload & 1) != 0;
    case ValueKind::text: return v.payload != 0;
    default: return true;
  }
}

// Returns the bare status of a failure and adds no message for this node; use
// eval_expr_with_message where the text matters. A new node kind needs a case here, or it ends as
// a type mismatch.
EvalResult eval_expr(const ExprNode* node, const EvalRow* row) {
  if (node == nullptr || row == nullptr) return eval_fail(ErrorCode::internal_error);
  switch (node->kind) {
    case NodeKind::column_index:
    case NodeKind::column_name: return eval_column(node, row);
    case NodeKind::literal: return eval_ok(node->value);
    case NodeKind::add:
    case NodeKind::subtract:
    case NodeKind::multiply:
    case NodeKind::divide:
    case NodeKind::modulo: return eval_arith_node(node, row);
    case NodeKind::concat: return eval_join(node, row);
    case NodeKind::choose: return eval_choose(node, row);
    case NodeKind::cast: return eval_cast(node, row);
    case NodeKind::compare: return eval_compare(node, row);
    case NodeKind::logical_and:
    case NodeKind::logical_or:
    case NodeKind::logical_not: return eval_logic(node, row);
    case NodeKind::negate: return eval_negate(node, row);
    case NodeKind::is_none:
    case NodeKind::not_none:
    case NodeKind::is_empty:
    case NodeKind::not_empty:
    case NodeKind::is_value:
    case NodeKind::predicate: return eval_presence(node, row);
    case NodeKind::in: return eval_in(node, row);
    case NodeKind::between: return eval_between(node, row);
    case NodeKind::either: return eval_either(node, row);
    case NodeKind::contains: return eval_contains(node, row);
    case NodeKind::match: return eval_match(node, row);
    // Clock nodes must have been replaced by their values beforehand, so reaching one here is an
    // internal error.
    case NodeKind::clock: return internal("now, today and yesterday are settled before a run");
    case NodeKind::call: return eval_builtin(node, row);
    case NodeKind::neighbour: return eval_neighbour(node, row);
    case NodeKind::item_ref: return eval_item_ref(node, row);
    case NodeKind::is_duplicate: return eval_is_duplicate(row);
    // A name changes nothing about the value. A missing operand is caught by the null test at the
    // top of the nested call.
    case NodeKind::named: return child(node->left, row);
    case NodeKind::is_blank:
    case NodeKind::not_blank: return eval_blank(node, row);
    case NodeKind::like: return eval_like(node, row);
    default: return eval_fail(ErrorCode::type_mismatch);
  }
}

EvalResult eval_expr_with_message(const ExprNode* node, const EvalRow* row) {
  EvalResult r = eval_expr(node, row);
  // Compares the codes to decide whether a deeper node has already described this failure. The
  // message needs the node's operator, so a null node is passed over.
  if (__builtin_expect(!r.status.ok(), 0) && node != nullptr &&
      static_cast<uint32_t>(r.status.code) != thread_last_error().code) {
    write_eval_message(r.status.code, node, row);
  }
  return r;
}

// The returned text belongs to the thread's last error and holds until that is written again; null
// means no message was made for this code.
const char* eval_error_message(ErrorCode code, const ExprNode* node, const EvalRow* row) {
  return write_eval_message(code, node, row);
}

// Adds the none flag so that a function can test its argument without looking at the kind. After a
// failure only the status is set.
ArgumentResult eval_argument(const ExprNode* node, const EvalRow* row) {
  ArgumentResult out;
  if (node == nullptr) {
    out.status = status_of(ErrorCode::internal_error);
    return out;
  }
  const EvalResult r = eval_expr_with_message(node, row);
  out.status = r.status;
  if (r.status.ok()) {
    out.value = r.value;
    out.is_none = r.value.kind == ValueKind::none ? 1 : 0;
  }
  return out;
}

void eval_expr_on_row(EvalResult* result, RowContext& context, uint16_t table, uint64_t row, const ExprNode* expr) {
  *result = EvalResult{};
  StoredRow stored;
  ErrorCode code = ErrorCode::none;
  // A row that is gone leaves the fresh default result in place; only a real read failure sets an
  // error.
  if (!locate_stored_row(context, table, row, &stored, &code)) {
    if (code != ErrorCode::none) *result = eval_fail(code);
    return;
  }
  EvalRow eval_row;
  eval_row.page = stored.page;
  // As in joined_stored_row, the row borrows from stored, which lives to the end of this call.
  // Members not set here keep their defaults.
  eval_row.levels = &stored.head.levels;
  eval_row.blob_bits = &stored.head.blob_bits;
  eval_row.table = stored.table;
  eval_row.slot = stored.slot;
  eval_row.row_width = stored.width;
  eval_row.context = &context;
  *result = eval_expr_with_message(expr, &eval_row);
}

namespace {

// Out of line: its message buffer stays off the frames of the evaluation.
__attribute__((noinline)) const char* write_eval_message(ErrorCode code, const ExprNode* node, const EvalRow* row) {
  const char* op = node_operator_text(node);
  if (op == nullptr) return nullptr;
  char message[200];
  message[0] = '\0';
  // Codes without a case return null and leave the thread's last error untouched, so a message
  // recorded elsewhere survives.
  switch (code) {
    case ErrorCode::invalid_argument:
    case ErrorCode::invalid_value:
      std::snprintf(message, sizeof(message), "`%s`: an argument is out of its range", op);
      break;
    case ErrorCode::arithmetic_error:
      std::snprintf(message, sizeof(message), "`%s`: the result is no number in range", op);
      break;
    case ErrorCode::conversion_error:
      std::snprintf(message, sizeof(message), "`%s`: the value cannot be converted", op);
      break;
    case ErrorCode::type_mismatch: {
      const char* l = nullptr;
      const char* r = nullptr;
      EvalResult lv, rv;
      if (node->left != nullptr && row != nullptr) {
        // The operands' values are gone by now, so they are evaluated a second time to name their
        // kinds. This costs time only on the failing path. A side that is missing or fails stays
        // null and selects one of the shorter messages.
        lv = eval_expr(node->left, row);
        if (lv.status.ok()) l = kind_word(lv.value);
      }
      if (node->right != nullptr && row != nullptr) {
        rv = eval_expr(node->right, row);
        if (rv.status.ok()) r = kind_word(rv.value);
      }
      if (l && r) std::snprintf(message, sizeof(message), "`%s`: %s and %s do not combine", op, l, r);
      else if (l || r) std::snprintf(message, sizeof(message), "`%s` takes no %s", op, l ? l : r);
      else std::snprintf(message, sizeof(message), "`%s`: a value of a kind it does not take", op);
      break;
    }
    default: return nullptr;
  }
  if (message[0] == '\0') {
    clear_thread_last_error();
    return nullptr;
  }
  // The text is passed as an argument and not as the format, so a % in an operator's text is not
  // read as a format directive.
  set_thread_last_error(code, "%s", message);
  return thread_last_error().message;
}

}  // namespace

}  // namespace zeq
