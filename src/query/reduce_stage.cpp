#include "query/reduce_stage.h"

#include "query/group_stage_state.h"

#include <cstring>
#include <new>

#include "core/le_fields.h"
#include "core/memory.h"
#include "eval/aggregates.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "eval/value_sets.h"
#include "query/column_batch.h"
#include "query/column_groups.h"
#include "query/sort_key_images.h"
#include "query/stage_rows.h"
#include "table/unique_keys.h"

namespace zeq {

namespace {

struct ReduceState {
  RowStream input;
  const AggEntry* entries = nullptr;
  uint16_t entry_count = 0;
  AggregateSpec* specs = nullptr;
  uint16_t spec_count = 0;
  uint16_t source = 0;
  int32_t* error_slot = nullptr;
  uint8_t per_cell = 0;
  AggregateSlot* slots = nullptr;
  Value* results = nullptr;
  int32_t* errors = nullptr;
  GroupBlock block;
  uint8_t filled = 0;
  uint8_t failed = 0;
  uint8_t yielded = 0;
  uint8_t shortcut = 0;
  ScanBound best;
  uint8_t rows_unbound = 0;  // every row yielded is live and no aggregate reads it
};

bool fail(int32_t* error_slot, ErrorCode code) {
  set_slot_error(error_slot, code);
  return false;
}

// Whether two arguments read the same stored cell of the row: a column
// read has no side effect, so its one answer serves both.
bool same_cell_read(const ExprNode* a, const ExprNode* b) {
  return a != nullptr && b != nullptr && a->kind == NodeKind::column_index && b->kind == NodeKind::column_index &&
         a->table == b->table && a->column == b->column && a->flags == b->flags && a->qualifier_length == 0 &&
         b->qualifier_length == 0;
}

// Feeds one bound row to a group's aggregates; false when the stage fails.
bool feed_row(AggregateSlot* slots, const AggregateSpec* specs, uint16_t count, const EvalRow* row, bool missing,
              bool per_cell, int32_t* error_slot) {
  // The last argument evaluated and its answer (sum, avg and max of one
  // column read it once).
  const ExprNode* last_argument = nullptr;
  EvalResult last;
  for (uint16_t a = 0; a < count; ++a) {
    AggregateSlot& slot = slots[a];
    if (specs[a].argument == nullptr) {
      Value marker;
      marker.kind = ValueKind::boolean;
      marker.payload = 1;
      aggregate_add(&slot, marker, true);
      continue;
    }
    if (slot.recorded_error != 0) continue;
    if (missing) {
      aggregate_add(&slot, Value{}, false);
      continue;
    }
    if (!same_cell_read(specs[a].argument, last_argument)) {
      last = eval_expr_with_message(specs[a].argument, row);
      last_argument = specs[a].argument;
    }
    const EvalResult& r = last;
    if (!r.status.ok()) {
      if (!per_cell) return fail(error_slot, r.status.code);
      slot.recorded_error = static_cast<int32_t>(r.status.code);
      continue;
    }
    aggregate_add(&slot, r.value, false);
  }
  return true;
}

// The three checks after the results: memory, arithmetic, kinds.
bool check_results(const AggregateSlot* slots, uint64_t slot_count, bool program_ok, bool arithmetic,
                   int32_t* error_slot) {
  bool oom = false;
  bool kind = false;
  for (uint64_t i = 0; i < slot_count; ++i) {
    oom = oom || slots[i].out_of_memory != 0;
    kind = kind || slots[i].kind_error != 0;
  }
  if (oom) return fail(error_slot, ErrorCode::out_of_memory);
  if (arithmetic) return fail(error_slot, ErrorCode::arithmetic_error);
  if (!program_ok) return fail(error_slot, ErrorCode::type_mismatch);
  if (kind) {
    record_thread_error(ErrorCode::type_mismatch, "reduce: an aggregate met a value of a kind it does not take");
    return fail(error_slot, ErrorCode::type_mismatch);
  }
  return true;
}

// Counts what the input yields: every row live, none read.
bool count_unbound_rows(ReduceState& s, RowContext& context) {
  uint64_t id = 0;
  EvalRow row;
  while (stream_next(s.input, context, &id)) {
    if (!feed_row(s.slots, s.specs, s.spec_count, &row, false, s.per_cell != 0, s.error_slot)) return false;
  }
  return s.error_slot == nullptr || *s.error_slot == 0;
}

// Rows [from, to) of the batch fed to the slots an aggregate at a time.
void feed_slot_columns(ReduceState& s, const ColumnBatch& b, const uint8_t* argument_column, uint32_t from,
                       uint32_t to) {
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    AggregateSlot& slot = s.slots[a];
    if (s.specs[a].argument == nullptr) {
      Value marker;
      marker.kind = ValueKind::boolean;
      marker.payload = 1;
      for (uint32_t i = from; i < to; ++i) aggregate_add(&slot, marker, true);
      continue;
    }
    if (slot.recorded_error != 0) continue;
    const Value* values = b.values[argument_column[a]];
    const auto kind = static_cast<AggFunc>(s.specs[a].kind);
    const bool plain = s.specs[a].unique == 0 && !is_exact_call(s.specs[a].argument);
    if (plain && (kind == AggFunc::sum || kind == AggFunc::avg)) {
      add_column_to_sum_slot(slot, values, from, to);
    } else if (plain && (kind == AggFunc::min || kind == AggFunc::max)) {
      add_column_to_extreme_slot(slot, values, from, to);
    } else {
      for (uint32_t i = from; i < to; ++i) aggregate_add(&slot, values[i], false);
    }
  }
}

// The reduce fill over batches of plain columns. *taken is false when the
// stage is not one this path serves (the row path then runs from the start).
bool reduce_fill_columns(ReduceState& s, RowContext& context, const TableRecord& table, bool* taken) {
  *taken = false;
  if (context.column_path == 0 || s.shortcut != 0 || s.spec_count > kMaxFlatAggregates) return true;
  uint16_t columns[kColumnBatchColumns] = {};
  uint16_t column_count = 0;
  uint8_t argument_column[kMaxFlatAggregates] = {};
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    if (s.specs[a].argument == nullptr) continue;
    const int32_t c = plain_column_read(s.specs[a].argument, s.source, table);
    if (c < 0) return true;
    uint16_t k = 0;
    while (k < column_count && columns[k] != c) ++k;
    if (k == column_count) {
      if (column_count == kColumnBatchColumns) return true;
      columns[column_count++] = static_cast<uint16_t>(c);
    }
    argument_column[a] = static_cast<uint8_t>(k);
  }
  ColumnBatch* b = open_column_batch(context, s.source, columns, column_count);
  if (b == nullptr) return true;
  *taken = true;
  bool ok = true;
  while (ok && column_batch_fill(*b, s.input, context, s.error_slot)) {
    uint32_t from = 0;
    for (uint32_t i = 0; ok && i < b->count; ++i) {
      if (b->fallback[i] == 0) continue;
      // A row the batch could not read goes the row path, after the rows
      // before it.
      feed_slot_columns(s, *b, argument_column, from, i);
      from = i + 1;
      EvalRow row;
      bool skip = false;
      ok = column_batch_bind(*b, context, i, &row, &skip, s.error_slot);
      if (ok && !skip) ok = feed_row(s.slots, s.specs, s.spec_count, &row, false, s.per_cell != 0, s.error_slot);
    }
    if (ok) feed_slot_columns(s, *b, argument_column, from, b->count);
  }
  close_column_batch(b);
  return ok && (s.error_slot == nullptr || *s.error_slot == 0);
}

