/*
 * Keeps list indices in an open-addressed hash table with linear probing and looks names up in it
 * without regard to ASCII case. Neither names nor hashes are stored, so both a collision and a
 * growth read the names back through name_at; a stored index must therefore keep answering the
 * same name. Adding may grow the table, while the membership test leaves it as it is.
 */
#include "lang/parse/name_set.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"

namespace zeq {

namespace {

// Must be a power of two: probing wraps with capacity - 1 as a mask, and grow only doubles.
constexpr uint32_t kFirstCapacity = 64;

// Places the index in the first empty slot of its probe sequence.
void place(uint32_t* slots, uint32_t capacity, uint64_t hash, uint32_t index) {
  const uint32_t mask = capacity - 1;
  for (uint32_t at = static_cast<uint32_t>(hash) & mask;; at = (at + 1) & mask) {
    if (slots[at] == 0) {
      slots[at] = index + 1;
      return;
    }
  }
}

// The old slots are released only after the new table is filled, so a failed allocation leaves the
// set usable as it was.
bool grow(FoldedNameSet* set, NameAt name_at, const void* list) {
  const uint32_t capacity = set->capacity == 0 ? kFirstCapacity : set->capacity * 2;
  auto* slots = static_cast<uint32_t*>(mem_alloc(uint64_t{capacity} * sizeof(uint32_t)));
  if (slots == nullptr) return false;
  std::memset(slots, 0, uint64_t{capacity} * sizeof(uint32_t));
  for (uint32_t i = 0; i < set->capacity; ++i) {
    if (set->slots[i] == 0) continue;
    const char* name = nullptr;
    size_t length = 0;
    name_at(list, set->slots[i] - 1, &name, &length);
    place(slots, capacity, ascii_fold_hash(name, length), set->slots[i] - 1);
  }
  mem_free(set->slots);
  set->slots = slots;
  set->capacity = capacity;
  return true;
}

}  // namespace

// The first add allocates 64 slots; the 33rd distinct name, with count at 32, gives 66 > 64 and
// doubles the table to 128 before probing.
NameSetAnswer name_set_add(FoldedNameSet* set, uint32_t index, const char* name, size_t length, NameAt name_at,
                           const void* list) {
  // At most half full, so that every probe meets an empty slot soon.
  if ((uint64_t{set->count} + 1) * 2 > set->capacity && !grow(set, name_at, list)) {
    return NameSetAnswer::out_of_memory;
  }
  const uint64_t hash = ascii_fold_hash(name, length);
  const uint32_t mask = set->capacity - 1;
  for (uint32_t at = static_cast<uint32_t>(hash) & mask;; at = (at + 1) & mask) {
    if (set->slots[at] == 0) {
      set->slots[at] = index + 1;
      ++set->count;
      return NameSetAnswer::added;
    }
    const char* other = nullptr;
    size_t other_length = 0;
    name_at(list, set->slots[at] - 1, &other, &other_length);
    if (ascii_fold_equal(other, other_length, name, length)) return NameSetAnswer::present;
  }
}

bool name_set_contains(const FoldedNameSet* set, const char* name, size_t length, NameAt name_at, const void* list) {
  // With no table the mask would wrap to all ones and slots would be null.
  if (set->capacity == 0) return false;
  const uint32_t mask = set->capacity - 1;
  for (uint32_t at = static_cast<uint32_t>(ascii_fold_hash(name, length)) & mask; set->slots[at] != 0;
       at = (at + 1) & mask) {
    const char* other = nullptr;
    size_t other_length = 0;
    name_at(list, set->slots[at] - 1, &other, &other_length);
    if (ascii_fold_equal(other, other_length, name, length)) return true;
  }
  return false;
}

void name_set_free(FoldedNameSet* set) {
  mem_free(set->slots);
  *set = FoldedNameSet{};
}

}  // namespace zeq
