// Values as keys: a hash that agrees with an equality blind to representation
// (trailing zeros of a number, a row id against the number of the same value,
// the precision of a datetime, letter case of a text), the hash multimap
// ValueSet, the chunked IdList, the TextArena that keeps key texts alive after
// their page is gone, and the SortKeyBuffer of the sort stage.
//
// Shared by every stage that groups, deduplicates, joins or sorts rows. Each
// record belongs to the stage or result that made it and to its thread; every
// block is an accounted allocation. Nothing here removes from a set.
//
// Invariants:
//  1. values_equal(a, b) implies hash_value(a) == hash_value(b).
//  2. A ValueSet's load stays at or below 70 %: before every insert, capacity
//     x 7 < (used + 1) x 10 grows it first.
//  3. A ValueSet owns the bytes of its text keys; blob keys are borrowed and
//     must outlive the set.
//  4. A failed operation leaves its structure usable as before, except that a
//     set insert whose key copy fails has already appended its item.
//  5. compare_values_for_sort calls values of different kinds equal, which is
//     no strict weak order: sort only with sort_row_keys (a merge sort of our
//     own that only asks whether one row goes after another), never with the
//     standard library's sorts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "core/value.h"

namespace zeq {

struct ExprNode;

struct CanonicalNumber {
  int32_t exponent = 0;
  uint64_t coefficient = 0;  // trailing decimal zeros removed
  uint8_t sign = 0;          // 1 = negative
  uint8_t number_class = 0;  // 0 finite, 1 +infinity, 2 -infinity, 3 NaN
};

// A row id becomes a number of exponent 0 first; zero is all zeros.
CanonicalNumber canonical_number(const Value& value);

uint64_t hash_value(const Value& value);
bool values_equal(const Value& a, const Value& b);
// Continues an FNV-1a hash with the case-folded bytes of a text.
uint64_t hash_folded_text(const char* bytes, size_t length, uint64_t seed);

constexpr uint32_t kValueSetAbsent = 0xFFFFFFFFu;

struct ValueSetSlot {
  Value key;
  int32_t chain = -1;  // newest item of the key's chain
  uint8_t used = 0;
  // [0] 1 when a raw-text key of up to 16 bytes is held in key's payload and
  // data words instead of a copy; [1] its length.
  uint8_t reserved[3] = {};
};
static_assert(sizeof(ValueSetSlot) == 32);

struct ValueSetItem {
  uint64_t payload = 0;
  int32_t next = -1;  // next older item of the same key
  uint32_t reserved = 0;
};
static_assert(sizeof(ValueSetItem) == 16);

struct ValueSet {
  ValueSetSlot* slots = nullptr;
  uint32_t capacity = 0;
  uint32_t used = 0;
  ValueSetItem* items = nullptr;
  uint32_t item_count = 0;
  uint32_t item_capacity = 0;
  uint8_t raw_text = 0;  // 1: text keys hashed and compared by their bytes
};

bool value_set_init(ValueSet* set, uint32_t requested);
bool value_set_insert(ValueSet* set, const Value& key, uint64_t payload);
// The newest item of the key's chain, or kValueSetAbsent.
uint32_t value_set_find(const ValueSet* set, const Value& key);
void value_set_free(ValueSet* set);

constexpr uint32_t kIdListChunkShift = 20;
constexpr uint32_t kIdListChunkIds = 1u << kIdListChunkShift;

struct IdList {
  uint64_t** chunks = nullptr;
  uint32_t chunk_count = 0;
  uint32_t chunk_capacity = 0;
  uint32_t count = 0;
};

bool id_list_append(IdList* list, uint64_t id);
inline uint64_t id_list_at(const IdList& list, uint32_t n) {
  return list.chunks[n >> kIdListChunkShift][n & (kIdListChunkIds - 1)];
}
void id_list_free(IdList* list);

constexpr uint64_t kTextArenaBlockBytes = 131072;

struct TextArenaBlock {
  TextArenaBlock* previous;
  uint64_t used;
  // kTextArenaBlockBytes of text follow.
};
static_assert(sizeof(TextArenaBlock) == 16);

struct TextArena {
  TextArenaBlock* newest = nullptr;
};

// Copies a non-empty text with data into the arena and points the value at the
// copy; other values are left alone. 40002 when a new block is refused.
Status arena_copy_text(TextArena* arena, Value* value);
void text_arena_free(TextArena* arena);

struct SortKeySpec {
  const ExprNode* expression = nullptr;
  uint8_t descending = 0;
};

// -1, 0 or 1; none last; different kinds equal; texts case-folded unless
// exact, a text without data as the empty text. The one value order of sorts,
// aggregates and distinct counts.
int compare_values_for_sort(const Value& a, const Value& b, bool exact);

// Positive when the keys a belong after the keys b under the sort keys
// order (none last both ways), 0 when they tie.
int compare_sort_key_values(const Value* a, const Value* b, uint32_t count, const SortKeySpec* specs);

// The order-keeping 64-bit image of a first sort key's value under its spec
// (none last both ways): keys whose images differ compare as their images
// do, equal images need the full comparison. Only among values of one kind
// (different kinds compare equal); false for a kind without an image.
bool sort_key_prefix(const Value& v, const SortKeySpec& spec, uint64_t* out);

// Stable sort of order indexes (row numbers) by their keys (a merge sort;
// an in-place comb sort when its buffer is refused). When the first key
// holds one kind of value, rows carry a 64-bit order-keeping image of it and
// only equal images ask for the full comparison. exact_flags may be
// null (all folded); tie values may be null (row number decides).
void sort_row_keys(uint32_t* order, uint32_t row_count, const Value* keys, uint32_t keys_per_row,
                   uint32_t sort_key_count, const SortKeySpec* specs, const uint64_t* tie_values);

struct SortKeyBuffer {
  uint64_t* payloads = nullptr;
  Value* keys = nullptr;
  uint32_t* order = nullptr;
  uint32_t row_count = 0;
  uint32_t capacity = 0;
  uint32_t keys_per_row = 0;
  TextArena arena;
  uint64_t budget = 0;  // 0 = none
  uint64_t bytes_per_row = 0;
  // An external sort empties the buffer once a run of it is written out:
  // the budget still counts those rows, and the run's size counts the texts.
  uint64_t rows_before = 0;
  uint64_t text_bytes = 0;
};

// Null when refused. budget 0 = none.
SortKeyBuffer* sort_keys_create(uint32_t keys_per_row, uint64_t budget);
Status sort_keys_add_row(SortKeyBuffer* buffer, const Value* keys, uint32_t key_count, uint64_t payload);
void sort_keys_finish(SortKeyBuffer* buffer, uint32_t sort_key_count, const SortKeySpec* specs);
// The payload of the i-th row in sorted order; null past the end.
const uint64_t* sort_keys_row_at(const SortKeyBuffer* buffer, uint32_t i);
uint32_t sort_keys_count(const SortKeyBuffer* buffer);
// Empties the buffer for the next run, keeping its arrays and counting its
// rows against the budget.
void sort_keys_reset(SortKeyBuffer* buffer);
void sort_keys_free(SortKeyBuffer* buffer);

}  // namespace zeq