bool reduce_fill(ReduceState& s, RowContext& context) {
  RowBinder binder;
  bool taken = false;
  if (s.rows_unbound) {
    // A count over rows nobody reads binds none: before the column path,
    // which would decode pages for nothing.
    if (!count_unbound_rows(s, context)) return false;
    taken = true;
  } else if (row_binder_init(&binder, context, s.source) && binder.kind == RowSourceKind::table &&
             binder.record != nullptr) {
    if (!reduce_fill_columns(s, context, *binder.record, &taken)) return false;
  }
  if (!taken && row_binder_init(&binder, context, s.source)) {
    uint64_t id = 0;
    while (stream_next(s.input, context, &id)) {
      EvalRow row;
      ErrorCode error = ErrorCode::none;
      const BindOutcome b = bind_row(&binder, context, id, &row, &error);
      if (b == BindOutcome::failed) return fail(s.error_slot, error);
      if (b == BindOutcome::missing && binder.kind == RowSourceKind::table) continue;  // skipped, as past the map
      if (!feed_row(s.slots, s.specs, s.spec_count, &row, false, s.per_cell != 0, s.error_slot)) return false;
      if (s.shortcut && s.slots[0].seen) {
        s.best.value = s.slots[0].kind == static_cast<uint8_t>(AggFunc::max) ? s.slots[0].maximum : s.slots[0].minimum;
        s.best.active = 1;
      }
    }
    if (s.error_slot != nullptr && *s.error_slot != 0) return false;
  }
  if (s.per_cell) {
    s.errors = static_cast<int32_t*>(mem_alloc(uint64_t{s.entry_count} * sizeof(int32_t) + 4));
    if (s.errors == nullptr) return fail(s.error_slot, ErrorCode::out_of_memory);
    std::memset(s.errors, 0, uint64_t{s.entry_count} * sizeof(int32_t));
  }
  bool arithmetic = false;
  const bool ok = finish_group_results(s.entry_count, s.entries, s.slots, s.results, s.errors, &arithmetic);
  return check_results(s.slots, s.spec_count, ok, arithmetic, s.error_slot);
}

bool reduce_next(void* state, RowContext& context, uint64_t* row) {
  ReduceState& s = *static_cast<ReduceState*>(state);
  if (s.failed) return false;
  if (!s.filled) {
    if (!reduce_fill(s, context)) {
      s.failed = 1;
      return false;
    }
    s.filled = 1;
  }
  s.block = GroupBlock{nullptr, s.results, s.errors, 1, 0, s.entry_count};
  context.group_block = &s.block;
  context.joined_rows = nullptr;
  context.pivot_rows = nullptr;
  if (s.yielded) return false;
  s.yielded = 1;
  context.current_group = 0;
  *row = 0;
  return true;
}

void reduce_close(void* state) {
  ReduceState* s = static_cast<ReduceState*>(state);
  close_stream(s->input);
  free_aggregate_slots(s->slots, s->spec_count);
  mem_free(s->slots);
  mem_free(s->results);
  mem_free(s->errors);
  mem_free(s->specs);
  s->~ReduceState();
  mem_free(s);
}

void free_group_values(Value* values, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    if (values[i].owned && value_has_bytes(values[i].kind)) mem_free(const_cast<char*>(value_bytes(values[i])));
  }
}

// Flat words for `capacity` groups (a power of two); false when memory is
// refused, what was made staying for the next try.
bool grow_flat_chunks(GroupState& s, uint32_t capacity) {
  const uint32_t chunks = capacity <= kFlatChunkGroups ? 1 : capacity >> kFlatChunkShift;
  if (chunks > s.flat_chunk_room) {
    void* grown = mem_realloc(s.flat_chunks, uint64_t{chunks} * sizeof(uint64_t*));
    if (grown == nullptr) return false;
    s.flat_chunks = static_cast<uint64_t**>(grown);
    for (uint32_t c = s.flat_chunk_room; c < chunks; ++c) s.flat_chunks[c] = nullptr;
    s.flat_chunk_room = chunks;
  }
  const uint64_t chunk_bytes = uint64_t{kFlatChunkGroups} * s.flat_words * sizeof(uint64_t) + 16;
  if (capacity <= kFlatChunkGroups) {
    void* words = mem_realloc(s.flat_chunks[0], uint64_t{capacity} * s.flat_words * sizeof(uint64_t) + 16);
    if (words == nullptr) return false;
    s.flat_chunks[0] = static_cast<uint64_t*>(words);
  }
  // The chunks a growth adds are one block, large enough past a few for
  // huge pages; a refused growth leaves none of them.
  uint32_t first = 1;
  while (first < chunks && s.flat_chunks[first] != nullptr) ++first;
  if (first < chunks) {
    if (s.flat_block_count == kMaxFlatBlocks) return false;
    auto* block = static_cast<uint8_t*>(filled_block(uint64_t{chunks - first} * chunk_bytes));
    if (block == nullptr) return false;
    s.flat_blocks[s.flat_block_count++] = block;
    for (uint32_t c = first; c < chunks; ++c) {
      s.flat_chunks[c] = reinterpret_cast<uint64_t*>(block + uint64_t{c - first} * chunk_bytes);
    }
  }
  s.flat_chunk_count = chunks;
  return true;
}

void free_flat_chunks(GroupState& s) {
  if (s.flat_chunk_room > 0) mem_free(s.flat_chunks[0]);
  for (uint32_t b = 0; b < s.flat_block_count; ++b) mem_free(s.flat_blocks[b]);
  s.flat_block_count = 0;
  mem_free(s.flat_chunks);
  s.flat_chunks = nullptr;
  s.flat_chunk_count = s.flat_chunk_room = 0;
}

bool grow_groups(GroupState& s) {
  const uint32_t capacity = s.capacity == 0 ? 16 : s.capacity * 2;
  if (capacity < s.capacity) return false;
  if (s.flat) {
    if (!grow_flat_chunks(s, capacity)) return false;
  } else {
    void* slots = grown_block(s.slots, uint64_t{capacity} * s.spec_count * sizeof(AggregateSlot) + 16);
    if (slots == nullptr) return false;
    s.slots = static_cast<AggregateSlot*>(slots);
  }
  void* keys = grown_block(s.key_values, uint64_t{capacity} * s.key_count * sizeof(Value) + 16);
  if (keys == nullptr) return false;
  s.key_values = static_cast<Value*>(keys);
  s.capacity = capacity;
  return true;
}

