// Key maps and the matching of source rows to existing rows under the
// key-conflict policies: by id through the table's id column, or by the
// value of a key column through a hash map built from the table before the
// first source row and extended with every row inserted.
//
// Invariants:
//  1. Slots hold the full 64-bit hash (0 marks an empty slot), so a probe
//     compares hash and length before it touches key bytes.
//  2. The map grows before it is three quarters full.
//  3. The first value put for a key stays; a later put of the same key
//     gives its bytes back.
//  4. All memory is accounted; keymap_free leaves an empty map.
//
// Threads: one import's.
#pragma once

#include <cstdint>

#include "core/decimal64.h"
#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

enum class ConflictPolicy : int32_t {
  insert = 0,
  insert_unchecked = 1,
  update_id = 2,
  skip_id = 3,
  update_key = 4,
  skip_key = 5,
};

struct KeySlot {
  uint64_t hash = 0;
  uint64_t value = 0;
  uint32_t key_offset = 0;
  uint32_t key_length = 0;
};
static_assert(sizeof(KeySlot) == 24);

struct KeyMap {
  uint64_t slot_count = 0;  // a power of two
  KeySlot* slots = nullptr;
  uint32_t entry_count = 0;
  uint64_t arena_capacity = 0;
  uint8_t* arena = nullptr;
  uint32_t arena_used = 0;
};

inline constexpr uint32_t kImportNumberKeyBytes = 14;
inline constexpr uint32_t kTextKeyBytes = 1544;
inline constexpr uint64_t kKeyMapMaxSlots = 1ull << 30;

// 40002 when the slots are refused (the map left empty).
Status keymap_init(KeyMap& map, uint64_t expected);
Status keymap_put(KeyMap& map, const uint8_t* key, uint32_t length, uint64_t value);
// Whether the key is in the map, and its value.
bool keymap_find(const KeyMap& map, const uint8_t* key, uint32_t length, uint64_t* value);
bool keymap_grow(KeyMap& map);
void keymap_free(KeyMap& map);

// The 14 key bytes of a number: equal values (1.5 and 1.50, 0 and -0) give
// equal keys; false for NaN and infinities.
bool number_key_bytes(Decimal64 value, uint8_t out[kImportNumberKeyBytes]);
// The key bytes of a text (folded) or a date; 0 bytes for no key.
uint32_t text_key_bytes(const char* text, uint32_t length, uint8_t out[kTextKeyBytes]);
void date_key_bytes(int32_t day, uint8_t out[4]);

// The key column of an import and the map of its values.
struct KeyMatch {
  KeyMap map;
  int32_t key_column = -1;
  uint8_t key_type = 0;
};

// Fills the map from every row of the table: 10001 no name, 11301, 11302,
// 11401 a key column that is neither number, text nor date, 40002, or a
// row's read failure.
Status keymap_build(DatabaseHandle& handle, const char* table, const char* key_column, KeyMatch& match);
// Adds an inserted row's key so that a later source row matches it; an
// empty key is never added.
Status keymap_add_row(KeyMatch& match, const uint8_t* key, uint32_t length, uint64_t row);

enum class MatchDecision : uint8_t { insert = 0, update = 1, skip = 2 };
struct RowMatch {
  MatchDecision decision = MatchDecision::insert;
  int64_t row = -1;
};
// The match by id for policies 2 and 3: without an id, or when no row holds
// it, insert; a look-up failure other than not found is returned.
Outcome<RowMatch> match_row_by_id(DatabaseHandle& handle, const char* table, int32_t policy, bool key_present,
                                  uint64_t id);

}  // namespace zeq
