/*
 * Passes a stream's rows through and holds back the repeats. open_distinct_stage takes over the
 * input and settles on one of two modes for the life of the stream: by row id in an
 * open-addressing IdSet, or by key bytes built from the key expressions and looked up in a
 * ValueSet. distinct_next pulls from the input until a row is new, remembers it and yields it, so
 * memory grows with the distinct rows and not with the input. Failures are written to the shared
 * error slot and end the stream.
 */
#include "query/distinct_stage.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"
#include "eval/value_keys.h"
#include "eval/value_sets.h"
#include "query/stage_rows.h"

namespace zeq {

namespace {

// The key expressions and the error slot are borrowed and must outlive the stream; the input is
// owned. keyed decides whether set or ids is in use, and the other one stays empty.
struct DistinctState {
  RowStream input;
  IdSet ids;
  uint64_t budget = 0;
  int32_t* error_slot = nullptr;
  const ExprNode* keys[kMaxDistinctKeys] = {};
  uint16_t key_count = 0;
  uint16_t table = 0;
  ValueSet set;
  uint8_t keyed = 0;
  uint8_t failed = 0;
  uint8_t bound = 0;
  RowBinder binder;
  DistinctKey key;
};

// Takes the upper half of the 64-bit product, so ids in sequence scatter. The mask needs a
// capacity that is a power of two: id 1 at capacity 64 gives 0x9E3779B9 & 63, slot 57.
uint32_t home_slot(uint64_t id, uint32_t capacity) {
  return static_cast<uint32_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

bool id_set_init(IdSet* set, uint32_t capacity) {
  *set = IdSet{};
  set->keys = static_cast<uint64_t*>(mem_alloc(uint64_t{capacity} * 8));
  set->used = static_cast<uint8_t*>(mem_alloc(capacity));
  if (set->keys == nullptr || set->used == nullptr) {
    mem_free(set->keys);
    mem_free(set->used);
    *set = IdSet{};
    return false;
  }
  // The ids themselves need no clearing: a slot's id is read only where used is set.
  std::memset(set->used, 0, capacity);
  set->capacity = capacity;
  return true;
}

void id_set_free(IdSet* set) {
  mem_free(set->keys);
  mem_free(set->used);
  *set = IdSet{};
}

void id_set_grow(IdSet* set) {
  IdSet grown;
  // At 0x80000000 slots the doubled capacity would wrap to 0. When growing fails the old set is
  // left whole, and distinct_by_id goes on with its free slots.
  if (set->capacity >= 0x80000000u || !id_set_init(&grown, set->capacity * 2)) return;
  for (uint32_t i = 0; i < set->capacity; ++i) {
    if (!set->used[i]) continue;
    // The old ids are known to differ, so rehashing looks for a free slot without comparing.
    uint32_t at = home_slot(set->keys[i], grown.capacity);
    while (grown.used[at]) at = (at + 1) & (grown.capacity - 1);
    grown.keys[at] = set->keys[i];
    grown.used[at] = 1;
  }
  grown.count = set->count;
  id_set_free(set);
  *set = grown;
}

bool ensure_room(DistinctKey* key, uint64_t n) {
  if (uint64_t{key->length} + n <= key->capacity) return true;
  // Doubles from 1024, so three keys' reserve of 3 * 1561 = 4683 bytes gets 8192. The sum is taken
  // in 64 bits, and a size that no longer fits the uint32 capacity is refused.
  uint64_t capacity = key->capacity == 0 ? 1024 : key->capacity;
  while (capacity < key->length + n) capacity *= 2;
  if (capacity > 0xFFFFFFFFull) return false;
  void* grown = mem_realloc(key->bytes, capacity);
  if (grown == nullptr) return false;
  key->bytes = static_cast<uint8_t*>(grown);
  key->capacity = static_cast<uint32_t>(capacity);
  return true;
}

bool distinct_by_id(DistinctState& s, RowContext& context, uint64_t* row) {
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    IdSet& set = s.ids;
    // Grows past a load of 70 percent: at 64 slots, 448 < count * 10 first holds with 45 ids kept.
    const bool grow = uint64_t{set.capacity} * 7 < uint64_t{set.count} * 10;
    const uint64_t next_capacity = set.capacity == 0 ? 128 : (grow ? uint64_t{set.capacity} * 2 : set.capacity);
    // A slot costs 9 bytes, 8 for the id and 1 for its used mark. Going from 64 to 128 slots
    // therefore needs a budget of at least 1152 bytes; a budget of 0 sets no bound.
    if (s.budget != 0 && 9 * next_capacity > s.budget) {
      set_slot_error(s.error_slot, ErrorCode::out_of_memory);
      return false;
    }
    if (grow) id_set_grow(&set);
    uint32_t at = home_slot(id, set.capacity);
    bool placed = false;
    bool repeat = false;
    // The probe count is bounded because a set that could not grow may be full, and an open-ended
    // search would then never meet a free slot.
    for (uint32_t probes = 0; probes < set.capacity; ++probes) {
      if (!set.used[at]) {
        set.used[at] = 1;
        set.keys[at] = id;
        ++set.count;
        placed = true;
        break;
      }
      if (set.keys[at] == id) {
        repeat = true;
        break;
      }
      at = (at + 1) & (set.capacity - 1);
    }
    if (repeat) continue;
    if (!placed) {
      set_slot_error(s.error_slot, ErrorCode::out_of_memory);
      return false;
    }
    *row = id;
    return true;
  }
  return false;
}

bool distinct_by_keys(DistinctState& s, RowContext& context, uint64_t* row) {
  // Bound on the first pull, since the context is not at hand when the stage is opened.
  if (!s.bound) {
    // A table the run does not read gives rows without values: keys of nones.
    row_binder_init(&s.binder, context, s.table);
    s.bound = 1;
  }
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    EvalRow eval_row;
    ErrorCode error = ErrorCode::none;
    BindOutcome b = BindOutcome::missing;
    if (s.binder.kind != RowSourceKind::table || s.binder.rowmap != nullptr) {
      b = bind_row(&s.binder, context, id, &eval_row, &error);
    }
    if (b == BindOutcome::failed) {
      set_slot_error(s.error_slot, error);
      return false;
    }
    // The buffer is reused from row to row; only the length goes back to 0, the room stays.
    s.key.length = 0;
    for (uint16_t k = 0; k < s.key_count; ++k) {
      Value v;
      if (b == BindOutcome::bound) {
        const EvalResult r = eval_expr_with_message(s.keys[k], &eval_row);
        if (!r.status.ok()) {
          set_slot_error(s.error_slot, r.status.code);
          return false;
        }
        v = r.value;
      }
      if (!append_distinct_key(&s.key, v, is_exact_call(s.keys[k]))) {
        set_slot_error(s.error_slot, ErrorCode::out_of_memory);
        return false;
      }
    }
    // The keys' encodings lie end to end and are looked up as one value, so two rows repeat only
    // when all their keys match.
    Value key;
    key.kind = ValueKind::text;
    key.payload = s.key.length;
    value_set_bytes(key, s.key.bytes);
    if (value_set_find(&s.set, key) != kValueSetAbsent) continue;
    if (!value_set_insert(&s.set, key, id)) {
      set_slot_error(s.error_slot, ErrorCode::out_of_memory);
      return false;
    }
    *row = id;
    return true;
  }
  return false;
}

bool distinct_next(void* state, RowContext& context, uint64_t* row) {
  DistinctState& s = *static_cast<DistinctState*>(state);
  if (s.failed) return false;
  const bool ok = s.keyed ? distinct_by_keys(s, context, row) : distinct_by_id(s, context, row);
  // A false return may be the plain end of the input or a failure; the slot tells them apart.
  // After a failure the input is not pulled again.
  if (!ok && s.error_slot != nullptr && *s.error_slot != 0) s.failed = 1;
  return ok;
}

void distinct_close(void* state) {
  DistinctState* s = static_cast<DistinctState*>(state);
  close_stream(s->input);
  id_set_free(&s->ids);
  value_set_free(&s->set);
  distinct_key_free(&s->key);
  s->~DistinctState();
  mem_free(s);
}

}  // namespace