// Leaves flat mode: every group's accumulators become the slots they stand
// for, and the stage goes on with slots.
bool leave_flat_mode(GroupState& s) {
  settle_all_column_sums(s);
  auto* slots = static_cast<AggregateSlot*>(
      mem_alloc(uint64_t{s.capacity} * s.spec_count * sizeof(AggregateSlot) + 16));
  if (slots == nullptr) return fail(s.error_slot, ErrorCode::out_of_memory);
  for (uint32_t g = 0; g < s.group_count; ++g) {
    const uint64_t* words = flat_group_words(s, g);
    for (uint16_t a = 0; a < s.spec_count; ++a) {
      AggregateSlot* slot = new (&slots[uint64_t{g} * s.spec_count + a]) AggregateSlot();
      flat_aggregate_to_slot(s.specs[a], words + s.flat_offsets[a], slot);
    }
  }
  s.slots = slots;
  free_flat_chunks(s);
  s.flat = 0;
  return true;
}

// Feeds the row to the group's flat accumulators; false when the stage
// fails. A cell that fails to read under per-cell errors takes the stage
// back to slots, where the failure is kept, before anything of the row is
// added.
bool feed_flat_row(GroupState& s, uint32_t group, const EvalRow* row) {
  Value values[kMaxFlatArguments];
  for (uint8_t k = 0; k < s.flat_argument_count; ++k) {
    const EvalResult r = eval_expr_with_message(s.flat_arguments[k], row);
    if (!r.status.ok()) {
      if (!s.per_cell) return fail(s.error_slot, r.status.code);
      if (!leave_flat_mode(s)) return false;
      return feed_row(s.slots + uint64_t{group} * s.spec_count, s.specs, s.spec_count, row, false, true, s.error_slot);
    }
    values[k] = r.value;
  }
  uint64_t* words = flat_group_words(s, group);
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    if (s.flat_shared[a] != 0) continue;
    const uint8_t k = s.flat_argument_of[a];
    const bool marker = k == kNoFlatArgument;
    if (!flat_aggregate_add(s.specs[a].kind, words + s.flat_offsets[a], marker ? Value{} : values[k], marker)) {
      record_thread_error(ErrorCode::type_mismatch, "reduce: an aggregate met a value of a kind it does not take");
      return fail(s.error_slot, ErrorCode::type_mismatch);
    }
  }
  return true;
}

}  // namespace

void choose_flat_groups(GroupState& s, const TableRecord* table) {
  s.flat = 0;
  s.flat_argument_count = 0;
  if (table == nullptr || s.spec_count == 0 || s.spec_count > kMaxFlatAggregates) return;
  uint32_t words = 0;
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    const AggregateSpec& spec = s.specs[a];
    const ExprNode* arg = spec.argument;
    uint8_t type = 0;
    s.flat_argument_of[a] = kNoFlatArgument;
    if (arg != nullptr) {
      // Only a plain read of the source table's own cell.
      if (arg->kind != NodeKind::column_index || arg->table != static_cast<int16_t>(s.source) ||
          arg->qualifier_length != 0 || arg->flags != 0 || arg->column >= table->column_count) {
        return;
      }
      type = table->columns[arg->column].type;
      uint8_t k = 0;
      while (k < s.flat_argument_count && !same_cell_read(arg, s.flat_arguments[k])) ++k;
      if (k == s.flat_argument_count) {
        if (k == kMaxFlatArguments) return;
        s.flat_arguments[s.flat_argument_count++] = arg;
      }
      s.flat_argument_of[a] = k;
    }
    const uint32_t n = flat_aggregate_words(spec, type);
    if (n == 0) return;
    s.flat_offsets[a] = static_cast<uint16_t>(words);
    words += n;
  }
  s.flat_words = words;
  s.flat = 1;
}

bool add_row_to_group(GroupState& s, const EvalRow* row, const RangeIsland* range) {
  if (!eval_group_keys(s, row, range)) return false;
  uint32_t group = 0;
  if (!group_of_keys(s, range, &group)) return false;
  return feed_group_row(s, group, row);
}

bool eval_group_keys(GroupState& s, const EvalRow* row, const RangeIsland* range) {
  for (uint16_t k = 0; k < s.key_count; ++k) {
    Value v;
    if (range != nullptr && k + 2 >= s.key_count) {
      v = k + 2 == s.key_count ? range->start : range->end;
    } else {
      const EvalResult r = eval_expr_with_message(s.keys[k], row);
      if (!r.status.ok()) return fail(s.error_slot, r.status.code);
      v = r.value;
    }
    s.key_scratch[k] = v;
  }
  return true;
}

namespace {

// The stage's key of the keys in key_scratch (and the range's island), in
// key_buffer; false when it does not fit (the stage fails).
bool scratch_key(GroupState& s, const RangeIsland* range, Value* key) {
  uint32_t position = 0;
  bool fits = true;
  for (uint16_t k = 0; k < s.key_count && fits; ++k) {
    fits = encode_group_key(s.key_scratch[k], s.key_buffer, &position, kGroupKeyBytes, is_exact_call(s.keys[k]));
  }
  if (range != nullptr && fits) {
    if (position + 4 > kGroupKeyBytes) {
      fits = false;
    } else {
      store_u32_le(kGroupKeyBytes, s.key_buffer, position, range->index);
      position += 4;
    }
  }
  if (!fits) {
    record_thread_error(ErrorCode::buffer_too_small, "%s", kGroupKeyMessage);
    return fail(s.error_slot, ErrorCode::buffer_too_small);
  }
  key->kind = ValueKind::text;
  key->payload = position;
  value_set_bytes(*key, s.key_buffer);
  return true;
}

// A new group of the keys in key_scratch, its accumulators empty; the key
// set is the caller's to fill.
bool make_group(GroupState& s, uint32_t* group_out) {
  if (s.group_count == s.capacity && !grow_groups(s)) return fail(s.error_slot, ErrorCode::out_of_memory);
  const uint32_t group = s.group_count;
  if (s.flat) {
    uint64_t* words = flat_group_words(s, group);
    for (uint16_t a = 0; a < s.spec_count; ++a) flat_aggregate_init(s.specs[a].kind, words + s.flat_offsets[a]);
    init_column_sums(s, words);
  } else {
    AggregateSlot* slots = s.slots + uint64_t{group} * s.spec_count;
    for (uint16_t a = 0; a < s.spec_count; ++a) init_aggregate_slot(&slots[a], s.specs[a]);
  }
  Value* keys = s.key_values + uint64_t{group} * s.key_count;
  bool copied = true;
  for (uint16_t k = 0; k < s.key_count; ++k) {
    Value v = s.key_scratch[k];
    v.owned = 0;
    if (value_has_bytes(v.kind) && v.payload > 0 && value_bytes(v) != nullptr) {
      void* bytes = mem_alloc(v.payload);
      if (bytes == nullptr) {
        copied = false;
        v.payload = 0;
        value_set_bytes(v, nullptr);
      } else {
        std::memcpy(bytes, value_bytes(v), v.payload);
        value_set_bytes(v, bytes);
        v.owned = 1;
      }
    }
    keys[k] = v;
  }
  ++s.group_count;
  *group_out = group;
  return copied || fail(s.error_slot, ErrorCode::out_of_memory);
}

}  // namespace

