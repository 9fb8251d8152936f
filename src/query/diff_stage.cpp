/*
 * Reads both source pipelines to their end into memory, pairs their rows by an encoded key and
 * hands out the finished result one row at a time. The first diff_next call does all of this work;
 * later calls only move a cursor over the output rows. In append mode the matching is left out and
 * the two sides are stacked. Cells are copied shallowly from side to output, so their text bytes
 * stay in one arena that lives until diff_close. A failure lands in the error slot, the first one
 * winning, and ends the stream for good.
 */
#include "query/diff_stage.h"

#include <cstring>
#include <new>

#include "core/decimal64.h"
#include "core/decimal_arith.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "eval/compare_cast.h"
#include "eval/value_keys.h"
#include "query/query_run.h"
#include "query/result_columns.h"
#include "query/result_print.h"

namespace zeq {

namespace {

constexpr uint64_t kArenaBlockBytes = 65536;
constexpr uint64_t kCellScratchBytes = 262144;
constexpr uint32_t kFirstRows = 64;
// Marks both an absent row in a MatchEntry and a free slot in the key table, so neither rows nor
// entries may use it as an index.
constexpr uint32_t kNoRow = 0xFFFFFFFFu;
constexpr uint32_t kChangedListBytes = 1023;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerDay = 86400 * kNanosPerSecond;

const char kEmptyText[1] = "";
const char kSideColumnsMessage[] = "a side of diff gave other columns than it was resolved with";
const char kKeyTooLongMessage[] = "a key of diff is too long to match";
const char kAboveZeroMessage[] = "precision must be above zero";

const char* const kStatusLabels[] = {"differs", "only-left", "only-right", "duplicate", "same"};
// The enumerators index kStatusLabels, so the two lists must keep the same order.
enum StatusLabel : uint8_t { kDiffers, kOnlyLeft, kOnlyRight, kDuplicate, kSame };

struct ArenaBlock {
  ArenaBlock* previous;
  uint64_t used;
  uint64_t capacity;
  // capacity bytes follow
};

// Blocks are linked from newest to oldest and are not moved or resized, so pointers into them hold
// until arena_free. bytes counts headers and whole capacities, not just the part in use.
struct Arena {
  ArenaBlock* newest = nullptr;
  uint64_t bytes = 0;
};

// Row r starts at rows + r * width. The array moves when it grows, so match entries refer to rows
// by index.
struct Side {
  Value* rows = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t width = 0;
};

// One distinct key with the first row and the number of rows on each side. Entries stand in the
// order their keys were first met, left side first, and that is the order of the output.
struct MatchEntry {
  uint32_t first_left;
  uint32_t first_right;
  uint32_t left_count;
  uint32_t right_count;
  const uint8_t* key;  // in the arena; none for a row of its own
  uint32_t key_length;
};

// The keys met so far: per slot the entry and the high half of the key's
// hash, so that a million keys probe 8 MiB and no block is made per key;
// the bytes are compared at the entry only when the halves agree.
struct KeySlot {
  uint32_t tag;
  uint32_t entry;  // kNoRow: free
};

// Open addressing with linear probing. match_side grows the table once it is more than 70 percent
// full, so a probe always reaches a free slot and ends.
struct KeyTable {
  KeySlot* slots = nullptr;
  uint32_t capacity = 0;  // a power of two
  uint32_t count = 0;
};

struct DiffState {
  const ExprNode* node = nullptr;
  const TwoSourceSpec* spec = nullptr;
  int32_t* error_slot = nullptr;
  uint64_t budget = 0;
  Arena arena;
  Side sides[2];
  // Cells here point at the same arena bytes as the side rows they came from.
  Value* out = nullptr;
  uint32_t out_count = 0;
  uint32_t out_capacity = 0;
  uint32_t out_width = 0;
  PivotRowBlock block;
  MatchEntry* entries = nullptr;
  uint32_t entry_count = 0;
  uint32_t entry_capacity = 0;
  KeyTable keys;
  uint8_t merged = 0;
  uint8_t failed = 0;
  uint32_t cursor = 0;
  // Used for one side at a time; describing the right side overwrites the left side's columns.
  ResultColumn columns[kMaxResultColumns];
  uint8_t key_buffer[kDiffKeyBytes];
};

// Keeps an error already in the slot, so the first cause is the one reported. Returning false lets
// callers fail and return in one statement.
bool fail(DiffState& s, ErrorCode code) {
  if (s.error_slot != nullptr && *s.error_slot == 0) *s.error_slot = static_cast<int32_t>(code);
  s.failed = 1;
  return false;
}

bool fail_with(DiffState& s, ErrorCode code, const char* message) {
  record_thread_error(code, "%s", message);
  return fail(s, code);
}

// ---- Arena ----------------------------------------------------------------

char* arena_take(Arena& arena, uint64_t length) {
  ArenaBlock* b = arena.newest;
  // Only the newest block is tried, and what is left in an older one stays unused. A request for
  // 100000 bytes gets a block of exactly that size, while one for 10 bytes opens a block of 65536.
  // Nothing is aligned, so the arena suits byte data only.
  if (b == nullptr || b->capacity - b->used < length) {
    const uint64_t capacity = length > kArenaBlockBytes ? length : kArenaBlockBytes;
    auto* grown = static_cast<ArenaBlock*>(mem_alloc(sizeof(ArenaBlock) + capacity));
    if (grown == nullptr) return nullptr;
    grown->previous = arena.newest;
    grown->used = 0;
    grown->capacity = capacity;
    arena.newest = grown;
    arena.bytes += sizeof(ArenaBlock) + capacity;
    b = grown;
  }
  char* at = reinterpret_cast<char*>(b + 1) + b->used;
  b->used += length;
  return at;
}

// Points a text or blob at its own copy in the arena; false when refused.
bool diff_arena_copy(Arena& arena, Value* v) {
  if (!value_has_bytes(v->kind)) return true;
  // The bytes will belong to the arena, so the value must not claim to own them.
  v->owned = 0;
  // An empty or missing text gets a static empty string, so the stored value has a pointer that is
  // not null without using arena space.
  if (v->payload == 0 || value_bytes(*v) == nullptr) {
    v->payload = 0;
    value_set_bytes(*v, kEmptyText);
    return true;
  }
  char* copy = arena_take(arena, v->payload);
  if (copy == nullptr) return false;
  std::memcpy(copy, value_bytes(*v), v->payload);
  value_set_bytes(*v, copy);
  return true;
}

void arena_free(Arena& arena) {
  while (arena.newest != nullptr) {
    ArenaBlock* previous = arena.newest->previous;
    mem_free(arena.newest);
    arena.newest = previous;
  }
  arena.bytes = 0;
}

// ---- Reading a side -------------------------------------------------------

// Doubles an array of rows of `width` values; false (the array unchanged)
// when refused or when the row count would wrap.
bool grow_rows(Value** rows, uint32_t* capacity, uint32_t width) {
  // Capacities run 64, 128, 256 and so on. Doubling 2^31 wraps to 0, which the next line catches
  // as smaller than before.
  const uint32_t doubled = *capacity == 0 ? kFirstRows : *capacity * 2;
  if (doubled < *capacity) return false;
  // The added 16 bytes keep the request above zero even for rows of width zero.
  void* grown = mem_realloc(*rows, uint64_t{doubled} * width * sizeof(Value) + 16);
  if (grown == nullptr) return false;
  *rows = static_cast<Value*>(grown);
  *capacity = doubled;
  return true;
}

bool grow_side(Side& side) { return grow_rows(&side.rows, &side.capacity, side.width); }

// Counts the allocated capacity of both sides rather than the rows filled, plus the arena, because
// that is the memory actually taken.
uint64_t held_bytes(const DiffState& s) {
  uint64_t cells = 0;
  for (const Side& side : s.sides) cells += uint64_t{side.capacity} * side.width;
  return cells * sizeof(Value) + s.arena.bytes;
}

bool read_rows(DiffState& s, Side& side, QueryRun* run, uint32_t width, uint8_t* scratch) {
  uint64_t row = 0;
  while (query_run_next(run, &row)) {
    if (side.count == side.capacity && !grow_side(side)) return fail(s, ErrorCode::out_of_memory);
    Value* cells = side.rows + uint64_t{side.count} * width;
    for (uint32_t c = 0; c < width; ++c) {
      const ResultCell cell = result_cell_value(run->ctx, run, row, s.columns[c], scratch, c);
      if (cell.error != 0) return fail(s, static_cast<ErrorCode>(cell.error));
      cells[c] = cell.state == 0 ? cell.value : Value{};
      // The copy must happen here: the scratch is freed and the run closed once the side is read,
      // while the side's cells live on.
      if (!diff_arena_copy(s.arena, &cells[c])) return fail(s, ErrorCode::out_of_memory);
    }
    ++side.count;
    // Checked after each row, once its cells are in place. A budget of 0 means no limit.
    if (s.budget != 0 && held_bytes(s) > s.budget) return fail(s, ErrorCode::out_of_memory);
  }
  // query_run_next returns false both at the end and on an error; the run's error field tells the
  // two apart.
  return run->error == 0 || fail(s, static_cast<ErrorCode>(run->error));
}

bool read_diff_side(DiffState& s, uint32_t which, RowContext& context) {
  const TwoSourceSpec& spec = *s.spec;
  const ExprNode* pipeline = which == 0 ? spec.left : spec.right;
  const uint32_t expected = which == 0 ? spec.left_column_count : spec.right_column_count;
  QueryRequest request;
  request.root = pipeline;
  request.blocking_budget = s.budget;
  QueryRun* run = open_query_run(&request, &context, context.index_manager);
  if (run == nullptr) return fail(s, ErrorCode::out_of_memory);
  // Closes the run on every return below, including the failures.
  struct Closer {
    QueryRun* run;
    ~Closer() { close_query_run(run); }
  } closer{run};
  if (run->error != 0) return fail(s, static_cast<ErrorCode>(run->error));
  const uint32_t width = describe_result_columns(pipeline, &run->ctx, s.columns, kMaxResultColumns);
  // The spec's column indexes were resolved against the expected number of columns, so with
  // another width they could name the wrong cells.
  if (width == 0 || width != expected) return fail_with(s, ErrorCode::internal_error, kSideColumnsMessage);
  Side& side = s.sides[which];
  side.width = width;
  auto* scratch = static_cast<uint8_t*>(mem_alloc(kCellScratchBytes));
  if (scratch == nullptr) return fail(s, ErrorCode::out_of_memory);
  const bool ok = read_rows(s, side, run, width, scratch);
  mem_free(scratch);
  return ok;
}

// ---- Kinds ----------------------------------------------------------------

// 0 for none and blobs, which no class check looks at.
uint32_t value_class(const Value& v) {
  // Row ids count as numbers, and the three datetime kinds are one class. A date is a class of its
  // own, so check_pair refuses a date column against a datetime column.
  switch (v.kind) {
    case ValueKind::row_id:
    case ValueKind::number: return 1;
    case ValueKind::boolean: return 2;
    case ValueKind::text: return 3;
    case ValueKind::date: return 4;
    case ValueKind::time: return 5;
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: return 6;
    case ValueKind::geo_point: return 7;
    case ValueKind::interval: return 8;
    default: return 0;
  }
}

// Indexed by the numbers value_class returns; a new class needs its name at the same position.
const char* class_name(uint32_t c) {
  static const char* const kNames[] = {"none",   "a number",   "a bool",  "text",       "a date",
                                       "a time", "a datetime", "a point", "an interval"};
  return c < 9 ? kNames[c] : "a blob";
}

// The first value with a class stands for the whole column, and later rows are not looked at. A
// column that is missing, empty or holds nothing but none and blobs gives 0.
uint32_t first_class(const Side& side, int16_t column) {
  if (column < 0 || static_cast<uint32_t>(column) >= side.width) return 0;
  for (uint32_t r = 0; r < side.count; ++r) {
    const uint32_t c = value_class(side.rows[uint64_t{r} * side.width + static_cast<uint32_t>(column)]);
    if (c != 0) return c;
  }
  return 0;
}

bool check_pair(DiffState& s, const NameSlot& name, int16_t left, int16_t right) {
  if (left < 0 || right < 0) return true;
  const uint32_t l = first_class(s.sides[0], left);
  const uint32_t r = first_class(s.sides[1], right);
  // A side without a class gives no ground for refusal. Values of other classes further down a
  // column are not caught here; diff_values_differ counts them as differing.
  if (l == 0 || r == 0 || l == r) return true;
  record_thread_error(ErrorCode::type_mismatch,
                      "%s: `%.*s` is %s on the left and %s on the right; convert one in its side",
                      s.spec->append != 0 ? "append" : "diff", static_cast<int>(name.length), name.name, class_name(l),
                      class_name(r));
  return fail(s, ErrorCode::type_mismatch);
}

// Without keys the compared columns together serve as the key.
bool whole_rows(const TwoSourceSpec& spec) { return spec.whole_rows != 0 || spec.key_count == 0; }

bool check_diff_kinds(DiffState& s) {
  const TwoSourceSpec& spec = *s.spec;
  if (spec.append == 0 && !whole_rows(spec)) {
    for (uint32_t k = 0; k < spec.key_count && k < 16; ++k) {
      if (!check_pair(s, spec.keys[k], spec.left_key_index[k], spec.right_key_index[k])) return false;
    }
  }
  // The compared columns are checked in every mode, because append also puts both sides' values
  // into one column.
  for (uint32_t j = 0; j < spec.compared_count && j < 64; ++j) {
    if (!check_pair(s, spec.compared[j], spec.left_compared_index[j], spec.right_compared_index[j])) return false;
  }
  return true;
}

// ---- Output rows ----------------------------------------------------------

Value* new_output_row(DiffState& s) {
  // Growing may move the array, so a returned row is good only until the next call. All its cells
  // start as default values, which lets callers skip those a status leaves out.
  if (s.out_count == s.out_capacity && !grow_rows(&s.out, &s.out_capacity, s.out_width)) return nullptr;
  Value* row = s.out + uint64_t{s.out_count++} * s.out_width;
  for (uint32_t c = 0; c < s.out_width; ++c) row[c] = Value{};
  return row;
}

const Value* side_row(const DiffState& s, uint32_t which, uint32_t row) {
  const Side& side = s.sides[which];
  return row == kNoRow ? nullptr : side.rows + uint64_t{row} * side.width;
}

// An absent row or column gives a default value instead of an error, so callers can use the spec's
// index maps without checks of their own.
Value cell_of(const Value* row, int16_t column, uint32_t width) {
  if (row == nullptr || column < 0 || static_cast<uint32_t>(column) >= width) return Value{};
  return row[column];
}

// Does not copy the text, which must outlive the output rows; the status labels are static and do.
Value text_value(const char* text) {
  Value v;
  v.kind = ValueKind::text;
  v.payload = std::strlen(text);
  value_set_bytes(v, text);
  return v;
}

Value count_value(uint32_t n) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = decimal_from_u64(n);
  return v;
}

Value bool_value(bool b) {
  Value v;
  v.kind = ValueKind::boolean;
  v.payload = b ? 1 : 0;
  return v;
}

// All left rows come first, then all right rows. Each output column is looked up through its
// side's map, so the sides may order their columns differently, and a column one side lacks gets
// default values.
bool append_rows(DiffState& s) {
  const TwoSourceSpec& spec = *s.spec;
  s.out_width = spec.compared_count;
  for (uint32_t which = 0; which < 2; ++which) {
    const Side& side = s.sides[which];
    const int16_t* map = which == 0 ? spec.left_compared_index : spec.right_compared_index;
    for (uint32_t r = 0; r < side.count; ++r) {
      Value* out = new_output_row(s);
      if (out == nullptr) return fail(s, ErrorCode::out_of_memory);
      const Value* in = side.rows + uint64_t{r} * side.width;
      for (uint32_t j = 0; j < s.out_width; ++j) out[j] = cell_of(in, map[j], side.width);
    }
  }
  return true;
}

// ---- Matching -------------------------------------------------------------

uint64_t key_hash(const uint8_t* bytes, uint32_t length) {
  // The length goes into the seed because the last 0 to 7 bytes are padded with zeros: without it,
  // a one-byte key and the same byte followed by a zero would hash alike.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes + i, length - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

bool key_table_init(KeyTable& t, uint64_t expected) {
  // Picks a power of two that holds the expected keys at no more than 70 percent full. For 100
  // keys, 128 is too small (896 < 1000), so it takes 256.
  uint64_t capacity = 64;
  while (capacity < 0x80000000ull && capacity * 7 < expected * 10) capacity *= 2;
  t.slots = static_cast<KeySlot*>(mem_alloc(capacity * sizeof(KeySlot)));
  if (t.slots == nullptr) return false;
  // Only the entry is set; a tag is read only after its slot is known to be taken.
  for (uint64_t i = 0; i < capacity; ++i) t.slots[i].entry = kNoRow;
  t.capacity = static_cast<uint32_t>(capacity);
  t.count = 0;
  return true;
}

void key_table_free(KeyTable& t) {
  mem_free(t.slots);
  // Resetting the table lets diff_close call this again after the merge without freeing the same
  // block twice.
  t = KeyTable{};
}

// The slot of the key, or the free slot where it would go.
KeySlot* key_table_probe(const KeyTable& t, const MatchEntry* entries, uint64_t hash, const uint8_t* bytes,
                         uint32_t length) {
  // The tag comes from the high half of the hash and the start position from the low half, so keys
  // that land on the same slot can still be told apart by tag.
  const auto tag = static_cast<uint32_t>(hash >> 32);
  uint32_t at = static_cast<uint32_t>(hash) & (t.capacity - 1);
  for (;;) {
    KeySlot& slot = t.slots[at];
    // A free slot proves the key absent, which holds because keys are never removed.
    if (slot.entry == kNoRow) return &slot;
    if (slot.tag == tag) {
      const MatchEntry& e = entries[slot.entry];
      if (e.key_length == length && std::memcmp(e.key, bytes, length) == 0) return &slot;
    }
    at = (at + 1) & (t.capacity - 1);
  }
}

bool key_table_grow(KeyTable& t, const MatchEntry* entries) {
  KeyTable grown;
  // Asking for twice the capacity as expected keys makes the new table four times as large, 64
  // becoming 256, up to the limit of 2^31 slots. On failure the old table stays as it was.
  if (t.capacity >= 0x80000000u || !key_table_init(grown, uint64_t{t.capacity} * 2)) return false;
  for (uint32_t i = 0; i < t.capacity; ++i) {
    const KeySlot& slot = t.slots[i];
    if (slot.entry == kNoRow) continue;
    const MatchEntry& e = entries[slot.entry];
    // The slot keeps only the high half of the hash, so the low half that gives the position is
    // computed again. Keys need no comparison here, since the entries are already distinct.
    uint32_t at = static_cast<uint32_t>(key_hash(e.key, e.key_length)) & (grown.capacity - 1);
    while (grown.slots[at].entry != kNoRow) at = (at + 1) & (grown.capacity - 1);
    grown.slots[at] = slot;
  }
  grown.count = t.count;
  mem_free(t.slots);
  t = grown;
  return true;
}

MatchEntry* new_entry(DiffState& s) {
  // Growing may move the entries, which is why key slots hold indexes and why a returned pointer
  // is good only until the next call.
  if (s.entry_count == s.entry_capacity) {
    const uint32_t capacity = s.entry_capacity == 0 ? kFirstRows : s.entry_capacity * 2;
    if (capacity < s.entry_capacity) return nullptr;
    void* grown = mem_realloc(s.entries, uint64_t{capacity} * sizeof(MatchEntry));
    if (grown == nullptr) return nullptr;
    s.entries = static_cast<MatchEntry*>(grown);
    s.entry_capacity = capacity;
  }
  MatchEntry* e = &s.entries[s.entry_count++];
  *e = MatchEntry{kNoRow, kNoRow, 0, 0, nullptr, 0};
  return e;
}

// Encodes the row's key; 0 for a row of its own (a none key value), 1 for a
// key, -1 on failure.
int row_key(DiffState& s, const Value* row, uint32_t width, uint32_t which, uint32_t* length) {
  const TwoSourceSpec& spec = *s.spec;
  uint32_t position = 0;
  const bool whole = whole_rows(spec);
  const uint32_t count = whole ? spec.compared_count : spec.key_count;
  const int16_t* map = whole ? (which == 0 ? spec.left_compared_index : spec.right_compared_index)
                             : (which == 0 ? spec.left_key_index : spec.right_key_index);
  for (uint32_t k = 0; k < count; ++k) {
    const Value v = cell_of(row, map[k], width);
    // A none in any key column leaves the row unmatched, so two left rows without a key give two
    // only-left results. When whole rows are matched, none is encoded like other values and such
    // rows can pair up.
    if (!whole && v.kind == ValueKind::none) return 0;
    const bool exact = !whole && spec.key_exact[k] != 0;
    // Each column's bytes are added behind those of the previous one, so both sides must go
    // through their key columns in the same order.
    if (!encode_diff_key(v, exact, s.key_buffer, &position, kDiffKeyBytes)) {
      fail_with(s, ErrorCode::invalid_argument, kKeyTooLongMessage);
      return -1;
    }
  }
  *length = position;
  return 1;
}

bool match_side(DiffState& s, uint32_t which) {
  const Side& side = s.sides[which];
  for (uint32_t r = 0; r < side.count; ++r) {
    uint32_t length = 0;
    const int keyed = row_key(s, side.rows + uint64_t{r} * side.width, side.width, which, &length);
    if (keyed < 0) return false;
    MatchEntry* e = nullptr;
    KeySlot* slot = nullptr;
    uint64_t hash = 0;
    if (keyed > 0) {
      hash = key_hash(s.key_buffer, length);
      slot = key_table_probe(s.keys, s.entries, hash, s.key_buffer, length);
      if (slot->entry != kNoRow) e = &s.entries[slot->entry];
    }
    if (e == nullptr) {
      // Taken before new_entry raises the count, so it is the index of the entry about to be made.
      const uint32_t index = s.entry_count;
      e = new_entry(s);
      if (e == nullptr) return fail(s, ErrorCode::out_of_memory);
      if (keyed > 0) {
        // key_buffer is overwritten by the next row, while the entry's key is compared and
        // rehashed later.
        char* bytes = arena_take(s.arena, length);
        if (bytes == nullptr) return fail(s, ErrorCode::out_of_memory);
        std::memcpy(bytes, s.key_buffer, length);
        e->key = reinterpret_cast<const uint8_t*>(bytes);
        e->key_length = length;
        *slot = KeySlot{static_cast<uint32_t>(hash >> 32), index};
        // Tested after the insertion: with 64 slots the 44th key still fits (440 <= 448) and the
        // 45th makes the table grow. The slot pointer is stale after that, but e stays valid
        // because growing the table does not move the entries.
        if (++s.keys.count * uint64_t{10} > uint64_t{s.keys.capacity} * 7 && !key_table_grow(s.keys, s.entries)) {
          return fail(s, ErrorCode::out_of_memory);
        }
      }
    }
    if (which == 0) {
      // Only the first row of a key is remembered; further ones just raise the count.
      if (e->left_count++ == 0) e->first_left = r;
    } else {
      if (e->right_count++ == 0) e->first_right = r;
    }
  }
  return true;
}

bool whole_row_output(DiffState& s, const MatchEntry& e, bool all) {
  const TwoSourceSpec& spec = *s.spec;
  // Rows that occur equally often on both sides count as the same. Otherwise one output row stands
  // for all copies: 3 on the left and 1 on the right give a single only-left row with the counts 3
  // and 1.
  if (e.left_count == e.right_count && !all) return true;
  Value* out = new_output_row(s);
  if (out == nullptr) return fail(s, ErrorCode::out_of_memory);
  const bool left = e.first_left != kNoRow;
  const uint32_t which = left ? 0 : 1;
  const Value* row = side_row(s, which, left ? e.first_left : e.first_right);
  const int16_t* map = left ? spec.left_compared_index : spec.right_compared_index;
  const uint32_t m = spec.compared_count;
  for (uint32_t j = 0; j < m; ++j) out[j] = cell_of(row, map[j], s.sides[which].width);
  const uint8_t label = e.left_count == e.right_count ? kSame : e.right_count < e.left_count ? kOnlyLeft : kOnlyRight;
  out[m] = text_value(kStatusLabels[label]);
  out[m + 1] = count_value(e.left_count);
  out[m + 2] = count_value(e.right_count);
  return true;
}

// named tells whether the precision was given under a name. Such a precision raises an error on
// values it does not suit, while one without a name is ignored there.
const Value* precision_of(const TwoSourceSpec& spec, uint32_t column, bool* named) {
  const int16_t slot = spec.precision_slot[column];
  *named = false;
  if (slot < 0 || slot >= 64 || slot >= spec.precision_count) return nullptr;
  const ExprNode* literal = spec.precision_values[slot];
  if (literal == nullptr) return nullptr;
  *named = spec.precision_names[slot].length > 0;
  return &literal->value;
}

bool keyed_output(DiffState& s, const MatchEntry& e, bool all) {
  const TwoSourceSpec& spec = *s.spec;
  const uint32_t k = spec.key_count;
  const uint32_t m = spec.compared_count;
  const Value* left = side_row(s, 0, e.first_left);
  const Value* right = side_row(s, 1, e.first_right);
  const uint32_t lw = s.sides[0].width;
  const uint32_t rw = s.sides[1].width;
  uint8_t label = kSame;
  bool differs[64] = {};
  // With several rows for a key there is no single pair to compare, so such a key is reported with
  // its counts, whether or not the rows agree, and its value cells stay at their defaults.
  if (e.left_count > 1 || e.right_count > 1) {
    label = kDuplicate;
  } else if (e.right_count == 0) {
    label = kOnlyLeft;
  } else if (e.left_count == 0) {
    label = kOnlyRight;
  } else {
    for (uint32_t j = 0; j < m && j < 64; ++j) {
      bool named = false;
      const Value* precision = precision_of(spec, j, &named);
      const char* column = spec.compared[j].name;  // NUL-padded, at most 127 bytes
      const Status st = diff_values_differ(cell_of(left, spec.left_compared_index[j], lw),
                                           cell_of(right, spec.right_compared_index[j], rw), precision, named,
                                           spec.compared_exact[j] != 0, column, &differs[j]);
      if (!st.ok()) return fail(s, st.code);
      if (differs[j]) label = kDiffers;
    }
    // Left out before an output row is taken, so unchanged keys cost no output memory.
    if (label == kSame && !all) return true;
  }
  Value* out = new_output_row(s);
  if (out == nullptr) return fail(s, ErrorCode::out_of_memory);
  for (uint32_t i = 0; i < k; ++i) {
    out[i] = left != nullptr ? cell_of(left, spec.left_key_index[i], lw) : cell_of(right, spec.right_key_index[i], rw);
  }
  // After the k key cells come the status, both counts and the changed list, then three cells per
  // compared column: left, right and whether they differ. With one key and two compared columns
  // the width is 11, and the second column's cells start at 1 + 4 + 3 = 8.
  out[k] = text_value(kStatusLabels[label]);
  out[k + 1] = count_value(e.left_count);
  out[k + 2] = count_value(e.right_count);
  if (label == kDuplicate) return true;
  if (label == kDiffers) {
    char list[kChangedListBytes + 1];
    uint32_t used = 0;
    for (uint32_t j = 0; j < m && j < 64; ++j) {
      if (!differs[j]) continue;
      const uint32_t length = spec.compared[j].length < kNameBytes ? spec.compared[j].length : kNameBytes - 1;
      // A name that does not fit is skipped whole, and a shorter one after it may still go in. The
      // 2 reserves room for the separator.
      if (used + length + 2 > kChangedListBytes) continue;
      if (used > 0) {
        list[used++] = ',';
        list[used++] = ' ';
      }
      std::memcpy(list + used, spec.compared[j].name, length);
      used += length;
    }
    Value cols;
    cols.kind = ValueKind::text;
    cols.payload = used;
    value_set_bytes(cols, list);
    // list is on the stack, so the text has to move to the arena before this function returns.
    if (!diff_arena_copy(s.arena, &cols)) return fail(s, ErrorCode::out_of_memory);
    out[k + 3] = cols;
  }
  for (uint32_t j = 0; j < m && j < 64; ++j) {
    Value* at = out + k + 4 + 3 * j;
    if (left != nullptr) at[0] = cell_of(left, spec.left_compared_index[j], lw);
    if (right != nullptr) at[1] = cell_of(right, spec.right_compared_index[j], rw);
    // The flag needs both rows; for a key found on one side only it keeps its default value.
    if (left != nullptr && right != nullptr) at[2] = bool_value(differs[j]);
  }
  return true;
}

bool merge_diff_sides(DiffState& s, RowContext& context) {
  // Both sides are read in full before the kinds are checked, because a column's class is taken
  // from its values.
  if (!read_diff_side(s, 0, context) || !read_diff_side(s, 1, context) || !check_diff_kinds(s)) return false;
  const TwoSourceSpec& spec = *s.spec;
  if (spec.append != 0) return append_rows(s);
  const bool whole = whole_rows(spec);
  s.out_width = whole ? spec.compared_count + 3u : 3u * spec.compared_count + spec.key_count + 4u;
  // Sized for the left rows alone; keys found only on the right make the table grow if needed.
  if (!key_table_init(s.keys, s.sides[0].count)) return fail(s, ErrorCode::out_of_memory);
  // The left side must go first: it sets the output order, and right rows then find its entries.
  if (!match_side(s, 0) || !match_side(s, 1)) return false;
  const bool all = (s.node->flags & kDiffAllFlag) != 0;
  for (uint32_t i = 0; i < s.entry_count; ++i) {
    const bool ok = whole ? whole_row_output(s, s.entries[i], all) : keyed_output(s, s.entries[i], all);
    if (!ok) return false;
  }
  // The match is done with: give its memory back before the rows are read.
  key_table_free(s.keys);
  mem_free(s.entries);
  // Cleared so that diff_close does not free the entries a second time. The arena has to stay,
  // since the output cells point into it.
  s.entries = nullptr;
  s.entry_count = s.entry_capacity = 0;
  return true;
}

bool diff_next(void* state, RowContext& context, uint64_t* row) {
  DiffState& s = *static_cast<DiffState*>(state);
  // After a failure merged is still 0, so this test is what keeps a further call from starting the
  // merge again.
  if (s.failed) return false;
  if (!s.merged) {
    if (!merge_diff_sides(s, context)) return false;
    s.merged = 1;
    s.block = PivotRowBlock{s.out, s.out_width, s.out_count};
  }
  // The context is pointed at the output block on every call, and its other row sources are
  // cleared, so that no earlier source stays set while a diff row is current.
  context.pivot_rows = &s.block;
  context.joined_rows = nullptr;
  context.group_block = nullptr;
  if (s.cursor >= s.out_count) return false;
  context.current_pivot_row = static_cast<int32_t>(s.cursor);
  *row = s.cursor++;
  return true;
}

// The state was built in place in a mem_alloc block, so its destructor is called by hand before
// the block is freed. Texts of rows already handed out end here with the arena.
void diff_close(void* state) {
  DiffState* s = static_cast<DiffState*>(state);
  for (Side& side : s->sides) mem_free(side.rows);
  mem_free(s->out);
  mem_free(s->entries);
  key_table_free(s->keys);
  arena_free(s->arena);
  s->~DiffState();
  mem_free(s);
}

// ---- Value comparison -----------------------------------------------------

bool is_moment_kind(ValueKind k) {
  return k == ValueKind::date || k == ValueKind::time || k == ValueKind::datetime || k == ValueKind::datetime_ms ||
         k == ValueKind::datetime_ns;
}

bool is_number_kind(ValueKind k) { return k == ValueKind::number || k == ValueKind::row_id; }

int64_t nanos_of_day(const Value& v) {
  // In a datetime's payload the low 32 bits are the day, followed by one byte each for hour,
  // minute and second. Fractions come from data, 16 bits of milliseconds or 32 of nanoseconds.
  // 01:02:03 gives 3723 seconds, or 3723000000000.
  const int64_t hour = static_cast<int64_t>(v.payload >> 32 & 0xFF);
  const int64_t minute = static_cast<int64_t>(v.payload >> 40 & 0xFF);
  const int64_t second = static_cast<int64_t>(v.payload >> 48 & 0xFF);
  int64_t nanos = (hour * 3600 + minute * 60 + second) * kNanosPerSecond;
  if (v.kind == ValueKind::datetime_ms) nanos += static_cast<int64_t>(v.data & 0xFFFF) * 1000000;
  if (v.kind == ValueKind::datetime_ns) nanos += static_cast<int64_t>(v.data & 0xFFFFFFFF);
  return nanos;
}

// A moment as nanoseconds: a date is midnight of its day, a time its
// nanosecond of the day. Days times a day's nanoseconds do not fit 64 bits
// for real dates, so the sum is taken in 128.
__int128 moment_nanos(const Value& v) {
  if (v.kind == ValueKind::time) {
    // A time value keeps its hour in the lowest byte, unlike a datetime, so nanos_of_day cannot
    // read it.
    const int64_t hour = static_cast<int64_t>(v.payload & 0xFF);
    const int64_t minute = static_cast<int64_t>(v.payload >> 8 & 0xFF);
    const int64_t second = static_cast<int64_t>(v.payload >> 16 & 0xFF);
    return static_cast<__int128>((hour * 3600 + minute * 60 + second) * kNanosPerSecond);
  }
  // The day is read as signed, so days before day zero give negative moments.
  const int32_t day = static_cast<int32_t>(static_cast<uint32_t>(v.payload));
  const __int128 midnight = static_cast<__int128>(day) * kNanosPerDay;
  return v.kind == ValueKind::date ? midnight : midnight + nanos_of_day(v);
}

Value as_number(const Value& v) {
  // A row id's payload is a plain integer and a number's is a decimal word, so it must be
  // converted before any decimal arithmetic.
  if (v.kind != ValueKind::row_id) return v;
  Value n;
  n.kind = ValueKind::number;
  n.payload = decimal_from_u64(v.payload);
  return n;
}

const char* kind_class(const Value& v) { return class_name(value_class(v)); }

Status precision_mismatch(const char* column, const Value& left, const Value& right) {
  record_thread_error(ErrorCode::type_mismatch, "diff: the precision of `%s` does not suit %s against %s", column,
                      kind_class(left), kind_class(right));
  return status_of(ErrorCode::type_mismatch);
}

Status above_zero() {
  record_thread_error(ErrorCode::invalid_argument, "%s", kAboveZeroMessage);
  return status_of(ErrorCode::invalid_argument);
}

bool precision_applies(const Value& precision, const Value& left, const Value& right) {
  auto suits = [&](const Value& v) {
    if (v.kind == ValueKind::none) return true;
    return precision.kind == ValueKind::interval ? is_moment_kind(v.kind) : is_number_kind(v.kind);
  };
  return suits(left) && suits(right);
}

}  // namespace

bool encode_diff_key(const Value& value, bool exact, uint8_t* buffer, uint32_t* position, uint32_t capacity) {
  switch (value.kind) {
    // Encoded as the number it stands for, so row id 5 on one side matches the number 5 on the
    // other.
    case ValueKind::row_id: return encode_group_key(as_number(value), buffer, position, capacity, exact);
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: {
      // One leading byte, 4 for the day and 8 for the nanoseconds. The three datetime kinds share
      // this form, so 10:00:00 matches 10:00:00.000 of the same day across kinds.
      if (uint64_t{*position} + 13 > capacity) return false;
      buffer[*position] = 253;
      store_u32_le(capacity, buffer, *position + 1, static_cast<uint32_t>(value.payload));
      store_u64_le(capacity, buffer, *position + 5, static_cast<uint64_t>(nanos_of_day(value)));
      *position += 13;
      return true;
    }
    default: return encode_group_key(value, buffer, position, capacity, exact);
  }
}

Status diff_values_differ(const Value& left, const Value& right, const Value* precision, bool named, bool exact,
                          const char* column, bool* differ) {
  *differ = false;
  // Two none values are equal and a none differs from anything else, whatever the precision.
  // Everything below can rely on both values being present.
  const bool left_none = left.kind == ValueKind::none;
  const bool right_none = right.kind == ValueKind::none;
  if (left_none || right_none) {
    *differ = left_none != right_none;
    return status_ok();
  }
  if (exact && left.kind == ValueKind::text && right.kind == ValueKind::text) {
    *differ = left.payload != right.payload ||
              (left.payload > 0 && std::memcmp(value_bytes(left), value_bytes(right), left.payload) != 0);
    return status_ok();
  }
  // A precision without a name that does not suit these values is dropped and they are compared as
  // usual. A named one is kept and fails in the checks below.
  if (precision != nullptr && !named && !precision_applies(*precision, left, right)) precision = nullptr;
  if (precision != nullptr && precision->kind == ValueKind::interval) {
    // A time has no day, so it has a distance only to another time; dates and datetimes can be
    // mixed.
    if (!is_moment_kind(left.kind) || !is_moment_kind(right.kind) ||
        (left.kind == ValueKind::time) != (right.kind == ValueKind::time)) {
      return precision_mismatch(column, left, right);
    }
    const auto step = static_cast<int64_t>(precision->payload);
    if (step <= 0) return above_zero();
    // A distance equal to the step already counts as a difference: with one second, 10:00:00 and
    // 10:00:00.999 are the same, while 10:00:01 differs.
    __int128 distance = moment_nanos(left) - moment_nanos(right);
    if (distance < 0) distance = -distance;
    *differ = distance >= step;
    return status_ok();
  }
  if (precision != nullptr) {
    if (!is_number_kind(left.kind) || !is_number_kind(right.kind)) return precision_mismatch(column, left, right);
    const Value step = as_number(*precision);
    if (step.kind != ValueKind::number || decimal64_is_nan(step.payload) || decimal64_sign(step.payload) != 0 ||
        decimal64_is_zero(step.payload)) {
      return above_zero();
    }
    const Decimal64 a = as_number(left).payload;
    const Decimal64 b = as_number(right).payload;
    // Equal infinities have no finite distance, yet do not differ.
    if (compare_numbers(a, 0, b)) return status_ok();
    // Clearing the top bit drops the sign and leaves the absolute distance. With the precision
    // 0.01, 1.00 against 1.005 is the same and 1.00 against 1.01 differs.
    const Decimal64 gap = decimal_sub(a, b) & ~(uint64_t{1} << 63);
    *differ = decimal64_is_nan(gap) || decimal64_compare(gap, step.payload) >= 0;
    return status_ok();
  }
  if (value_class(left) == value_class(right)) {
    // The same bytes are the same text, folded or not.
    if (left.kind == ValueKind::text && left.payload == right.payload &&
        (left.payload == 0 || std::memcmp(value_bytes(left), value_bytes(right), left.payload) == 0)) {
      return status_ok();
    }
    // Operator 0 asks for equality. An error or an answer that is not a boolean counts as a
    // difference and does not stop the diff.
    const EvalResult same = compare_typed_values(left, 0, right, exact);
    *differ = !same.status.ok() || same.value.kind != ValueKind::boolean || same.value.payload == 0;
    return status_ok();
  }
  // Kinds that do not compare simply differ; their refusal is no failure of
  // the diff and leaves no message behind.
  ThreadLastError& last = thread_last_error();
  const uint32_t saved_code = last.code;
  char saved_message[sizeof last.message];
  std::memcpy(saved_message, last.message, sizeof saved_message);
  const EvalResult same = compare_typed_values(left, 0, right, exact);
  last.code = saved_code;
  std::memcpy(last.message, saved_message, sizeof saved_message);
  *differ = !same.status.ok() || same.value.kind != ValueKind::boolean || same.value.payload == 0;
  return status_ok();
}

RowStream open_diff_stage(const ExprNode* diff, uint64_t budget, int32_t* error_slot) {
  // Nothing is read at this point. Failures here go into the slot and give an empty stream, so the
  // caller gets a stream in every case.
  if (diff == nullptr || diff->kind != NodeKind::two_source || diff->two_source == nullptr) {
    set_slot_error(error_slot, ErrorCode::internal_error);
    return empty_stream();
  }
  void* block = mem_alloc(sizeof(DiffState));
  if (block == nullptr) {
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  // Construction sets the pointers to null and the counts to zero, which diff_close relies on when
  // the stream is closed before its first row.
  DiffState* s = new (block) DiffState();
  s->node = diff;
  s->spec = diff->two_source;
  s->error_slot = error_slot;
  s->budget = budget;
  return RowStream{s, diff_next, diff_close};
}

}  // namespace zeq
