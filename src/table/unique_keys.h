// Normalised cell equality, unique keys and the in-memory key sets that
// uniqueness checks are built from.
//
// Two cells of one column hold the same value when they agree after
// normalisation: texts case-folded unless the column is `exact`, numbers by
// value (1.5 = 1.50, every zero alike, NaNs alike), every other type byte for
// byte over its cell width. make_unique_key turns a cell into a byte string
// that is equal for two cells exactly when cells_equal holds for them; a
// UniqueKeySet holds such keys in an open-addressing table hashed with
// 64-bit FNV-1a.
//
// Invariants:
//  1. cells_equal and make_unique_key allocate nothing and never read past
//     the widths they are given: a text whose length prefix does not fit the
//     given width is compared and keyed by its bytes within the width only
//     (cells_equal: unequal to everything; make_unique_key: the raw width).
//  2. A set never loses a key and never wraps: its key storage stays below
//     2^32 bytes, after every insert count <= 0.7 x capacity, and every
//     occupied slot's offset and length lie within `used`.
//  3. A refused allocation leaves a set as it was.
//
// Threads: no locks; a set belongs to the one caller that built it. Cells and
// buffers passed in must not change during a call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"

namespace zeq {

// A borrowed key: into the cell it was built from or into the caller's buffer.
struct UniqueKey {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

// Room the caller's key buffer must have: a u16 length and 1544 folded bytes.
inline constexpr uint32_t kUniqueKeyBufferBytes = 1546;
inline constexpr uint32_t kFoldedKeyCapacity = 1544;
inline constexpr uint32_t kNumberKeyBytes = 14;

enum class DecimalClass : uint8_t { finite = 0, plus_infinity = 1, minus_infinity = 2, nan = 3 };

// A number's parts with trailing zeros removed; all zero for a zero and for
// the specials (which keep only their class).
struct DecimalParts {
  int32_t exponent = 0;
  uint64_t coefficient = 0;
  uint8_t negative = 0;
  uint8_t klass = 0;  // DecimalClass
};

DecimalParts decimal64_unpack(Decimal64 value);

// The width cells_equal and make_unique_key give a fixed-width code; 0 for a
// link and for texts and numbers (which are handled apart). A code above 17
// stops the process.
uint32_t unique_fixed_width(uint8_t code);

// Whether two cells of one column hold the same value. width_b is the width
// of B as read (a number cell must be 8 bytes wide, a fixed-width cell its
// code's width); texts are bounded by the width too.
bool cells_equal(uint8_t code, bool exact, const uint8_t* a, const uint8_t* b, uint32_t width_b);
// The same for two cells with a width each (the bounded form callers with
// two read cells use).
bool cells_equal_bounded(uint8_t code, bool exact, const uint8_t* a, uint32_t width_a, const uint8_t* b,
                         uint32_t width_b);
// Equal when the bytes agree, else when their folded forms do.
bool text_equal_folded(const char* a, size_t a_length, const char* b, size_t b_length);

// Case folding into a buffer: the folded length, or -1 when it does not fit.
int32_t fold_text(const uint8_t* text, uint32_t length, uint8_t* buffer, uint32_t capacity);

// The key of a cell; `given_length` is the cell's width as read (or anything
// not below the type's width for a pending value). key_buffer holds at least
// kUniqueKeyBufferBytes.
UniqueKey make_unique_key(uint8_t code, bool exact, const uint8_t* cell, uint32_t given_length, uint8_t* key_buffer);

inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
uint64_t fnv1a64(const uint8_t* bytes, uint64_t length);

inline constexpr uint32_t kUniqueSetEmpty = 0xFFFFFFFFu;
inline constexpr uint32_t kUniqueSetMinCapacity = 16;
inline constexpr uint32_t kUniqueSetFirstStorage = 4096;

struct UniqueKeySet {
  uint64_t* hashes = nullptr;
  uint32_t* offsets = nullptr;
  uint32_t* lengths = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint8_t* storage = nullptr;
  uint32_t used = 0;
  uint32_t storage_capacity = 0;
};

// False when memory is refused (the set is then zeroed).
bool unique_set_init(UniqueKeySet* set, uint32_t wanted);
// 1 new, 0 already there, -1 refused (memory, or key storage past 2^32 - 1).
int unique_set_insert(UniqueKeySet* set, UniqueKey key);
bool unique_set_contains(const UniqueKeySet* set, UniqueKey key);
// The same with the key's fnv1a64 hash already at hand.
bool unique_set_contains_hashed(const UniqueKeySet* set, UniqueKey key, uint64_t hash);
bool unique_set_grow(UniqueKeySet* set);
// Makes room for `keys` more keys of `bytes` bytes in all, so that inserting
// them cannot be refused; false when refused (the set keeps its keys).
bool unique_set_reserve(UniqueKeySet* set, uint32_t keys, uint64_t bytes);
void unique_set_free(UniqueKeySet* set);

// The keys of one stored page image, kept so that a later check of the
// same image can rule a key out without reading the page: a split-block
// filter (three bits in one 64-bit word per key, twelve bits a key) in
// front of the sorted upper halves of the keys' hashes. A key the page
// holds always passes; one it does not passes with odds near count / 2^32.
struct PageKeyFilter {
  uint64_t* words = nullptr;  // accounted; the tags follow the words in the same block
  uint32_t* tags = nullptr;
  uint32_t word_count = 0;  // a power of two
  uint32_t count = 0;
};

// Builds the filter of `count` key hashes (reordered in place); false when
// memory is refused (the filter is then empty).
bool page_key_filter_build(PageKeyFilter* filter, uint64_t* hashes, uint32_t count);
bool page_key_filter_may_hold(const PageKeyFilter& filter, uint64_t hash);
// The filter's accounted bytes.
uint64_t page_key_filter_bytes(const PageKeyFilter& filter);
void page_key_filter_free(PageKeyFilter* filter);

// Accounted arrays of n elements, not cleared; mem_free them. Null when refused.
uint64_t* alloc_u64_array(uint64_t n);
uint16_t* alloc_u16_array(int64_t n);

}  // namespace zeq