bool group_of_keys(GroupState& s, const RangeIsland* range, uint32_t* group_out) {
  Value key;
  if (!scratch_key(s, range, &key)) return false;
  const uint32_t found = value_set_find(&s.set, key);
  uint32_t group = 0;
  if (found != kValueSetAbsent) {
    // Each key goes in once, when its group is made: its item's place is
    // the group's number, and the item need not be read.
    group = found;
  } else {
    if (!make_group(s, &group)) return false;
    if (!value_set_insert(&s.set, key, group)) return fail(s.error_slot, ErrorCode::out_of_memory);
  }
  *group_out = group;
  return true;
}

bool feed_group_row(GroupState& s, uint32_t group, const EvalRow* row) {
  const bool missing = false;
  if (s.flat) {
    __builtin_prefetch(flat_group_words(s, group), 1);
    return feed_flat_row(s, group, row);
  }
  // The group's slots are far apart from the last row's: start fetching
  // them while the arguments are evaluated.
  const char* line = reinterpret_cast<const char*>(s.slots + uint64_t{group} * s.spec_count);
  for (uint64_t at = 0; at < uint64_t{s.spec_count} * sizeof(AggregateSlot); at += 64) __builtin_prefetch(line + at, 1);
  return feed_row(s.slots + uint64_t{group} * s.spec_count, s.specs, s.spec_count, row, missing, s.per_cell != 0,
                  s.error_slot);
}

namespace {

// The keys' exact values (kind, payload, bytes) mapped to the group whose
// first-seen keys they are: equal values encode alike, so a hit is that
// group without encoding or folding. Other spellings of a group's key (a
// text in another letter case, 1.50 for 1.5) miss and take the encoding. A
// single key without bytes, or a single text of at most 16 bytes, is held in
// its entry, so a hit reads one line.
struct MemoEntry {
  uint64_t hash = 0;     // 0: a free place
  uint64_t payload = 0;  // a short text's first 8 bytes
  uint64_t data = 0;     // and the rest, zero-padded
  uint32_t group = 0;
  uint8_t kind = 0;
  uint8_t inline_key = 0;  // 1 a value without bytes, 2 a short text
  uint8_t length = 0;
  uint8_t reserved = 0;
};

constexpr uint64_t kShortText = 16;

uint64_t load_le(const char* p, uint32_t n) {
  uint64_t w = 0;
  for (uint32_t b = 0; b < n; ++b) w |= uint64_t{static_cast<uint8_t>(p[b])} << (8 * b);
  return w;
}

// The bytes of a text of at most 16 bytes as two words, zero-padded.
void short_text_words(const char* p, uint64_t n, uint64_t* w0, uint64_t* w1) {
  if (n >= 8) {
    std::memcpy(w0, p, 8);
    uint64_t tail = 0;
    if (n > 8) {
      std::memcpy(&tail, p + n - 8, 8);
      tail >>= 8 * (16 - n);
    }
    *w1 = tail;
    return;
  }
  *w1 = 0;
  if (n >= 4) {
    // Two overlapping four-byte reads; the overlap carries equal bytes.
    uint32_t low = 0, high = 0;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    *w0 = uint64_t{low} | (uint64_t{high} << (8 * (n - 4)));
    return;
  }
  *w0 = load_le(p, static_cast<uint32_t>(n));
}
static_assert(sizeof(MemoEntry) == 32);

struct KeyMemo {
  MemoEntry* entries = nullptr;
  uint32_t capacity = 0;  // a power of two, or 0
  uint32_t used = 0;
};

uint64_t mix_word(uint64_t h, uint64_t w) {
  h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xFF51AFD7ED558CCDull;
}

uint64_t finish_hash(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h | (1ull << 63);
}

// The hash of a single key of at most 16 bytes, its words given.
uint64_t short_key_hash(uint64_t tag, uint64_t w0, uint64_t w1) {
  // One wide product of the two words, folded: a short chain, so that the
  // hashes of a batch's rows overlap in the pipeline.
  const unsigned __int128 p = static_cast<unsigned __int128>(w0 ^ tag ^ 0xA0761D6478BD642Full) *
                              (w1 ^ 0xE7037ED1A0B428DBull);
  return (static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64)) | (1ull << 63);
}

uint64_t exact_hash(const Value* const* keys, uint32_t i, uint16_t count) {
  if (count == 1) {
    // One key: its words mixed once, without a chain through every word.
    const Value& v = keys[0][i];
    const uint64_t tag = (uint64_t{static_cast<uint8_t>(v.kind)} << 48) ^ (v.payload << 56);
    if (!value_has_bytes(v.kind)) return finish_hash(v.payload ^ (v.data * 0x9E3779B97F4A7C15ull) ^ tag);
    if (v.payload <= kShortText) {
      uint64_t w0 = 0, w1 = 0;
      if (v.payload > 0) short_text_words(value_bytes(v), v.payload, &w0, &w1);
      return short_key_hash(tag, w0, w1);
    }
  }
  uint64_t h = 0x84222325CBF29CE4ull;
  for (uint16_t k = 0; k < count; ++k) {
    const Value& v = keys[k][i];
    h = mix_word(h, static_cast<uint64_t>(v.kind));
    h = mix_word(h, v.payload);
    if (!value_has_bytes(v.kind)) {
      h = mix_word(h, v.data);
      continue;
    }
    const char* bytes = value_bytes(v);
    if (v.payload <= kShortText) {
      uint64_t w0 = 0, w1 = 0;
      if (v.payload > 0) short_text_words(bytes, v.payload, &w0, &w1);
      h = mix_word(mix_word(h, w0), w1);
      continue;
    }
    uint64_t at = 0;
    for (; at + 8 <= v.payload; at += 8) {
      uint64_t w = 0;
      std::memcpy(&w, bytes + at, 8);
      h = mix_word(h, w);
    }
    uint64_t tail = 0;
    if (at < v.payload) std::memcpy(&tail, bytes + at, v.payload - at);
    h = mix_word(h, tail);
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h | (1ull << 63);
}

bool same_exact(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.payload != b.payload) return false;
  if (!value_has_bytes(a.kind)) return a.data == b.data;
  return a.payload == 0 || std::memcmp(value_bytes(a), value_bytes(b), a.payload) == 0;
}

