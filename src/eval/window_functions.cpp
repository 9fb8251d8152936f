/*
 * Computes running-sum, rank, row-number, moving-avg, moving-sum, share and the aggregates over
 * rows for the row at the frame's position. eval_window_function checks the frame and picks the
 * function, which reads other rows through eval_at_window_row. Answers that need a pass over the
 * whole frame go into a frame slot, found again by the call's node, so later rows just look them
 * up; running-sum and rank without a group first try a one-row memo that suits rows asked in
 * order. Once the eight slots are taken, such answers are worked out anew for each row asked.
 * Slots outlive the call, so the frame's owner must end with free_window_slots.
 */
#include "eval/window_functions.h"

#include <cstring>
#include <new>

#include "core/builtin_table.h"
#include "core/decimal_arith.h"
#include "core/memory.h"
#include "core/status.h"
#include "eval/aggregates.h"
#include "eval/eval.h"
#include "eval/window_rows.h"

namespace zeq {

namespace {

constexpr const char* kCountMessage =
    "count(x) counts the rows a condition is true for - the cells holding a value: count(is-value(x))";
constexpr const char* kMinMaxMessage = "min / max in a show take a number, a text, a date, a time or a datetime";

// Records the message for the thread and returns the matching failure. group_sum_of_row calls it
// for the message alone and passes the code on through *error.
EvalResult internal(const char* what) {
  record_thread_error(ErrorCode::internal_error, "%s: a check before it let it pass", what);
  return eval_fail(ErrorCode::internal_error);
}

// The fill functions report a refused allocation just as out_of_memory in *error; their callers
// turn that code into this result so that a message goes with it.
EvalResult refused() {
  record_thread_error(ErrorCode::out_of_memory, "a window function's memory was refused");
  return eval_fail(ErrorCode::out_of_memory);
}

Value number_value(Decimal64 d) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = d;
  return v;
}

// A row id counts as the number of its value.
bool number_argument(const Value& v, Decimal64* out) {
  // *out is left untouched for other kinds, so callers start it at zero and test the result before
  // using it.
  if (v.kind == ValueKind::number) *out = v.payload;
  else if (v.kind == ValueKind::row_id) *out = decimal_from_u64(v.payload);
  else return false;
  return true;
}

// An absent number is a successful none, not a failure.
EvalResult number_or_none(bool present, Decimal64 d) { return present ? eval_ok(number_value(d)) : eval_ok(Value{}); }

// Everything one computation needs: the call, the row asked for and its frame.
struct Window {
  const ExprNode* call;
  const EvalRow* row;
  // A reference to the shared frame, so slots and memos can be written even through a const
  // Window.
  WindowFrame& frame;
};

// The number of x at the window row; *present false for none, a row that
// cannot be read, or a value of another kind.
bool number_at(const Window& w, const ExprNode* x, uint32_t index, Decimal64* out, bool* present, ErrorCode* error) {
  // The return value and *present say different things: false means the evaluation failed, with
  // the reason in *error, while a row without a number returns true with *present false.
  Value v;
  bool has = false;
  *present = false;
  if (!eval_at_window_row(x, w.row, w.frame, index, nullptr, &v, &has, error)) return false;
  if (has) *present = number_argument(v, out);
  return true;
}

// ---- Slots ----------------------------------------------------------------------

WindowSlot* slot_of(WindowFrame& frame, const ExprNode* call) {
  // A slot is matched by the address of the call node, so the same expression written twice in a
  // query takes two slots. At most eight entries are searched.
  for (uint32_t i = 0; i < frame.slots_used; ++i) {
    if (frame.slots[i].node == call) return &frame.slots[i];
  }
  return nullptr;
}

bool slot_free(const WindowFrame& frame) { return frame.slots_used < kWindowSlotCount; }

// Value and flag arrays of n entries; false when refused.
struct Column {
  // Owns its arrays and key set until keep_in_slot takes them over or column_free releases them.
  // keys stays null for columns with one entry per row and for the single ungrouped total.
  uint64_t* values = nullptr;
  uint8_t* flags = nullptr;
  ValueSet* keys = nullptr;
};

bool column_alloc(Column* c, uint64_t n) {
  // Zero entries still ask for one, so a null pointer can be read as a refusal and nothing else.
  c->values = static_cast<uint64_t*>(mem_alloc((n == 0 ? 1 : n) * 8));
  c->flags = static_cast<uint8_t*>(mem_alloc(n == 0 ? 1 : n));
  if (c->values == nullptr || c->flags == nullptr) {
    mem_free(c->values);
    mem_free(c->flags);
    *c = Column{};
    return false;
  }
  // Flags start at 0, so an entry that no fill step writes, such as a row with an incomplete group
  // key, answers none. The values are not cleared and count only where the flag is set.
  std::memset(c->flags, 0, n == 0 ? 1 : n);
  return true;
}

void free_key_set(ValueSet* keys) {
  if (keys == nullptr) return;
  value_set_free(keys);
  mem_free(keys);
}

void column_free(Column* c) {
  mem_free(c->values);
  mem_free(c->flags);
  free_key_set(c->keys);
  *c = Column{};
}

// Moves the column into the next slot. slot_free must hold on entry, since the index is not
// checked here. The column is emptied afterwards, so freeing it later cannot touch arrays the slot
// now owns. The returned pointer stays good because the slots are an array inside the frame.
WindowSlot* keep_in_slot(WindowFrame& frame, const ExprNode* call, Column* c) {
  WindowSlot& s = frame.slots[frame.slots_used++];
  s.node = call;
  s.values = c->values;
  s.flags = c->flags;
  s.keys = c->keys;
  *c = Column{};
  return &s;
}

// ---- Groups ---------------------------------------------------------------------

// The group keys met so far, each with its index in order of first appearance.
struct Groups {
  ValueSet* set = nullptr;
  uint32_t count = 0;
  // Scratch for the key of the row being looked at; walk_groups overwrites it for each row. It
  // makes the struct over 4 KB, and new_groups puts it on the heap.
  uint8_t key[kWindowKeyBytes];
  uint32_t length = 0;
};

// On failure set is null again, so the caller has just the Groups memory itself to give back.
bool groups_init(Groups* g) {
  g->set = static_cast<ValueSet*>(mem_alloc(sizeof(ValueSet)));
  if (g->set == nullptr) return false;
  *g->set = ValueSet{};
  if (!value_set_init(g->set, 64)) {
    mem_free(g->set);
    g->set = nullptr;
    return false;
  }
  g->set->raw_text = 1;
  return true;
}

// Wraps the key bytes as one text value with the length in the payload, so a key made of several
// parts can be looked up and inserted as a single item.
Value key_value(const uint8_t* key, uint32_t length) {
  Value v;
  v.kind = ValueKind::text;
  v.payload = length;
  value_set_bytes(v, key);
  return v;
}

// The group of the key in g->key: found, or added as the next index.
enum class GroupFind : uint8_t { found, added, refused };
GroupFind group_of(Groups* g, uint32_t* group) {
  const Value key = key_value(g->key, g->length);
  const uint32_t at = value_set_find(g->set, key);
  if (at != kValueSetAbsent) {
    *group = static_cast<uint32_t>(g->set->items[at].payload);
    return GroupFind::found;
  }
  // The count goes up only after the insert succeeds, so indexes stay dense: the first key gets 0,
  // the next new one 1, and a repeated key gets its old index back.
  if (!value_set_insert(g->set, key, g->count)) return GroupFind::refused;
  *group = g->count++;
  return GroupFind::added;
}

// Grows an array of per-group records to hold `needed` of them.
template <typename T>
bool ensure_groups(T** items, uint32_t* capacity, uint32_t needed) {
  if (needed <= *capacity) return true;
  // Doubling once is enough because callers add one group at a time, so needed is at most capacity
  // + 1: 0 grows to 64, and the 65th group makes it 128.
  const uint32_t grown = *capacity == 0 ? 64 : *capacity * 2;
  // Records are moved as raw bytes, so T must not hold pointers into itself, and references to
  // records do not survive this call.
  void* more = mem_realloc(*items, uint64_t{grown} * sizeof(T));
  if (more == nullptr) return false;
  *items = static_cast<T*>(more);
  // The added memory is raw; each new record gets its default values here, before a step can see
  // it.
  for (uint32_t i = *capacity; i < grown; ++i) (*items)[i] = T{};
  *capacity = grown;
  return true;
}

// A fresh key set for the groups, or null when refused.
Groups* new_groups() {
  Groups* g = static_cast<Groups*>(mem_alloc(sizeof(Groups)));
  // The comma runs the constructor before groups_init, and both are skipped when the allocation
  // was refused. The object is released by free_groups, which needs no destructor call as the
  // members are plain.
  if (g == nullptr || (new (g) Groups, !groups_init(g))) {
    mem_free(g);
    return nullptr;
  }
  return g;
}

void free_groups(Groups* g) {
  // The set may be null here: a fill function that succeeded has moved it into its column and
  // cleared the pointer.
  free_key_set(g->set);
  mem_free(g);
}

// Walks the frame's rows whose group key is complete and hands each to
// step(row, its group's record, whether the group is new), growing the
// records as groups appear. False with *error set at the first failure.
template <typename T, typename Step>
bool walk_groups(const Window& w, Groups* g, T** items, uint32_t* capacity, ErrorCode* error, Step step) {
  for (uint32_t i = 0; i < w.frame.count; ++i) {
    bool complete = true;
    if (!window_row_group_key(w.call, w.row, w.frame, i, g->key, &g->length, &complete, error)) return false;
    // A skipped row joins no group and reaches no step, so in a column with one entry per row its
    // flag stays 0.
    if (!complete) continue;
    uint32_t at = 0;
    const GroupFind found = group_of(g, &at);
    if (found == GroupFind::refused || !ensure_groups(items, capacity, g->count)) {
      *error = ErrorCode::out_of_memory;
      return false;
    }
    // The record reference is good for this one step; a later group may move the array.
    if (!step(i, (*items)[at], found == GroupFind::added)) return false;
  }
  return true;
}

// ---- running-sum and rank, no group ---------------------------------------------

bool differs(Decimal64 a, Decimal64 b) { return decimal64_compare(a, b) != 0; }

// Running sums (rank false) or ranks of every row into the column.
bool fill_window_column(const Window& w, bool rank, Column* c, ErrorCode* error) {
  const ExprNode* x = w.call->left;
  Decimal64 sum = kDecimal64Zero;
  Decimal64 last = kDecimal64Zero;
  bool have_last = false;
  uint64_t current_rank = 0;
  for (uint32_t i = 0; i < w.frame.count; ++i) {
    Decimal64 d = kDecimal64Zero;
    bool present = false;
    if (!number_at(w, x, i, &d, &present, error)) return false;
    if (!rank) {
      if (present) sum = decimal_add(sum, d);
      // A row without a number still gets the sum so far: 5, none, 2 gives 5, 5, 7. Before the
      // first number the sum is 0, not none.
      c->values[i] = sum;
      c->flags[i] = 1;
      continue;
    }
    if (!present) continue;
    // Ties share the rank of their first row and the next value skips ahead: 10, 10, 7 gives 1, 1,
    // 3. Only the last number seen is compared, so equal values share a rank only when no other
    // number lies between them. Rows without a number get no rank but still take up a place: 10,
    // none, 7 gives 1, none, 3.
    if (!have_last || differs(d, last)) current_rank = uint64_t{i} + 1;
    last = d;
    have_last = true;
    c->values[i] = decimal_from_u64(current_rank);
    c->flags[i] = 1;
  }
  return true;
}

EvalResult from_slot(const WindowSlot& s, uint32_t index) {
  return number_or_none(s.flags[index] != 0, s.values[index]);
}

// Fills a slot with fill_window_column and answers from it.
EvalResult answer_by_slot(const Window& w, bool rank) {
  Column c;
  if (!column_alloc(&c, w.frame.count)) return refused();
  ErrorCode error = ErrorCode::none;
  if (!fill_window_column(w, rank, &c, &error)) {
    column_free(&c);
    return eval_fail(error);
  }
  return from_slot(*keep_in_slot(w.frame, w.call, &c), w.frame.position);
}

EvalResult window_running_sum(const Window& w) {
  WindowFrame& f = w.frame;
  const uint32_t pos = f.position;
  if (const WindowSlot* s = slot_of(f, w.call)) return from_slot(*s, pos);
  Decimal64 sum = kDecimal64Zero;
  ErrorCode error = ErrorCode::none;
  // The same row asked again: the sum must be returned as it is, since adding the row once more
  // would count it twice.
  if (f.sum_valid != 0 && f.sum_node == w.call && f.sum_row == pos) return eval_ok(number_value(f.sum));
  // Rows asked in order cost one evaluation each: the memo of the row before plus this row's
  // number. Row 0 starts the memo through the loop below.
  if (f.sum_valid != 0 && f.sum_node == w.call && pos > 0 && f.sum_row == pos - 1) {
    Decimal64 d = kDecimal64Zero;
    bool present = false;
    if (!number_at(w, w.call->left, pos, &d, &present, &error)) return eval_fail(error);
    sum = present ? decimal_add(f.sum, d) : f.sum;
  } else if (pos > 0 && slot_free(f)) {
    return answer_by_slot(w, false);
  } else {
    // Reached for row 0, where it reads a single row, or when all slots are taken, where it sums
    // everything up to the position. pos is below count, so the inclusive bound cannot wrap.
    for (uint32_t i = 0; i <= pos; ++i) {
      Decimal64 d = kDecimal64Zero;
      bool present = false;
      if (!number_at(w, w.call->left, i, &d, &present, &error)) return eval_fail(error);
      if (present) sum = decimal_add(sum, d);
    }
  }
  f.sum_node = w.call;
  f.sum_row = pos;
  f.sum = sum;
  f.sum_valid = 1;
  return eval_ok(number_value(sum));
}

EvalResult window_rank(const Window& w) {
  WindowFrame& f = w.frame;
  const uint32_t pos = f.position;
  if (const WindowSlot* s = slot_of(f, w.call)) return from_slot(*s, pos);
  const EvalResult own = eval_expr_with_message(w.call->left, w.row);
  if (!own.status.ok()) return own;
  Decimal64 value = kDecimal64Zero;
  // A row without a number has no rank and leaves the memo alone. The memo is then two rows behind
  // at the next row, which therefore takes the slot or the scan.
  if (!number_argument(own.value, &value)) return eval_ok(Value{});
  uint32_t rank = 0;
  const bool memo = f.rank_valid != 0 && f.rank_node == w.call;
  if (memo && f.rank_row == pos) {
    rank = f.rank;
  } else if (memo && pos > 0 && f.rank_row == pos - 1) {
    // Same value as the row before: same rank. Otherwise the rank is the one-based position; with
    // value 7 after two tens, position 2 gives rank 3.
    rank = differs(value, f.rank_value) ? pos + 1 : f.rank;
  } else if (pos > 0 && slot_free(f)) {
    return answer_by_slot(w, true);
  } else {
    Decimal64 last = kDecimal64Zero;
    bool have_last = false;
    ErrorCode error = ErrorCode::none;
    // Stops before the current row, whose value is already known. At position 0 the loop does not
    // run and the test after it gives rank 1.
    for (uint32_t i = 0; i < pos; ++i) {
      Decimal64 d = kDecimal64Zero;
      bool present = false;
      if (!number_at(w, w.call->left, i, &d, &present, &error)) return eval_fail(error);
      if (!present) continue;
      if (!have_last || differs(d, last)) rank = i + 1;
      last = d;
      have_last = true;
    }
    if (!have_last || differs(value, last)) rank = pos + 1;
  }
  f.rank_node = w.call;
  f.rank_row = pos;
  f.rank_value = value;
  f.rank = rank;
  f.rank_valid = 1;
  return eval_ok(number_value(decimal_from_u64(rank)));
}

// ---- Grouped running-sum, rank and row-number -------------------------------------

enum class KeyedMode : uint8_t { running_sum, rank, row_number };

// What the walk carries from row to row of one group. rows counts the group's rows so far and
// stands in for the frame position that the ungrouped forms use.
struct KeyedGroup {
  Decimal64 sum = kDecimal64Zero;
  uint64_t rows = 0;
  uint64_t rank = 0;
  Decimal64 last = kDecimal64Zero;
  uint8_t has_last = 0;
};

bool fill_grouped_window_column(const Window& w, KeyedMode mode, Column* c, ErrorCode* error) {
  Groups* g = new_groups();
  if (g == nullptr) {
    *error = ErrorCode::out_of_memory;
    return false;
  }
  KeyedGroup* groups = nullptr;
  uint32_t capacity = 0;
  const bool ok = walk_groups(w, g, &groups, &capacity, error, [&](uint32_t i, KeyedGroup& group, bool) {
    Decimal64 d = kDecimal64Zero;
    bool present = false;
    // row-number needs no argument, so x is evaluated for the other two modes only.
    if (mode != KeyedMode::row_number && !number_at(w, w.call->left, i, &d, &present, error)) return false;
    switch (mode) {
      case KeyedMode::running_sum:
        if (present) group.sum = decimal_add(group.sum, d);
        c->values[i] = group.sum;
        c->flags[i] = 1;
        break;
      case KeyedMode::rank:
        // Counted before the check for a number, so a row without one takes up a place in its
        // group, as in the ungrouped rank.
        ++group.rows;
        if (!present) break;
        if (group.has_last == 0 || differs(d, group.last)) group.rank = group.rows;
        group.last = d;
        group.has_last = 1;
        c->values[i] = decimal_from_u64(group.rank);
        c->flags[i] = 1;
        break;
      case KeyedMode::row_number:
        c->values[i] = decimal_from_u64(++group.rows);
        c->flags[i] = 1;
        break;
    }
    return true;
  });
  mem_free(groups);
  free_groups(g);
  return ok;
}

EvalResult window_keyed_column(const Window& w, KeyedMode mode) {
  const uint32_t pos = w.frame.position;
  // The column has one entry per frame row, already worked out within that row's group, so the
  // position alone finds the answer and no key set is kept.
  if (const WindowSlot* s = slot_of(w.frame, w.call)) return from_slot(*s, pos);
  Column c;
  if (!column_alloc(&c, w.frame.count)) return refused();
  ErrorCode error = ErrorCode::none;
  if (!fill_grouped_window_column(w, mode, &c, &error)) {
    column_free(&c);
    return error == ErrorCode::out_of_memory ? refused() : eval_fail(error);
  }
  if (slot_free(w.frame)) return from_slot(*keep_in_slot(w.frame, w.call, &c), pos);
  // With no slot left the whole column is built for this one row and dropped. The answer is taken
  // before the free, and a number does not refer back to the arrays.
  const EvalResult r = from_slot(WindowSlot{w.call, c.values, c.flags, nullptr}, pos);
  column_free(&c);
  return r;
}

// ---- moving-avg and moving-sum ----------------------------------------------------

EvalResult window_moving(const Window& w) {
  const ExprNode* k = w.call->right;
  uint64_t size = 0;
  if (k != nullptr && k->kind == NodeKind::literal && k->value.kind == ValueKind::row_id) {
    size = k->value.payload;
  } else if (k != nullptr && k->kind == NodeKind::literal && k->value.kind == ValueKind::number) {
    // A negative literal is turned into 0, so the check below refuses it together with zero, a
    // missing size and one that is no literal.
    size = decimal64_sign(k->value.payload) != 0 ? 0 : decimal_whole_part(k->value.payload).whole;
  }
  if (size < 1) return internal("moving-avg/moving-sum: a window size that is no positive literal");
  const uint32_t pos = w.frame.position;
  // The window ends at the current row and is cut at the frame's start: size 3 at position 5
  // covers rows 3 to 5, at position 1 rows 0 and 1. Testing size > pos first keeps the unsigned
  // subtraction from wrapping and the result within 32 bits.
  const uint32_t first = size > pos ? 0 : static_cast<uint32_t>(pos - size + 1);
  Decimal64 sum = kDecimal64Zero;
  uint64_t counted = 0;
  ErrorCode error = ErrorCode::none;
  for (uint32_t i = first; i <= pos; ++i) {
    Decimal64 d = kDecimal64Zero;
    bool present = false;
    if (!number_at(w, w.call->left, i, &d, &present, &error)) return eval_fail(error);
    if (!present) continue;
    sum = decimal_add(sum, d);
    ++counted;
  }
  // No number in the window gives none, for the sum as well, and keeps the average from dividing
  // by zero.
  if (counted == 0) return eval_ok(Value{});
  if (w.call->function == static_cast<uint16_t>(BuiltinFunction::moving_avg)) {
    // Divides by the numbers found, not by the window size: 4, none, 8 averages to 6.
    sum = decimal_div(sum, decimal_from_u64(counted));
  }
  return eval_ok(number_value(sum));
}

// ---- share ------------------------------------------------------------------------

// The sum of x per group into c (values per group, keys kept in c->keys).
bool fill_group_sums(const Window& w, Column* c, ErrorCode* error) {
  Groups* g = new_groups();
  if (g == nullptr) {
    *error = ErrorCode::out_of_memory;
    return false;
  }
  Decimal64* sums = nullptr;
  uint32_t capacity = 0;
  bool ok = walk_groups(w, g, &sums, &capacity, error, [&](uint32_t i, Decimal64& sum, bool added) {
    // A bare Decimal64 has no member initializer to give it the decimal zero, so the group's first
    // row sets it.
    if (added) sum = kDecimal64Zero;
    Decimal64 d = kDecimal64Zero;
    bool present = false;
    if (!number_at(w, w.call->left, i, &d, &present, error)) return false;
    if (present) sum = decimal_add(sum, d);
    return true;
  });
  if (ok && !column_alloc(c, g->count)) {
    *error = ErrorCode::out_of_memory;
    ok = false;
  }
  if (ok) {
    for (uint32_t i = 0; i < g->count; ++i) {
      c->values[i] = sums[i];
      c->flags[i] = 1;
    }
    c->keys = g->set;
    // The set now belongs to the column; without this, free_groups would free it under the slot.
    g->set = nullptr;
  }
  mem_free(sums);
  free_groups(g);
  return ok;
}

// The total of x over the current row's group.
bool group_sum_of_row(const Window& w, Decimal64* total, ErrorCode* error) {
  Groups* g = static_cast<Groups*>(mem_alloc(sizeof(Groups)));
  if (g == nullptr) {
    *error = ErrorCode::out_of_memory;
    return false;
  }
  // Only the key buffer is needed here, so no set is made; Release frees the memory on each way
  // out.
  new (g) Groups;
  struct Release {
    Groups* g;
    ~Release() {
      free_key_set(g->set);
      mem_free(g);
    }
  } release{g};
  bool complete = true;
  // kNoWindowPosition in place of a row index asks for the key of the current row.
  if (!window_row_group_key(w.call, w.row, w.frame, kNoWindowPosition, g->key, &g->length, &complete, error)) {
    return false;
  }
  const Value key = key_value(g->key, g->length);
  const WindowSlot* s = slot_of(w.frame, w.call);
  Column c;
  if (s == nullptr && slot_free(w.frame)) {
    if (!fill_group_sums(w, &c, error)) return false;
    s = keep_in_slot(w.frame, w.call, &c);
  }
  if (s != nullptr) {
    const uint32_t at = value_set_find(s->keys, key);
    if (at == kValueSetAbsent) {
      internal("share: the row's group is not among the window's");
      *error = ErrorCode::internal_error;
      return false;
    }
    *total = s->values[s->keys->items[at].payload];
    return true;
  }
  uint8_t* other = static_cast<uint8_t*>(mem_alloc(kWindowKeyBytes));
  if (other == nullptr) {
    *error = ErrorCode::out_of_memory;
    return false;
  }
  Decimal64 sum = kDecimal64Zero;
  bool ok = true;
  for (uint32_t i = 0; i < w.frame.count; ++i) {
    uint32_t length = 0;
    if (!window_row_group_key(w.call, w.row, w.frame, i, other, &length, &complete, error)) {
      ok = false;
      break;
    }
    // Without a slot, rows of the same group are found by comparing key bytes; the lengths are
    // compared first, so memcmp stays within both keys.
    if (!complete || length != g->length || std::memcmp(other, g->key, length) != 0) continue;
    Decimal64 d = kDecimal64Zero;
    bool present = false;
    if (!number_at(w, w.call->left, i, &d, &present, error)) {
      ok = false;
      break;
    }
    if (present) sum = decimal_add(sum, d);
  }
  mem_free(other);
  *total = sum;
  return ok;
}

bool window_total(const Window& w, Decimal64* total, ErrorCode* error) {
  if (const WindowSlot* s = slot_of(w.frame, w.call)) {
    *total = s->values[0];
    return true;
  }
  Decimal64 sum = kDecimal64Zero;
  for (uint32_t i = 0; i < w.frame.count; ++i) {
    Decimal64 d = kDecimal64Zero;
    bool present = false;
    if (!number_at(w, w.call->left, i, &d, &present, error)) return false;
    if (present) sum = decimal_add(sum, d);
  }
  *total = sum;
  // The total is already in *total; without a free slot it is just not remembered, and the next
  // row sums the frame again.
  if (!slot_free(w.frame)) return true;
  Column c;
  if (!column_alloc(&c, 1)) {
    *error = ErrorCode::out_of_memory;
    return false;
  }
  c.values[0] = sum;
  c.flags[0] = 1;
  keep_in_slot(w.frame, w.call, &c);
  return true;
}

EvalResult window_share(const Window& w) {
  const EvalResult own = eval_expr_with_message(w.call->left, w.row);
  if (!own.status.ok()) return own;
  // None in gives none out, while a value of another kind is refused as a type mismatch. When the
  // total is summed, rows without a number are merely left out.
  if (own.value.kind == ValueKind::none) return eval_ok(Value{});
  Decimal64 x = kDecimal64Zero;
  if (!number_argument(own.value, &x)) return eval_fail(ErrorCode::type_mismatch);
  Decimal64 total = kDecimal64Zero;
  ErrorCode error = ErrorCode::none;
  const bool ok = w.call->args.count > 0 ? group_sum_of_row(w, &total, &error) : window_total(w, &total, &error);
  if (!ok) return error == ErrorCode::out_of_memory ? refused() : eval_fail(error);
  // A zero total, from no numbers or from numbers that cancel out, gives none instead of a
  // division by zero. Otherwise 25 in a total of 100 gives 0.25.
  if (decimal64_is_zero(total)) return eval_ok(Value{});
  return eval_ok(number_value(decimal_div(x, total)));
}

// ---- sum, avg, min, max and count over the rows -----------------------------------

struct WindowAccumulator {
  Decimal64 sum = kDecimal64Zero;
  Value value;
  uint32_t value_row = 0;
  char* text = nullptr;
  uint64_t text_capacity = 0;
  uint64_t counted = 0;
  uint64_t seen = 0;
  uint8_t has_value = 0;
};

void free_accumulator_text(WindowAccumulator* a) {
  mem_free(a->text);
  a->text = nullptr;
  a->text_capacity = 0;
}

// Copies the chosen text into memory the accumulator owns and points the value at it. The row's
// bytes may sit in a page buffer that the next row's read replaces, and the value is compared with
// later rows. An empty text still gets one byte, so text is not null.
bool own_accumulator_text(WindowAccumulator* a) {
  const uint64_t length = a->value.payload;
  if (a->text_capacity < (length == 0 ? 1 : length)) {
    void* more = mem_realloc(a->text, length == 0 ? 1 : length);
    if (more == nullptr) return false;
    a->text = static_cast<char*>(more);
    a->text_capacity = length == 0 ? 1 : length;
  }
  if (length > 0) std::memcpy(a->text, value_bytes(a->value), length);
  // Must come after the copy, which reads the row's bytes through this same value.
  value_set_bytes(a->value, a->text);
  return true;
}

bool takes_part(ValueKind kind) {
  switch (kind) {
    case ValueKind::number:
    case ValueKind::text:
    case ValueKind::date:
    case ValueKind::time:
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns:
    case ValueKind::interval: return true;
    default: return false;
  }
}

bool accumulate_window_aggregate(const Window& w, AggFunc op, WindowAccumulator* a, uint32_t index, ErrorCode* error) {
  ++a->seen;
  const ExprNode* x = w.call->left;
  // Without an argument the aggregate just counts rows, through seen.
  if (x == nullptr) return true;
  Value v;
  bool has = false;
  if (!eval_at_window_row(x, w.row, w.frame, index, nullptr, &v, &has, error)) return false;
  switch (op) {
    case AggFunc::count:
      // None is neither true nor an error, so it is left out; any other kind that is not a boolean
      // stops the whole aggregate.
      if (!has || v.kind == ValueKind::none) return true;
      if (v.kind != ValueKind::boolean) {
        record_thread_error(ErrorCode::type_mismatch, "%s", kCountMessage);
        *error = ErrorCode::type_mismatch;
        return false;
      }
      if ((v.payload & 1) != 0) ++a->counted;
      return true;
    case AggFunc::sum:
    case AggFunc::avg: {
      Decimal64 d = kDecimal64Zero;
      if (has && number_argument(v, &d)) {
        a->sum = decimal_add(a->sum, d);
        ++a->counted;
      }
      return true;
    }
    case AggFunc::min:
    case AggFunc::max: {
      if (!has || v.kind == ValueKind::none) return true;
      // Row ids are compared as numbers; takes_part does not list them, so this has to come before
      // it.
      if (v.kind == ValueKind::row_id) v = number_value(decimal_from_u64(v.payload));
      if (!takes_part(v.kind)) {
        record_thread_error(ErrorCode::type_mismatch, "%s", kMinMaxMessage);
        *error = ErrorCode::type_mismatch;
        return false;
      }
      if (a->has_value != 0) {
        const int c = compare_values_for_reduce(v, a->value);
        // An equal value does not replace the chosen one, so the earliest row wins a tie, for min
        // and max alike.
        if (op == AggFunc::min ? c >= 0 : c <= 0) return true;
      }
      a->value = v;
      // The row index is what reaches the slot; the value itself serves just for comparing during
      // the pass.
      a->value_row = index;
      a->has_value = 1;
      if (v.kind == ValueKind::text && !own_accumulator_text(a)) {
        *error = ErrorCode::out_of_memory;
        return false;
      }
      return true;
    }
    default: return true;
  }
}

// count, sum and avg as a number; present false for none.
Decimal64 finish_window_aggregate(const WindowAccumulator& a, AggFunc op, const ExprNode* call, bool* present) {
  *present = true;
  switch (op) {
    // A count is present even when it is 0, while a sum or average over no numbers is none.
    case AggFunc::count: return decimal_from_u64(call->left != nullptr ? a.counted : a.seen);
    case AggFunc::sum: *present = a.counted > 0; return a.sum;
    case AggFunc::avg:
      *present = a.counted > 0;
      return a.counted > 0 ? decimal_div(a.sum, decimal_from_u64(a.counted)) : kDecimal64Zero;
    // For min and max the result is a frame row index in the same 64 bits that otherwise hold a
    // decimal. It must not be used as a number; aggregate_answer tells the two apart by op.
    default: *present = a.has_value != 0; return a.value_row;
  }
}

// Evaluates x again at the row that min or max chose, so a slot need not keep texts or other kinds
// of value alive. A row id becomes a number here as it did during the pass.
EvalResult window_value_at_row(const Window& w, uint32_t index) {
  Value v;
  bool has = false;
  ErrorCode error = ErrorCode::none;
  if (!eval_at_window_row(w.call->left, w.row, w.frame, index, nullptr, &v, &has, &error)) return eval_fail(error);
  if (v.kind == ValueKind::row_id) v = number_value(decimal_from_u64(v.payload));
  if (!has || !takes_part(v.kind)) return internal("min/max over the rows: the chosen row holds no value now");
  return eval_ok(v);
}

bool is_min_max(AggFunc op) { return op == AggFunc::min || op == AggFunc::max; }

bool fill_group_aggregates(const Window& w, AggFunc op, Column* c, ErrorCode* error) {
  Groups* g = new_groups();
  if (g == nullptr) {
    *error = ErrorCode::out_of_memory;
    return false;
  }
  WindowAccumulator* accs = nullptr;
  uint32_t capacity = 0;
  bool ok = walk_groups(w, g, &accs, &capacity, error, [&](uint32_t i, WindowAccumulator& acc, bool) {
    return accumulate_window_aggregate(w, op, &acc, i, error);
  });
  if (ok && !column_alloc(c, g->count)) {
    *error = ErrorCode::out_of_memory;
    ok = false;
  }
  for (uint32_t i = 0; ok && i < g->count; ++i) {
    bool present = false;
    c->values[i] = finish_window_aggregate(accs[i], op, w.call, &present);
    c->flags[i] = present ? 1 : 0;
  }
  if (ok) {
    c->keys = g->set;
    g->set = nullptr;
  }
  for (uint32_t i = 0; i < g->count && accs != nullptr; ++i) free_accumulator_text(&accs[i]);
  mem_free(accs);
  free_groups(g);
  return ok;
}

EvalResult aggregate_answer(const Window& w, AggFunc op, bool present, uint64_t value) {
  if (!present) return eval_ok(Value{});
  if (is_min_max(op)) return window_value_at_row(w, static_cast<uint32_t>(value));
  return eval_ok(number_value(value));
}

EvalResult window_aggregate(const Window& w) {
  // The aggregate's kind is in the low byte of the node's flags. The test below relies on the
  // order of AggFunc: kinds placed after avg are refused.
  const auto op = static_cast<AggFunc>(w.call->flags & 0xFF);
  if (op > AggFunc::avg) return internal("an aggregate over the rows that is no window aggregate");
  uint8_t key[kWindowKeyBytes];
  uint32_t length = 0;
  bool complete = true;
  ErrorCode error = ErrorCode::none;
  // The current row's key picks the group on both ways below. There is no separate branch for a
  // call without group columns.
  if (!window_row_group_key(w.call, w.row, w.frame, kNoWindowPosition, key, &length, &complete, &error)) {
    return eval_fail(error);
  }
  const WindowSlot* s = slot_of(w.frame, w.call);
  if (s == nullptr && slot_free(w.frame)) {
    Column c;
    if (!fill_group_aggregates(w, op, &c, &error)) {
      column_free(&c);
      return error == ErrorCode::out_of_memory ? refused() : eval_fail(error);
    }
    s = keep_in_slot(w.frame, w.call, &c);
  }
  if (s != nullptr) {
    const uint32_t at = value_set_find(s->keys, key_value(key, length));
    if (at == kValueSetAbsent) return internal("an aggregate over the rows: the row's group is not among the window's");
    const uint64_t group = s->keys->items[at].payload;
    // s->values[group] is a decimal or a row index depending on op, so op goes along with it.
    return aggregate_answer(w, op, s->flags[group] != 0, s->values[group]);
  }
  uint8_t* other = static_cast<uint8_t*>(mem_alloc(kWindowKeyBytes));
  if (other == nullptr) return refused();
  WindowAccumulator a;
  bool ok = true;
  // With all slots taken, the current row's group is aggregated by a scan of the whole frame for
  // each row asked.
  for (uint32_t i = 0; i < w.frame.count; ++i) {
    uint32_t other_length = 0;
    if (!window_row_group_key(w.call, w.row, w.frame, i, other, &other_length, &complete, &error)) {
      ok = false;
      break;
    }
    if (!complete || other_length != length || std::memcmp(other, key, length) != 0) continue;
    if (!accumulate_window_aggregate(w, op, &a, i, &error)) {
      ok = false;
      break;
    }
  }
  mem_free(other);
  // The text can go before the result is taken: for min and max the finish step reads value_row,
  // not the value.
  free_accumulator_text(&a);
  if (!ok) return error == ErrorCode::out_of_memory ? refused() : eval_fail(error);
  bool present = false;
  const uint64_t value = finish_window_aggregate(a, op, w.call, &present);
  return aggregate_answer(w, op, present, value);
}

}  // namespace