bool append_distinct_key(DistinctKey* key, const Value& v, bool exact) {
  const bool has_bytes = v.kind == ValueKind::text || v.kind == ValueKind::blob;
  const uint64_t length = has_bytes && value_bytes(v) != nullptr ? v.payload : 0;
  // Most keys fit the room at hand; a folded text that grows past it gets
  // room for its longest fold.
  if (!ensure_room(key, 17 + length)) return false;
  if (encode_distinct_key(v, key->bytes, &key->length, key->capacity, exact)) return true;
  // The second try writes at key->length again, so it counts on the failed one having left that
  // length alone. A text of 1000 bytes gets 1017 bytes of room first, then 2032.
  return ensure_room(key, 32 + 2 * length) && encode_distinct_key(v, key->bytes, &key->length, key->capacity, exact);
}

void distinct_key_free(DistinctKey* key) {
  mem_free(key->bytes);
  *key = DistinctKey{};
}

RowStream open_distinct_stage(RowStream input, const ExprNode* const* keys, uint16_t key_count, uint16_t table,
                              uint64_t blocking_budget, int32_t* error_slot) {
  if (key_count > kMaxDistinctKeys) key_count = kMaxDistinctKeys;
  void* block = mem_alloc(sizeof(DistinctState));
  if (block == nullptr) {
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  DistinctState* s = new (block) DistinctState();
  s->budget = blocking_budget;
  s->error_slot = error_slot;
  s->table = table;
  bool ok = true;
  if (keys != nullptr && key_count > 0) {
    s->keyed = 1;
    s->key_count = key_count;
    for (uint16_t k = 0; k < key_count; ++k) s->keys[k] = keys[k];
    ok = value_set_init(&s->set, 64);
    s->set.raw_text = 1;
    // The key buffer is reserved once: every key's widest fixed form and
    // a folded text each; longer texts and blobs grow it as they come.
    ok = ok && ensure_room(&s->key, uint64_t{key_count} * (17 + kDistinctFoldBytes));
  } else {
    ok = id_set_init(&s->ids, 64);
  }
  if (!ok) {
    // The caller's input is not yet in the state, so distinct_close frees the state alone and the
    // input is closed once, on the next line.
    s->input = RowStream{};
    distinct_close(s);
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  s->input = input;
  return RowStream{s, distinct_next, distinct_close};
}

}  // namespace zeq