bool memo_matches(const GroupState& s, uint32_t group, const Value* const* keys, uint32_t i) {
  const Value* stored = s.key_values + uint64_t{group} * s.key_count;
  for (uint16_t k = 0; k < s.key_count; ++k) {
    if (!same_exact(stored[k], keys[k][i])) return false;
  }
  return true;
}

bool entry_matches(const MemoEntry& e, const GroupState& s, const Value* const* keys, uint32_t i) {
  if (e.inline_key == 0) return memo_matches(s, e.group, keys, i);
  const Value& v = keys[0][i];
  if (e.kind != static_cast<uint8_t>(v.kind)) return false;
  if (e.inline_key == 1) return e.payload == v.payload && e.data == v.data;
  if (e.length != v.payload) return false;
  uint64_t w0 = 0, w1 = 0;
  if (v.payload > 0) short_text_words(value_bytes(v), v.payload, &w0, &w1);
  return e.payload == w0 && e.data == w1;
}

uint32_t memo_find(const KeyMemo& m, const GroupState& s, uint64_t hash, const Value* const* keys, uint32_t i) {
  if (m.capacity == 0) return kValueSetAbsent;
  for (uint32_t at = static_cast<uint32_t>(hash) & (m.capacity - 1);; at = (at + 1) & (m.capacity - 1)) {
    const MemoEntry& e = m.entries[at];
    if (e.hash == 0) return kValueSetAbsent;
    if (e.hash == hash && entry_matches(e, s, keys, i)) return e.group;
  }
}

// memo_find for a single text key of at most 16 bytes, its words given:
// only an entry holding the same text inline can be its group.
uint32_t memo_find_short(const KeyMemo& m, uint64_t hash, uint64_t length, uint64_t w0, uint64_t w1) {
  if (m.capacity == 0) return kValueSetAbsent;
  for (uint32_t at = static_cast<uint32_t>(hash) & (m.capacity - 1);; at = (at + 1) & (m.capacity - 1)) {
    const MemoEntry& e = m.entries[at];
    if (e.hash == 0) return kValueSetAbsent;
    if (e.hash == hash && e.inline_key == 2 && e.kind == static_cast<uint8_t>(ValueKind::text) && e.length == length &&
        e.payload == w0 && e.data == w1) {
      return e.group;
    }
  }
}

void memo_place(KeyMemo& m, const MemoEntry& entry) {
  uint32_t at = static_cast<uint32_t>(entry.hash) & (m.capacity - 1);
  while (m.entries[at].hash != 0) at = (at + 1) & (m.capacity - 1);
  m.entries[at] = entry;
  ++m.used;
}

// False when memory is refused; the memo then only misses.
bool memo_insert(KeyMemo& m, const GroupState& s, uint64_t hash, uint32_t group, const Value& first_key) {
  if ((uint64_t{m.used} + 1) * 2 > m.capacity) {
    const uint32_t capacity = m.capacity == 0 ? 256 : m.capacity * 2;
    if (capacity < m.capacity) return false;
    auto* entries = static_cast<MemoEntry*>(mem_alloc(uint64_t{capacity} * sizeof(MemoEntry)));
    if (entries == nullptr) return false;
    for (uint32_t at = 0; at < capacity; ++at) new (&entries[at]) MemoEntry();
    KeyMemo grown{entries, capacity, 0};
    for (uint32_t at = 0; at < m.capacity; ++at) {
      if (m.entries[at].hash != 0) memo_place(grown, m.entries[at]);
    }
    mem_free(m.entries);
    m = grown;
  }
  MemoEntry e;
  e.hash = hash;
  e.group = group;
  if (s.key_count == 1 && !value_has_bytes(first_key.kind)) {
    e.inline_key = 1;
    e.kind = static_cast<uint8_t>(first_key.kind);
    e.payload = first_key.payload;
    e.data = first_key.data;
  } else if (s.key_count == 1 && first_key.kind == ValueKind::text && first_key.payload <= kShortText) {
    e.inline_key = 2;
    e.kind = static_cast<uint8_t>(first_key.kind);
    e.length = static_cast<uint8_t>(first_key.payload);
    if (first_key.payload > 0) short_text_words(value_bytes(first_key), first_key.payload, &e.payload, &e.data);
  }
  memo_place(m, e);
  return true;
}

void memo_free(KeyMemo& m) {
  mem_free(m.entries);
  m = KeyMemo{};
}

// The groups of a single key whose values are small whole numbers (numbers
// of exponent 0, or row ids), held at the value itself: such a key finds its
// group in one load of a table that grows with the groups, where a hash and
// a probe of the memo would each miss the cache. Other values of the key,
// other spellings included, take the memo.
//
// While the table holds every group whose key is a number or a row id, a
// value it serves and lacks is a new group (distinct places are distinct
// numbers), made without asking the key set; such groups go into the set
// only when a key the table cannot answer needs it (sync_key_set). A group
// refused a place while the table was small waits for it to grow.
struct DenseWait {
  uint64_t at = 0;
  uint32_t group = 0;
};
struct DenseKeys {
  uint32_t* groups = nullptr;  // group + 1; 0 for none yet
  uint64_t capacity = 0;
  ValueKind kind = ValueKind::none;  // the one kind served: the first key's, when whole
  uint32_t numeric_groups = 0;       // groups of a number or row-id key
  uint32_t held_groups = 0;          // groups the table holds
  uint32_t synced = 0;               // the groups below it are in the key set
  DenseWait* waiting = nullptr;
  uint32_t waiting_count = 0;
  uint32_t waiting_capacity = 0;
};

constexpr uint64_t kDenseLimit = uint64_t{1} << 22;
constexpr uint64_t kDenseBiasedZero = uint64_t{kDecimal64Bias};  // sign 0, small form, exponent 0

// The place of the value in the table (which may yet be too small); false
// when the table does not serve it.
bool dense_place(const DenseKeys& d, const Value& v, uint64_t* at) {
  if (d.kind == ValueKind::none || v.kind != d.kind) return false;
  if (v.kind == ValueKind::number) {
    if ((v.payload >> 53) != kDenseBiasedZero) return false;
    *at = v.payload & ((uint64_t{1} << 53) - 1);
  } else {
    *at = v.payload;
  }
  return *at < kDenseLimit;
}

void dense_hold(DenseKeys& d, uint64_t at, uint32_t group) {
  if (d.groups[at] != 0) return;
  d.groups[at] = group + 1;
  ++d.held_groups;
}