void free_window_slots(WindowFrame* frame) {
  for (uint32_t i = 0; i < frame->slots_used; ++i) {
    WindowSlot& s = frame->slots[i];
    mem_free(s.values);
    mem_free(s.flags);
    free_key_set(s.keys);
    // Cleared slots and a zero count make a second call do nothing, and let the frame be filled
    // again.
    s = WindowSlot{};
  }
  frame->slots_used = 0;
}

EvalResult eval_window_function(const ExprNode* call, const EvalRow* row) {
  if (call == nullptr || row == nullptr) return internal("window function: no call or row");
  WindowFrame* frame = window_frame_of(row, "window function: no window frame");
  if (frame == nullptr) return eval_fail(ErrorCode::internal_error);
  // Slots with one entry per row are indexed by position without a further check, so this test is
  // what keeps those reads inside the arrays.
  if (frame->position >= frame->count) return internal("window function: a position beyond the frame's rows");
  const Window w{call, row, *frame};
  using F = BuiltinFunction;
  const bool grouped = call->args.count > 0;
  switch (static_cast<F>(call->function)) {
    case F::running_sum: return grouped ? window_keyed_column(w, KeyedMode::running_sum) : window_running_sum(w);
    case F::rank: return grouped ? window_keyed_column(w, KeyedMode::rank) : window_rank(w);
    case F::row_number:
      // Without a group the row number is the one-based position, 1 for position 0, and no other
      // row is read. Widening before the addition keeps it from wrapping.
      return grouped ? window_keyed_column(w, KeyedMode::row_number)
                     : eval_ok(number_value(decimal_from_u64(uint64_t{frame->position} + 1)));
    case F::moving_avg:
    case F::moving_sum: return window_moving(w);
    case F::share: return window_share(w);
    case F::win_agg: return window_aggregate(w);
    default: return internal("window function: no such function");
  }
}

}  // namespace zeq
