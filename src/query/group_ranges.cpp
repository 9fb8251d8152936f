// Range grouping: the input is read once to collect each row's ordinary key
// bytes and its range, the ranges are sorted by key and start with the stable
// merge sort (the bounds of one key share a class, so the order is total
// within a key) and merged into islands; each row is then bound
// again by its row id and fed to its island's group.
#include <cstring>

#include "core/decimal_arith.h"
#include "core/memory.h"
#include "core/stable_sort.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "query/group_stage_state.h"
#include "query/reduce_stage.h"
#include "query/stage_rows.h"

namespace zeq {

namespace {

// Date gaps must divide by this exactly, and datetime gaps are split by it into whole days and a
// rest, so the nanos part of a gap stays below one day.
constexpr int64_t kNanosPerDay = 86400000000000ll;

enum class RangeClass : uint8_t { unknown = 0, number = 1, date = 2, datetime = 3 };

// A bound reduced to what ordering needs. Only the fields of its class carry meaning: number for
// numbers, days for dates, days and then nanos for datetimes. The rest keep their zero defaults,
// so a date compares by days alone.
struct Comparable {
  Decimal64 number = kDecimal64Zero;
  int64_t days = 0;
  int64_t nanos = 0;
};

// One collected row. The key is held as an offset because the arena may move when it grows. start
// and end serve comparison, while start_value and end_value keep the evaluated values that become
// the island's bounds. open is set when either bound is none; start and end are then left unset
// and must not be compared.
struct RangeEntry {
  uint64_t row = 0;
  uint64_t key_offset = 0;
  uint32_t key_length = 0;
  uint32_t island = 0;
  uint8_t open = 0;
  Comparable start;
  Comparable end;
  Value start_value;
  Value end_value;
};

struct Gap {
  Decimal64 number = kDecimal64Zero;
  int64_t days = 0;
  int64_t nanos = 0;
};

// What the first pass gathers. range_class stays unknown until the first row with both bounds
// present fixes it, and gap is read at that same moment, because its meaning depends on the class.
struct Collection {
  RangeEntry* entries = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  uint8_t* arena = nullptr;
  uint64_t arena_used = 0;
  uint64_t arena_size = 0;
  RangeClass range_class = RangeClass::unknown;
  Gap gap;
};

// Frees the entries and the key arena, then resets the collection so that no pointer to freed
// memory stays behind.
void free_text_buffers(Collection& c) {
  mem_free(c.entries);
  mem_free(c.arena);
  c = Collection{};
}

bool fail(GroupState& s, ErrorCode code) {
  set_slot_error(s.error_slot, code);
  return false;
}

bool fail_message(GroupState& s, ErrorCode code, const char* message) {
  record_thread_error(code, "%s", message);
  return fail(s, code);
}

// The kinds that may be compared with each other share a class: a row id counts as a number, and
// the three datetime precisions mix freely. Everything else, none included, is unknown, so callers
// test for none first.
RangeClass class_of(const Value& v) {
  switch (v.kind) {
    case ValueKind::row_id:
    case ValueKind::number: return RangeClass::number;
    case ValueKind::date: return RangeClass::date;
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: return RangeClass::datetime;
    default: return RangeClass::unknown;
  }
}

// Expects a value whose class is known; any kind other than a row id or number is unpacked as a
// moment. The low 32 bits of the payload are a signed day, followed by a byte each for hour,
// minute and second. For 01:02:03.250 in milliseconds, nanos is 3723 * 10^9 + 250 * 10^6 =
// 3723250000000.
Comparable range_bound_comparable(const Value& v) {
  Comparable c;
  if (v.kind == ValueKind::row_id) {
    c.number = decimal_from_u64(v.payload);
  } else if (v.kind == ValueKind::number) {
    c.number = v.payload;
  } else {
    c.days = static_cast<int32_t>(static_cast<uint32_t>(v.payload));
    if (v.kind != ValueKind::date) {
      const uint64_t h = (v.payload >> 32) & 0xFF, m = (v.payload >> 40) & 0xFF, sec = (v.payload >> 48) & 0xFF;
      c.nanos = static_cast<int64_t>((h * 3600 + m * 60 + sec) * 1000000000ull);
      if (v.kind == ValueKind::datetime_ms) c.nanos += static_cast<int64_t>(static_cast<uint16_t>(v.data)) * 1000000;
      if (v.kind == ValueKind::datetime_ns) c.nanos += static_cast<uint32_t>(v.data);
    }
  }
  return c;
}

int compare_bounds(RangeClass k, const Comparable& a, const Comparable& b) {
  if (k == RangeClass::number) return decimal64_compare(a.number, b.number);
  if (a.days != b.days) return a.days < b.days ? -1 : 1;
  return a.nanos < b.nanos ? -1 : (a.nanos > b.nanos ? 1 : 0);
}

// Turns the gap expression's value into the units of the class. Without a gap it stays zero, which
// still lets touching ranges merge.
bool read_range_gap(GroupState& s, RangeClass k, Gap* gap) {
  *gap = Gap{};
  if (s.gap == nullptr) return true;
  const Value& v = s.gap->value;
  switch (k) {
    case RangeClass::number:
      if (v.kind == ValueKind::row_id) gap->number = decimal_from_u64(v.payload);
      else if (v.kind == ValueKind::number) gap->number = v.payload;
      else return fail_message(s, ErrorCode::type_conflict, "group/ranges: the gap of numbers is a number - gap: 1");
      return true;
    case RangeClass::date: {
      const int64_t n = static_cast<int64_t>(v.payload);
      if (v.kind != ValueKind::interval || n < 0) {
        return fail_message(s, ErrorCode::type_conflict,
                            "group/ranges: the gap of dates is a number of days - gap: 5d");
      }
      // Dates have no time of day to add a part of a day to. 5d gives 5 days, while 36h leaves a
      // remainder of 12 hours and is refused.
      if (n % kNanosPerDay != 0) {
        return fail_message(s, ErrorCode::type_conflict,
                            "group/ranges: the gap of dates is whole days - gap: 1d, not hours");
      }
      gap->days = n / kNanosPerDay;
      return true;
    }
    default: {
      const int64_t n = static_cast<int64_t>(v.payload);
      if (v.kind != ValueKind::interval || n < 0) {
        return fail_message(s, ErrorCode::type_conflict,
                            "group/ranges: the gap of datetimes is an interval - gap: 30m");
      }
      // Split so that it adds to a bound field by field: 36h becomes 1 day and 43200 * 10^9 nanos,
      // 30m becomes 0 days and 1800 * 10^9 nanos.
      gap->days = n / kNanosPerDay;
      gap->nanos = n % kNanosPerDay;
      return true;
    }
  }
}

// Gives the name to show in the reversed-range message. A named wrapper is looked through to the
// expression under it, a name that is too long is cut to fit with its terminator, and an
// expression without a name shows as a question mark.
const char* relation_name(const ExprNode* n, char* buffer, size_t capacity) {
  if (n != nullptr && n->kind == NodeKind::named) n = n->left;
  if (n == nullptr || n->name_length == 0) return "?";
  size_t len = n->name_length < capacity - 1 ? n->name_length : capacity - 1;
  std::memcpy(buffer, n->name, len);
  buffer[len] = '\0';
  return buffer;
}

// Evaluates one bound row and appends its entry. The last two keys are the range's start and end,
// so key_count must be at least 2; the keys before them are encoded into key_buffer. On failure
// the code is already in the error slot and the caller frees the collection.
bool collect_range_row(GroupState& s, const EvalRow* row, uint64_t id, Collection& c) {
  uint32_t position = 0;
  const uint16_t ordinary = static_cast<uint16_t>(s.key_count - 2);
  for (uint16_t k = 0; k < ordinary; ++k) {
    const EvalResult r = eval_expr_with_message(s.keys[k], row);
    if (!r.status.ok()) return fail(s, r.status.code);
    if (!encode_group_key(r.value, s.key_buffer, &position, kGroupKeyBytes, is_exact_call(s.keys[k]))) {
      return fail_message(s, ErrorCode::buffer_too_small, kGroupKeyMessage);
    }
  }
  const EvalResult start = eval_expr_with_message(s.keys[ordinary], row);
  if (!start.status.ok()) return fail(s, start.status.code);
  const EvalResult end = eval_expr_with_message(s.keys[ordinary + 1], row);
  if (!end.status.ok()) return fail(s, end.status.code);
  RangeEntry e;
  e.row = id;
  e.start_value = start.value;
  e.end_value = end.value;
  const bool start_none = start.value.kind == ValueKind::none;
  const bool end_none = end.value.kind == ValueKind::none;
  const RangeClass sk = class_of(start.value);
  const RangeClass ek = class_of(end.value);
  if ((!start_none && sk == RangeClass::unknown) || (!end_none && ek == RangeClass::unknown)) {
    return fail_message(s, ErrorCode::type_conflict, "group/ranges: start: and end: are numbers, dates or datetimes");
  }
  // Only rows with both bounds set or check the common class. A row with a missing bound is kept
  // as open and later forms an island of its own.
  if (!start_none && !end_none) {
    if (sk != ek || (c.range_class != RangeClass::unknown && sk != c.range_class)) {
      return fail_message(s, ErrorCode::type_conflict,
                          "group/ranges: start: and end: are of one kind - both dates, both datetimes or both numbers");
    }
    if (c.range_class == RangeClass::unknown) {
      c.range_class = sk;
      if (!read_range_gap(s, sk, &c.gap)) return false;
    }
    e.start = range_bound_comparable(start.value);
    e.end = range_bound_comparable(end.value);
    // Equal bounds pass: a range from 5 to 5 is valid, one from 5 to 4 stops the stage.
    if (compare_bounds(c.range_class, e.end, e.start) < 0) {
      char end_name[kNameBytes], start_name[kNameBytes];
      record_thread_error(ErrorCode::range_reversed,
                          "a range ends before it starts - leave such rows out: where [%s >= %s]",
                          relation_name(s.keys[ordinary + 1], end_name, sizeof end_name),
                          relation_name(s.keys[ordinary], start_name, sizeof start_name));
      return fail(s, ErrorCode::range_reversed);
    }
  } else {
    e.open = 1;
  }
  // The bounds' texts are never read: only numbers and moments are kept.
  if (c.arena_used + position > c.arena_size) {
    uint64_t size = c.arena_size == 0 ? 4096 : c.arena_size;
    while (size < c.arena_used + position) size *= 2;
    void* grown = mem_realloc(c.arena, size);
    if (grown == nullptr) return fail(s, ErrorCode::out_of_memory);
    c.arena = static_cast<uint8_t*>(grown);
    c.arena_size = size;
  }
  // key_buffer is overwritten by the next row, so the bytes are copied out. With no ordinary keys
  // position is 0 and the arena may still be null, which must not reach memcpy.
  if (position > 0) std::memcpy(c.arena + c.arena_used, s.key_buffer, position);
  e.key_offset = c.arena_used;
  e.key_length = position;
  c.arena_used += position;
  if (c.count == c.capacity) {
    const uint64_t capacity = c.capacity == 0 ? 256 : c.capacity * 2;
    void* grown = mem_realloc(c.entries, capacity * sizeof(RangeEntry));
    if (grown == nullptr) return fail(s, ErrorCode::out_of_memory);
    c.entries = static_cast<RangeEntry*>(grown);
    c.capacity = capacity;
  }
  c.entries[c.count++] = e;
  return true;
}

// Entry a before entry b: key length, key bytes, closed before open, start.
bool entry_before(const Collection& c, uint32_t a, uint32_t b) {
  const RangeEntry& x = c.entries[a];
  const RangeEntry& y = c.entries[b];
  // Comparing lengths first is enough, because the order only has to bring equal keys together,
  // not sort them meaningfully. Open entries go last within a key so that they never stand between
  // two closed ranges that could merge.
  if (x.key_length != y.key_length) return x.key_length < y.key_length;
  const int k = x.key_length == 0 ? 0 : std::memcmp(c.arena + x.key_offset, c.arena + y.key_offset, x.key_length);
  if (k != 0) return k < 0;
  if (x.open != y.open) return x.open == 0;
  if (!x.open) {
    const int d = compare_bounds(c.range_class, x.start, y.start);
    if (d != 0) return d < 0;
  }
  // Ties fall back to the order of arrival.
  return a < b;
}

// Whether start lies within the reach of the island's end.
bool within_reach(const Collection& c, const Comparable& start, const Comparable& end) {
  switch (c.range_class) {
    // With a gap of 1, an island ending at 5 takes in a range starting at 6 but not one starting
    // at 7.
    case RangeClass::number: return decimal64_compare(start.number, decimal_add(end.number, c.gap.number)) <= 0;
    // An end date covers its whole day, so the next day is adjacent even without a gap: an end on
    // the 5th reaches a start on the 6th, and with a gap of 1d a start on the 7th.
    case RangeClass::date: return start.days <= end.days + c.gap.days + 1;
    default: {
      int64_t days = end.days + c.gap.days;
      int64_t nanos = end.nanos + c.gap.nanos;
      // Both parts are below one day, so one carry is enough: 23:30 plus a gap of 1h becomes 00:30
      // on the next day.
      if (nanos >= kNanosPerDay) {
        nanos -= kNanosPerDay;
        ++days;
      }
      return start.days < days || (start.days == days && start.nanos <= nanos);
    }
  }
}

}  // namespace

// Two passes are needed because an island's end is known only after all its rows are merged, while
// each row is fed to its group together with the final bounds. Every exit past the first pass must
// free the collection, and once the sort arrays exist, release does it for all of them.
bool fill_group_ranges(GroupState& s, RowContext& context) {
  Collection c;
  RowBinder binder;
  const bool readable = row_binder_init(&binder, context, s.source);
  if (readable) {
    uint64_t id = 0;
    while (stream_next(s.input, context, &id)) {
      EvalRow row;
      ErrorCode error = ErrorCode::none;
      const BindOutcome b = bind_row(&binder, context, id, &row, &error);
      if (b == BindOutcome::failed) {
        free_text_buffers(c);
        return fail(s, error);
      }
      if (b == BindOutcome::missing) continue;
      if (!collect_range_row(s, &row, id, c)) {
        free_text_buffers(c);
        return false;
      }
    }
    // The stream ends the same way whether it is drained or has failed; only the error slot tells
    // the two apart.
    if (s.error_slot != nullptr && *s.error_slot != 0) {
      free_text_buffers(c);
      return false;
    }
  }
  // The sort works on 32-bit entry indexes, so a larger collection is refused before the count is
  // narrowed.
  if (c.count > 0xFFFFFFFFull) {
    free_text_buffers(c);
    return fail(s, ErrorCode::too_large);
  }
  // A source whose binder could not be set up also lands here with no entries, so the second pass
  // never uses an unready binder.
  if (c.count == 0) {
    free_text_buffers(c);
    return finish_group_stage(s);
  }
  const uint32_t n = static_cast<uint32_t>(c.count);
  auto* order = static_cast<uint32_t*>(mem_alloc(uint64_t{n} * 4));
  auto* scratch = static_cast<uint32_t*>(mem_alloc(uint64_t{n} * 4));
  // Two values per row always suffice, since each island holds at least one row. Island i has its
  // start at 2 * i and its end at 2 * i + 1.
  auto* bounds = static_cast<Value*>(mem_alloc(uint64_t{n} * 2 * sizeof(Value)));
  auto release = [&] {
    mem_free(order);
    mem_free(scratch);
    mem_free(bounds);
    free_text_buffers(c);
  };
  if (order == nullptr || scratch == nullptr || bounds == nullptr) {
    release();
    return fail(s, ErrorCode::out_of_memory);
  }
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // Sorts indexes rather than the much larger entries, which stay where they are.
  merge_sort_items(order, scratch, n, [&c](uint32_t a, uint32_t b) { return entry_before(c, a, b); });
  uint32_t island = 0;
  Comparable island_end;
  for (uint32_t i = 0; i < n; ++i) {
    RangeEntry& e = c.entries[order[i]];
    bool joins = false;
    if (i > 0) {
      const RangeEntry& previous = c.entries[order[i - 1]];
      // Comparing with the neighbour is enough for the key, since equal keys are adjacent after
      // the sort. The reach is measured from island_end, not from the neighbour's end. The open
      // tests come before within_reach because open entries have no comparable bounds.
      joins = e.key_length == previous.key_length &&
              (e.key_length == 0 ||
               std::memcmp(c.arena + e.key_offset, c.arena + previous.key_offset, e.key_length) == 0) &&
              !e.open && !previous.open && within_reach(c, e.start, island_end);
    }
    if (joins) {
      // The end moves only forward, as a later start may belong to a shorter range. For 1-10, 2-3
      // and 9-12 the end stays 10 after the second range, so the third still joins and the island
      // becomes 1-12.
      if (compare_bounds(c.range_class, e.end, island_end) > 0) {
        island_end = e.end;
        bounds[2 * island + 1] = e.end_value;
      }
    } else {
      if (i > 0) ++island;
      // The sort puts the smallest start first, so the start of a closed island is final here.
      bounds[2 * island] = e.start_value;
      bounds[2 * island + 1] = e.end_value;
      island_end = e.end;
    }
    e.island = island;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const RangeEntry& e = c.entries[order[i]];
    EvalRow row;
    ErrorCode error = ErrorCode::none;
    const BindOutcome b = bind_row(&binder, context, e.row, &row, &error);
    // The first pass skips a missing row, but here the row was already bound once, so its absence
    // is an internal error and not something to pass over.
    if (b != BindOutcome::bound) {
      release();
      if (b == BindOutcome::missing) {
        record_thread_error(ErrorCode::internal_error,
                            "group/ranges: a row collected before is gone: a check before it let it pass");
        error = ErrorCode::internal_error;
      }
      return fail(s, error);
    }
    // The bounds are complete by now, so every row of an island carries the same start and end.
    // The index keeps islands of one ordinary key apart.
    RangeIsland r{bounds[2 * e.island], bounds[2 * e.island + 1], e.island};
    if (!add_row_to_group(s, &row, &r)) {
      release();
      return false;
    }
  }
  release();
  return finish_group_stage(s);
}

}  // namespace zeq