// Makes room for place `at` while the table stays within a few words per
// group; false when it may not grow (the memo then serves the value).
bool dense_reserve(DenseKeys& d, uint64_t at, uint32_t group_count) {
  if (at < d.capacity) return true;
  if (at >= 8 * (uint64_t{group_count} + 4096)) return false;
  uint64_t capacity = d.capacity == 0 ? 4096 : d.capacity;
  while (capacity <= at) capacity *= 2;
  void* grown = mem_realloc(d.groups, capacity * sizeof(uint32_t));
  if (grown == nullptr) return false;
  d.groups = static_cast<uint32_t*>(grown);
  std::memset(d.groups + d.capacity, 0, (capacity - d.capacity) * sizeof(uint32_t));
  d.capacity = capacity;
  uint32_t kept = 0;
  for (uint32_t w = 0; w < d.waiting_count; ++w) {
    if (d.waiting[w].at < capacity) {
      dense_hold(d, d.waiting[w].at, d.waiting[w].group);
    } else {
      d.waiting[kept++] = d.waiting[w];
    }
  }
  d.waiting_count = kept;
  return true;
}

// Remembers a group refused a place; when memory is refused it is simply
// never held (and the table stops making groups on its own).
void dense_wait(DenseKeys& d, uint64_t at, uint32_t group) {
  if (d.waiting_count == d.waiting_capacity) {
    const uint32_t capacity = d.waiting_capacity == 0 ? 256 : d.waiting_capacity * 2;
    void* grown = mem_realloc(d.waiting, uint64_t{capacity} * sizeof(DenseWait));
    if (grown == nullptr) return;
    d.waiting = static_cast<DenseWait*>(grown);
    d.waiting_capacity = capacity;
  }
  d.waiting[d.waiting_count++] = DenseWait{at, group};
}

void dense_free(DenseKeys& d) {
  mem_free(d.groups);
  mem_free(d.waiting);
  d = DenseKeys{};
}

// Puts the keys of the groups the table made on its own (every group from
// d.synced on: a group the set makes is made after a sync) into the key
// set, through key_scratch; false when the stage fails.
bool sync_key_set(GroupState& s, DenseKeys& d) {
  for (uint32_t g = d.synced; g < s.group_count; ++g) {
    for (uint16_t k = 0; k < s.key_count; ++k) s.key_scratch[k] = s.key_values[uint64_t{g} * s.key_count + k];
    Value key;
    if (!scratch_key(s, nullptr, &key)) return false;
    if (!value_set_insert(&s.set, key, g)) return fail(s.error_slot, ErrorCode::out_of_memory);
  }
  d.synced = s.group_count;
  return true;
}

bool numeric_key(const GroupState& s, const Value& v) {
  return s.key_count == 1 && (v.kind == ValueKind::number || v.kind == ValueKind::row_id);
}

// The batch columns a stage reads: each distinct plain column once.
struct BatchColumns {
  uint16_t columns[kColumnBatchColumns] = {};
  uint16_t count = 0;
  // Where a column is among them; false when there is no room.
  bool place(uint16_t column, uint8_t* at) {
    uint16_t k = 0;
    while (k < count && columns[k] != column) ++k;
    if (k == count) {
      if (count == kColumnBatchColumns) return false;
      columns[count++] = column;
    }
    *at = static_cast<uint8_t>(k);
    return true;
  }
};

constexpr uint32_t kFetchAhead = 8;
// A row whose short text key is yet to be looked up in the memo.
constexpr uint32_t kShortPending = kValueSetAbsent - 1;
// Memo entries within the first cache levels (32 bytes each).
constexpr uint32_t kMemoProbedAtOnce = 2048;

// The group fill over batches of plain columns: keys looked up through the
// memo, aggregates fed a column at a time. *taken is false when the stage
// is not one this path serves (the row path then runs from the start).
bool group_fill_columns(GroupState& s, RowContext& context, const TableRecord& table, bool* taken) {
  *taken = false;
  if (context.column_path == 0 || !s.flat || s.key_count == 0) return true;
  BatchColumns columns;
  uint8_t key_column[kMaxGroupKeys] = {};
  uint8_t argument_column[kMaxFlatArguments] = {};
  for (uint16_t k = 0; k < s.key_count; ++k) {
    const int32_t c = plain_column_read(s.keys[k], s.source, table);
    if (c < 0 || !columns.place(static_cast<uint16_t>(c), &key_column[k])) return true;
  }
  for (uint8_t k = 0; k < s.flat_argument_count; ++k) {
    const int32_t c = plain_column_read(s.flat_arguments[k], s.source, table);
    if (c < 0 || !columns.place(static_cast<uint16_t>(c), &argument_column[k])) return true;
  }
  ColumnBatch* b = open_column_batch(context, s.source, columns.columns, columns.count);
  if (b == nullptr) return true;
  *taken = true;
  plan_column_sums(s);
  auto* groups = static_cast<uint32_t*>(mem_alloc(kColumnBatchRows * sizeof(uint32_t)));
  auto* hashes = static_cast<uint64_t*>(mem_alloc(kColumnBatchRows * sizeof(uint64_t)));
  // The words of a row's short text key (short_text_words), two a row.
  auto* shorts = static_cast<uint64_t*>(mem_alloc(2 * kColumnBatchRows * sizeof(uint64_t)));
  KeyMemo memo;
  DenseKeys dense;
  bool ok = groups != nullptr && hashes != nullptr && shorts != nullptr;
  if (!ok) fail(s.error_slot, ErrorCode::out_of_memory);
  const Value* keys[kMaxGroupKeys] = {};
  for (uint16_t k = 0; k < s.key_count; ++k) keys[k] = b->values[key_column[k]];
  while (ok && column_batch_fill(*b, s.input, context, s.error_slot)) {
    // The rows of groups made before the batch find them here; the rest
    // (new groups, other spellings, rows the batch could not read) go in
    // order below, where groups are made. A group found is the one the
    // loop below would find: the dense table and the memo only ever gain
    // entries. A memo the cache holds is asked at once; a larger one after
    // every row's hash, each asked for ahead of its probe.
    const bool probe_now = memo.capacity != 0 && memo.capacity <= kMemoProbedAtOnce;
    for (uint32_t i = 0; i < b->count; ++i) {
      groups[i] = kValueSetAbsent;
      hashes[i] = 0;
      if (b->fallback[i] != 0) continue;
      if (s.key_count != 1) {
        hashes[i] = exact_hash(keys, i, s.key_count);
        continue;
      }
      const Value& v = keys[0][i];
      uint64_t at = 0;
      if (i + kFetchAhead < b->count && dense_place(dense, keys[0][i + kFetchAhead], &at) && at < dense.capacity) {
        __builtin_prefetch(&dense.groups[at]);
      }
      if (dense_place(dense, v, &at) && at < dense.capacity && dense.groups[at] != 0) {
        groups[i] = dense.groups[at] - 1;
        continue;
      }
      if (v.kind != ValueKind::text || v.payload > kShortText) {
        hashes[i] = exact_hash(keys, i, 1);
        continue;
      }
      uint64_t w0 = 0, w1 = 0;
      if (v.payload > 0) short_text_words(value_bytes(v), v.payload, &w0, &w1);
      hashes[i] = short_key_hash((uint64_t{static_cast<uint8_t>(v.kind)} << 48) ^ (v.payload << 56), w0, w1);
      if (probe_now) {
        groups[i] = memo_find_short(memo, hashes[i], v.payload, w0, w1);
        continue;
      }
      shorts[2 * uint64_t{i}] = w0;
      shorts[2 * uint64_t{i} + 1] = w1;
      groups[i] = kShortPending;
    }
    for (uint32_t i = 0; memo.capacity != 0 && !probe_now && i < b->count; ++i) {
      if (i + kFetchAhead < b->count && groups[i + kFetchAhead] == kShortPending) {
        __builtin_prefetch(&memo.entries[static_cast<uint32_t>(hashes[i + kFetchAhead]) & (memo.capacity - 1)]);
      }
      if (groups[i] != kShortPending) continue;
      const uint64_t* w = shorts + 2 * uint64_t{i};
      groups[i] = memo_find_short(memo, hashes[i], keys[0][i].payload, w[0], w[1]);
    }
    uint32_t from = 0;
    for (uint32_t i = 0; ok && i < b->count; ++i) {
      if (b->fallback[i] == 0 && s.flat) {
        if (groups[i] != kValueSetAbsent && groups[i] != kShortPending) continue;
        uint64_t at = 0;
        bool placed = s.key_count == 1 && dense_place(dense, keys[0][i], &at);
        if (placed && at < dense.capacity && dense.groups[at] != 0) {
          groups[i] = dense.groups[at] - 1;
          continue;
        }
        const uint64_t hash = hashes[i] != 0 ? hashes[i] : exact_hash(keys, i, s.key_count);
        uint32_t group = memo_find(memo, s, hash, keys, i);
        if (group == kValueSetAbsent) {
          for (uint16_t k = 0; k < s.key_count; ++k) s.key_scratch[k] = keys[k][i];
          const ValueKind key_kind = keys[0][i].kind;
          if (s.key_count == 1 && dense.kind == ValueKind::none &&
              (key_kind == ValueKind::number || key_kind == ValueKind::row_id)) {
            dense.kind = key_kind;
            placed = dense_place(dense, keys[0][i], &at);
          }
          if (placed && dense.numeric_groups == dense.held_groups && dense_reserve(dense, at, s.group_count + 1)) {
            ok = make_group(s, &group);
            if (ok) {
              ++dense.numeric_groups;
              dense_hold(dense, at, group);
            }
            groups[i] = group;
            continue;
          }
          ok = sync_key_set(s, dense);
          for (uint16_t k = 0; k < s.key_count; ++k) s.key_scratch[k] = keys[k][i];
          const uint32_t made_before = s.group_count;
          if (ok) ok = group_of_keys(s, nullptr, &group);
          dense.synced = s.group_count;
          const bool made = ok && s.group_count > made_before;
          if (made && numeric_key(s, keys[0][i])) ++dense.numeric_groups;
          if (ok && placed && dense_reserve(dense, at, s.group_count)) {
            dense_hold(dense, at, group);
          } else {
            if (made && placed) dense_wait(dense, at, group);
            // Only a group's own first-seen spelling goes in the memo.
            if (ok && memo_matches(s, group, keys, i)) memo_insert(memo, s, hash, group, keys[0][i]);
          }
        }
        groups[i] = group;
        continue;
      }
      // A row the batch could not read, or flat mode left: what came before
      // it is fed first, then the row goes the row path.
      if (s.flat) ok = feed_batch_groups(s, *b, argument_column, groups, from, i);
      from = i + 1;
      EvalRow row;
      bool skip = false;
      if (ok) ok = column_batch_bind(*b, context, i, &row, &skip, s.error_slot);
      if (!ok || skip) continue;
      // The group's sums go back to its words, where the row path adds.
      uint32_t group = 0;
      ok = sync_key_set(s, dense) && eval_group_keys(s, &row, nullptr);
      const uint32_t made_before = s.group_count;
      ok = ok && group_of_keys(s, nullptr, &group);
      dense.synced = s.group_count;
      if (ok && s.group_count > made_before && numeric_key(s, s.key_scratch[0])) ++dense.numeric_groups;
      if (ok) settle_column_sums(s, group);
      if (ok) ok = feed_group_row(s, group, &row);
    }
    if (ok && s.flat) ok = feed_batch_groups(s, *b, argument_column, groups, from, b->count);
  }
  memo_free(memo);
  dense_free(dense);
  mem_free(shorts);
  mem_free(hashes);
  mem_free(groups);
  close_column_batch(b);
  if (!ok) return false;
  return s.error_slot == nullptr || *s.error_slot == 0;
}

}  // namespace

static bool group_fill(GroupState& s, RowContext& context) {
  if (!value_set_init(&s.set, 64)) return fail(s.error_slot, ErrorCode::out_of_memory);
  s.set.raw_text = 1;
  if (s.ranges) return fill_group_ranges(s, context);
  RowBinder binder;
  if (row_binder_init(&binder, context, s.source)) {
    choose_flat_groups(s, binder.kind == RowSourceKind::table ? binder.record : nullptr);
    bool taken = false;
    if (binder.kind == RowSourceKind::table && binder.record != nullptr) {
      if (!group_fill_columns(s, context, *binder.record, &taken)) return false;
      if (taken) return finish_group_stage(s);
    }
    uint64_t id = 0;
    while (stream_next(s.input, context, &id)) {
      EvalRow row;
      ErrorCode error = ErrorCode::none;
      const BindOutcome b = bind_row(&binder, context, id, &row, &error);
      if (b == BindOutcome::failed) return fail(s.error_slot, error);
      if (b == BindOutcome::missing) continue;
      if (!add_row_to_group(s, &row, nullptr)) return false;
    }
    if (s.error_slot != nullptr && *s.error_slot != 0) return false;
  }
  return finish_group_stage(s);
}

bool finish_group_stage(GroupState& s) {
  if (s.per_cell) {
    s.errors = static_cast<int32_t*>(mem_alloc(uint64_t{s.group_count} * s.entry_count * sizeof(int32_t) + 4));
    if (s.errors == nullptr) return fail(s.error_slot, ErrorCode::out_of_memory);
  }
  // Made once the groups are known, so never moved while they are found.
  s.results = static_cast<Value*>(filled_block(uint64_t{s.group_count} * s.entry_count * sizeof(Value) + 16));
  if (s.results == nullptr) return fail(s.error_slot, ErrorCode::out_of_memory);
  bool program_ok = true;
  bool arithmetic = false;
  uint64_t settled[kMaxFlatWords];
  FlatCountCache counts;
  for (uint32_t g = 0; g < s.group_count; ++g) {
    Value* results = s.results + uint64_t{g} * s.entry_count;
    int32_t* errors = s.errors != nullptr ? s.errors + uint64_t{g} * s.entry_count : nullptr;
    bool arith = false;
    bool ok = true;
    if (s.flat) {
      // The live sums settle into a copy: the group's own words are not
      // read again.
      std::memcpy(settled, flat_group_words(s, g), s.flat_words * sizeof(uint64_t));
      settle_column_sums_in(s, settled);
      ok = finish_flat_group_results(s.entry_count, s.entries, s.specs, s.flat_offsets, settled, &counts, results,
                                     errors, &arith);
    } else {
      ok = finish_group_results(s.entry_count, s.entries, s.slots + uint64_t{g} * s.spec_count, results, errors,
                                &arith);
    }
    program_ok = program_ok && ok;
    arithmetic = arithmetic || arith;
  }
  // Flat accumulators neither run out of memory nor take a wrong kind.
  return check_results(s.slots, s.flat ? 0 : uint64_t{s.group_count} * s.spec_count, program_ok, arithmetic,
                       s.error_slot);
}

namespace {

bool group_next(void* state, RowContext& context, uint64_t* row) {
  GroupState& s = *static_cast<GroupState*>(state);
  if (s.failed) return false;
  if (!s.filled) {
    if (!group_fill(s, context)) {
      s.failed = 1;
      return false;
    }
    s.filled = 1;
  }
  s.block = GroupBlock{s.key_values, s.results, s.errors, s.group_count, s.key_count, s.entry_count};
  context.group_block = &s.block;
  context.joined_rows = nullptr;
  context.pivot_rows = nullptr;
  if (s.cursor >= s.group_count) return false;
  context.current_group = static_cast<int32_t>(s.cursor);
  *row = s.cursor++;
  return true;
}

void group_close(void* state) {
  GroupState* s = static_cast<GroupState*>(state);
  close_stream(s->input);
  if (s->slots != nullptr) free_aggregate_slots(s->slots, s->group_count * uint32_t{s->spec_count});
  if (s->key_values != nullptr) free_group_values(s->key_values, uint64_t{s->group_count} * s->key_count);
  mem_free(s->slots);
  free_flat_chunks(*s);
  mem_free(s->key_values);
  mem_free(s->results);
  mem_free(s->errors);
  mem_free(s->specs);
  value_set_free(&s->set);
  s->~GroupState();
  mem_free(s);
}

RowStream refuse(RowStream& input, int32_t* error_slot) {
  close_stream(input);
  set_slot_error(error_slot, ErrorCode::out_of_memory);
  return empty_stream();
}

}  // namespace

RowStream open_reduce_stage(RowStream input, uint16_t entry_count, const AggEntry* entries, uint16_t source_table,
                            int32_t* error_slot, bool per_cell_errors) {
  void* block = mem_alloc(sizeof(ReduceState));
  if (block == nullptr) return refuse(input, error_slot);
  ReduceState* s = new (block) ReduceState();
  s->entries = entries;
  s->entry_count = entry_count;
  s->source = source_table;
  s->error_slot = error_slot;
  s->per_cell = per_cell_errors ? 1 : 0;
  bool ok = expand_aggregates(entry_count, entries, &s->specs, &s->spec_count);
  if (ok) {
    s->slots = static_cast<AggregateSlot*>(mem_alloc(uint64_t{s->spec_count} * sizeof(AggregateSlot) + 16));
    s->results = static_cast<Value*>(mem_alloc(uint64_t{entry_count} * sizeof(Value) + 16));
    ok = s->slots != nullptr && s->results != nullptr;
  }
  if (!ok) {
    reduce_close(s);
    return refuse(input, error_slot);
  }
  for (uint16_t a = 0; a < s->spec_count; ++a) {
    new (&s->slots[a]) AggregateSlot();
    init_aggregate_slot(&s->slots[a], s->specs[a]);
  }
  for (uint16_t e = 0; e < entry_count; ++e) s->results[e] = Value{};
  s->input = input;
  return RowStream{s, reduce_next, reduce_close};
}

RowStream open_group_stage(RowStream input, uint16_t key_count, ExprNode* const* keys, uint16_t entry_count,
                           const AggEntry* entries, uint16_t source_table, int32_t* error_slot, bool per_cell_errors,
                           bool ranges, const ExprNode* gap) {
  if (key_count > kMaxGroupKeys) {
    close_stream(input);
    record_thread_error(ErrorCode::internal_error,
                        "the planner met a group of more than 32 keys: a check before it let it pass");
    set_slot_error(error_slot, ErrorCode::internal_error);
    return empty_stream();
  }
  void* block = mem_alloc(sizeof(GroupState));
  if (block == nullptr) return refuse(input, error_slot);
  GroupState* s = new (block) GroupState();
  s->key_count = key_count;
  s->keys = keys;
  s->entries = entries;
  s->entry_count = entry_count;
  s->source = source_table;
  s->error_slot = error_slot;
  s->per_cell = per_cell_errors ? 1 : 0;
  s->ranges = ranges && key_count >= 2 ? 1 : 0;
  s->gap = gap;
  if (!expand_aggregates(entry_count, entries, &s->specs, &s->spec_count)) {
    group_close(s);
    return refuse(input, error_slot);
  }
  s->input = input;
  return RowStream{s, group_next, group_close};
}

SingleAggregateColumn reduce_single_aggregate_column(const RowStream& stage) {
  SingleAggregateColumn out;
  if (stage.next != reduce_next) return out;
  ReduceState& s = *static_cast<ReduceState*>(stage.state);
  if (row_source_of(s.source) != RowSourceKind::table || s.spec_count != 1) return out;
  const AggregateSpec& spec = s.specs[0];
  const bool is_min = spec.kind == static_cast<uint8_t>(AggFunc::min);
  const bool is_max = spec.kind == static_cast<uint8_t>(AggFunc::max);
  if ((!is_min && !is_max) || spec.argument == nullptr || spec.argument->kind != NodeKind::column_index) return out;
  if (spec.argument->table > 0 && static_cast<uint16_t>(spec.argument->table) != s.source) return out;
  s.shortcut = 1;
  out.column = spec.argument;
  out.is_max = is_max;
  out.best = &s.best;
  return out;
}

bool reduce_counts_rows_only(const RowStream& stage) {
  if (stage.next != reduce_next) return false;
  const ReduceState& s = *static_cast<const ReduceState*>(stage.state);
  for (uint16_t a = 0; a < s.spec_count; ++a) {
    if (s.specs[a].argument != nullptr) return false;
  }
  return row_source_of(s.source) == RowSourceKind::table;
}

void reduce_count_without_binding(const RowStream& stage) {
  if (reduce_counts_rows_only(stage)) static_cast<ReduceState*>(stage.state)->rows_unbound = 1;
}

RowStream* reduce_stage_input(const RowStream& stage) {
  return stage.next == reduce_next ? &static_cast<ReduceState*>(stage.state)->input : nullptr;
}

const GroupBlock* reduce_stage_results(const RowStream& stage) {
  if (stage.next != reduce_next) return nullptr;
  const ReduceState& s = *static_cast<const ReduceState*>(stage.state);
  return s.filled != 0 && s.failed == 0 ? &s.block : nullptr;
}

}  // namespace zeq
