/*
 * Turns table cells into byte keys that can be compared and hashed, and keeps such keys in
 * open-addressing sets and in compact per-page filters. A cell goes through make_unique_key, which
 * normalises numbers and texts, and the resulting bytes are hashed with fnv1a64 and looked up by a
 * linear probe. A set owns three parallel slot arrays and one growing byte store that the offsets
 * point into, so the arrays can be rebuilt without moving the keys. It must pass unique_set_init
 * before it accepts keys and unique_set_free when done. The page filters take only hashes, and
 * answer whether a key may be present without the key bytes.
 */
#include "table/unique_keys.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "schema/column_types.h"

namespace zeq {
namespace {

uint16_t prefix_of(const uint8_t* cell) { return static_cast<uint16_t>(cell[0] | (cell[1] << 8)); }

// Fixed layout: coefficient in bytes 0-7, exponent in 8-11, sign in 12, class in 13. 1.5 is stored
// as coefficient 15 and exponent -1 (FF FF FF FF). Every byte is written, so nothing left in the
// buffer reaches the hash.
void write_number_key(const DecimalParts& parts, uint8_t* out) {
  store_u64_le(kNumberKeyBytes, out, 0, parts.coefficient);
  store_u32_le(kNumberKeyBytes, out, 8, static_cast<uint32_t>(parts.exponent));
  out[12] = parts.negative;
  out[13] = parts.klass;
}

// Comparing field by field is enough only because decimal64_unpack gives equal values the same
// parts.
bool parts_equal(const DecimalParts& a, const DecimalParts& b) {
  return a.klass == b.klass && a.negative == b.negative && a.coefficient == b.coefficient && a.exponent == b.exponent;
}

// A text cell's bytes when its prefix fits the width; false for damage.
bool text_span(const uint8_t* cell, uint32_t width, const uint8_t** bytes, uint32_t* length) {
  if (width < 2) return false;
  const uint32_t n = prefix_of(cell);
  // The sum is taken in 32 bits, so a prefix of 65535 cannot wrap. In a cell 10 bytes wide the
  // longest text that passes is 8 bytes.
  if (n + 2 > width) return false;
  *bytes = cell + 2;
  *length = n;
  return true;
}

// Writes up to four bytes without a bounds check, so the caller must have made sure of the room.
// U+00E9 becomes C3 A9.
void put_utf8(uint32_t cp, uint8_t* out, uint32_t* at) {
  if (cp < 0x80) {
    out[(*at)++] = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    out[(*at)++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[(*at)++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out[(*at)++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[(*at)++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[(*at)++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else {
    out[(*at)++] = static_cast<uint8_t>(0xF0 | ((cp >> 18) & 0x07));
    out[(*at)++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[(*at)++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[(*at)++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
}

// Frees the slot arrays only. The key bytes are left alone because unique_set_grow keeps using
// them under the new arrays.
void free_arrays(uint64_t* hashes, uint32_t* offsets, uint32_t* lengths) {
  mem_free(hashes);
  mem_free(offsets);
  mem_free(lengths);
}

// Probes for the key; the slot of the match or of the first empty slot.
uint32_t probe(const UniqueKeySet& set, UniqueKey key, uint64_t hash, bool* found) {
  // The capacity is a power of two, so the mask replaces a modulo. The loop ends because the load
  // limit of 0.7 always leaves empty slots; a set of capacity 0 must not get here.
  const uint32_t mask = set.capacity - 1;
  uint32_t slot = static_cast<uint32_t>(hash) & mask;
  for (;;) {
    if (set.offsets[slot] == kUniqueSetEmpty) {
      *found = false;
      return slot;
    }
    // The full hash and the length are compared first, so the key bytes are read only for a
    // near-certain match.
    if (set.hashes[slot] == hash && set.lengths[slot] == key.length &&
        (key.length == 0 || std::memcmp(set.storage + set.offsets[slot], key.data, key.length) == 0)) {
      *found = true;
      return slot;
    }
    // Wraps at the end: with capacity 16, slot 15 is followed by slot 0. Keys are never removed
    // one by one, so an empty slot proves the key is absent.
    slot = (slot + 1) & mask;
  }
}

}  // namespace

DecimalParts decimal64_unpack(Decimal64 value) {
  DecimalParts parts;
  const uint8_t sign = static_cast<uint8_t>(value >> 63);
  if (decimal64_is_special(value)) {
    parts.klass = static_cast<uint8_t>(decimal64_is_nan(value) ? DecimalClass::nan
                                       : sign != 0             ? DecimalClass::minus_infinity
                                                               : DecimalClass::plus_infinity);
    return parts;
  }
  // A large-form coefficient past 16 digits reads as zero, as the rest of the
  // engine's number code reads it.
  uint64_t coefficient = decimal64_coefficient(value);
  // Zero must leave before the loop below, which would never end for it. Leaving here also drops
  // its sign and exponent, which makes every zero alike.
  if (coefficient == 0) return parts;
  int32_t exponent = decimal64_biased_exponent(value) - kDecimal64Bias;
  // Moves trailing zeros into the exponent, so 1.50 (150, exponent -2) and 1.5 (15, exponent -1)
  // both end as 15 with exponent -1.
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  parts.coefficient = coefficient;
  parts.exponent = exponent;
  parts.negative = sign;
  return parts;
}

uint32_t unique_fixed_width(uint8_t code) {
  switch (code) {
    case 0: return 0;
    case 1: return 8;
    case 2: return 16;
    case 3: return 1;
    case 4:
    case 5:
    case 6:
    case 7: return 0;
    case 8: return 4;
    case 9: return 3;
    case 10: return 7;
    case 11: return 9;
    case 12: return 11;
    case 13: return 16;
    case 14: return 4096;
    case 15:
    case 16: return 8192;
    case 17: return 16384;
    default: table_invariant_failed("storage type code above 17 in a unique key");
  }
}

bool cells_equal_bounded(uint8_t code, bool exact, const uint8_t* a, uint32_t width_a, const uint8_t* b,
                         uint32_t width_b) {
  if (code > 17) table_invariant_failed("storage type code above 17 in a cell comparison");
  // An absent cell equals nothing, not even another absent cell, and neither does a cell of code
  // 0.
  if (a == nullptr || b == nullptr || code == 0) return false;
  if (code == code_of(ColumnType::number)) {
    if (width_a < 8 || width_b != 8) return false;
    return parts_equal(decimal64_unpack(load_u64_le(8, a, 0)), decimal64_unpack(load_u64_le(8, b, 0)));
  }
  if (is_text_code(code)) {
    const uint8_t* ta = nullptr;
    const uint8_t* tb = nullptr;
    uint32_t na = 0;
    uint32_t nb = 0;
    if (!text_span(a, width_a, &ta, &na) || !text_span(b, width_b, &tb, &nb)) return false;
    // Identical bytes settle the matter without folding. Differing lengths do not rule out a
    // match, since folding can change how many bytes a character takes.
    if (na == nb && std::memcmp(ta, tb, na) == 0) return true;
    if (exact) return false;
    return fold_compare(reinterpret_cast<const char*>(ta), na, reinterpret_cast<const char*>(tb), nb) == 0;
  }
  const uint32_t width = unique_fixed_width(code);
  if (width_b != width || width_a < width) return false;
  return std::memcmp(a, b, width) == 0;
}

bool cells_equal(uint8_t code, bool exact, const uint8_t* a, const uint8_t* b, uint32_t width_b) {
  // A's width is not known: take it as wide as its own prefix or type says.
  uint32_t width_a = 0xFFFFFFFFu;
  // Taking the width from the prefix makes the bounds check pass for A, so the caller must know
  // that A's cell really holds that many bytes. Only B is checked against a width.
  if (a != nullptr && is_text_code(code)) width_a = uint32_t{prefix_of(a)} + 2;
  return cells_equal_bounded(code, exact, a, width_a, b, width_b);
}

bool text_equal_folded(const char* a, size_t a_length, const char* b, size_t b_length) {
  // The zero-length test keeps memcmp from being called with null pointers for empty texts.
  if (a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length) == 0)) return true;
  return fold_compare(a, a_length, b, b_length) == 0;
}

int32_t fold_text(const uint8_t* text, uint32_t length, uint8_t* buffer, uint32_t capacity) {
  uint32_t at = 0;
  size_t position = 0;
  while (position < length) {
    // ASCII folds without the table: only A to Z change.
    if (text[position] < 0x80 && at < capacity) {
      const uint8_t b = text[position++];
      buffer[at++] = ascii_lower(b);
      continue;
    }
    // The decoder moves the position on by itself. An ASCII byte also comes here once the buffer
    // is full, and then ends in the -1 below.
    const uint32_t cp = fold_char(like_decode_char(length, reinterpret_cast<const char*>(text), &position));
    const uint32_t room = capacity - at;
    // Four free bytes are asked for whatever the character needs, so near the end a two-byte
    // character is refused even with three bytes left. Texts with the same folded characters are
    // refused at the same point.
    if (room >= 4) {
      put_utf8(cp, buffer, &at);
    } else if (cp < 0x80 && room >= 1) {
      buffer[at++] = static_cast<uint8_t>(cp);
    } else {
      return -1;
    }
  }
  return static_cast<int32_t>(at);
}

// The key borrows its bytes from either the cell or key_buffer, so it is valid only until one of
// them changes. To keep a key while building another, use a second buffer or insert it into a set,
// which copies it.
UniqueKey make_unique_key(uint8_t code, bool exact, const uint8_t* cell, uint32_t given_length, uint8_t* key_buffer) {
  if (code > 17) table_invariant_failed("storage type code above 17 in a unique key");
  if (code == code_of(ColumnType::number)) {
    DecimalParts parts;
    if (cell != nullptr && given_length >= 8) parts = decimal64_unpack(load_u64_le(8, cell, 0));
    write_number_key(parts, key_buffer);
    return UniqueKey{key_buffer, kNumberKeyBytes};
  }
  if (cell == nullptr) return UniqueKey{};
  if (is_text_code(code)) {
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    // A prefix past the width is damage: the raw bytes inside the width, a
    // key no sound cell has (its prefix does not match its length).
    if (!text_span(cell, given_length, &bytes, &n))
      return UniqueKey{cell, given_length < 2 ? given_length : given_length};
    if (!exact) {
      // The folded text goes after two bytes kept for its length, which gives the key the layout
      // of a text cell: "Ab" becomes 02 00 61 62, four bytes long.
      const int32_t folded = fold_text(bytes, n, key_buffer + 2, kFoldedKeyCapacity);
      if (folded >= 0) {
        store_u16_le(2, key_buffer, 0, static_cast<uint16_t>(folded));
        return UniqueKey{key_buffer, static_cast<uint32_t>(folded) + 2};
      }
    }
    return UniqueKey{cell, n + 2};
  }
  const uint32_t width = unique_fixed_width(code);
  // A cell read shorter than its type is keyed by the bytes it has, so nothing past given_length
  // is touched.
  return UniqueKey{cell, given_length < width ? given_length : width};
}

// The multiplication wraps modulo 2^64 by design. An empty key hashes to kFnvOffset and reads no
// byte, so its data may be null.
uint64_t fnv1a64(const uint8_t* bytes, uint64_t length) {
  uint64_t h = kFnvOffset;
  for (uint64_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= kFnvPrime;
  }
  return h;
}

bool unique_set_init(UniqueKeySet* set, uint32_t wanted) {
  *set = UniqueKeySet{};
  // `wanted` counts slots, not keys: 100 gives 128 slots, and the smallest set of 16 takes 11 keys
  // before it grows. The previous contents are overwritten without being freed, so pass a new or
  // freed set.
  uint64_t capacity = kUniqueSetMinCapacity;
  while (capacity < wanted) capacity *= 2;
  if (capacity > (uint64_t{1} << 31)) return false;
  auto* hashes = static_cast<uint64_t*>(mem_alloc(capacity * 8));
  auto* offsets = static_cast<uint32_t*>(mem_alloc(capacity * 4));
  auto* lengths = static_cast<uint32_t*>(mem_alloc(capacity * 4));
  if (hashes == nullptr || offsets == nullptr || lengths == nullptr) {
    free_arrays(hashes, offsets, lengths);
    return false;
  }
  // Bytes of 0xFF make each offset equal kUniqueSetEmpty. The hashes and lengths stay uncleared
  // because they are read only for occupied slots.
  std::memset(offsets, 0xFF, capacity * 4);
  set->hashes = hashes;
  set->offsets = offsets;
  set->lengths = lengths;
  set->capacity = static_cast<uint32_t>(capacity);
  return true;
}

bool unique_set_grow(UniqueKeySet* set) {
  // Doubling stops at 2^31 slots, the largest power of two that the 32-bit capacity can hold.
  if (set->capacity == 0 || set->capacity >= (uint32_t{1} << 31)) return false;
  const uint64_t capacity = uint64_t{set->capacity} * 2;
  auto* hashes = static_cast<uint64_t*>(mem_alloc(capacity * 8));
  auto* offsets = static_cast<uint32_t*>(mem_alloc(capacity * 4));
  auto* lengths = static_cast<uint32_t*>(mem_alloc(capacity * 4));
  if (hashes == nullptr || offsets == nullptr || lengths == nullptr) {
    free_arrays(hashes, offsets, lengths);
    return false;
  }
  std::memset(offsets, 0xFF, capacity * 4);
  const uint32_t mask = static_cast<uint32_t>(capacity - 1);
  for (uint32_t i = 0; i < set->capacity; ++i) {
    if (set->offsets[i] == kUniqueSetEmpty) continue;
    // The kept hash gives the new slot, so no key is read or hashed again. The keys are already
    // distinct, so finding an empty slot is enough.
    uint32_t slot = static_cast<uint32_t>(set->hashes[i]) & mask;
    while (offsets[slot] != kUniqueSetEmpty) slot = (slot + 1) & mask;
    hashes[slot] = set->hashes[i];
    offsets[slot] = set->offsets[i];
    lengths[slot] = set->lengths[i];
  }
  // The old arrays go only after the new ones are complete, so a refused allocation leaves the set
  // usable.
  free_arrays(set->hashes, set->offsets, set->lengths);
  set->hashes = hashes;
  set->offsets = offsets;
  set->lengths = lengths;
  set->capacity = static_cast<uint32_t>(capacity);
  return true;
}

bool unique_set_reserve(UniqueKeySet* set, uint32_t keys, uint64_t bytes) {
  if (set->capacity == 0) return false;
  // Uses the same 0.7 limit as unique_set_insert, so the promised inserts never need to grow. With
  // 16 slots, 5 keys held and 10 more wanted, 150 exceeds 112, and one doubling to 32 slots (limit
  // 224) is enough.
  while ((uint64_t{set->count} + keys) * 10 > uint64_t{set->capacity} * 7) {
    if (!unique_set_grow(set)) return false;
  }
  const uint64_t need = uint64_t{set->used} + bytes;
  if (need >= kUniqueSetEmpty) return false;
  if (need > set->storage_capacity) {
    uint64_t grown = set->storage_capacity == 0 ? kUniqueSetFirstStorage : set->storage_capacity;
    while (grown < need) grown *= 2;
    // Doubling from 4096 ends at 2^32, one more than the 32-bit field holds. The clamp still
    // covers `need`, which was checked to be smaller.
    if (grown > kUniqueSetEmpty) grown = kUniqueSetEmpty;
    auto* storage = static_cast<uint8_t*>(mem_realloc(set->storage, grown));
    if (storage == nullptr) return false;
    set->storage = storage;
    set->storage_capacity = static_cast<uint32_t>(grown);
  }
  return true;
}

int unique_set_insert(UniqueKeySet* set, UniqueKey key) {
  if (set->capacity == 0) return -1;
  // Growing comes before the probe because it moves every slot. It happens even when the key turns
  // out to be a duplicate.
  if ((uint64_t{set->count} + 1) * 10 > uint64_t{set->capacity} * 7 && !unique_set_grow(set)) return -1;
  const uint64_t hash = fnv1a64(key.data, key.length);
  bool found = false;
  const uint32_t slot = probe(*set, key, hash, &found);
  if (found) return 0;
  const uint64_t need = uint64_t{set->used} + key.length;
  // Offsets and `used` are u32, and 0xFFFFFFFF marks an empty slot.
  if (need >= kUniqueSetEmpty) return -1;
  if (need > set->storage_capacity) {
    uint64_t grown = set->storage_capacity == 0 ? kUniqueSetFirstStorage : set->storage_capacity;
    while (grown < need) grown *= 2;
    if (grown > kUniqueSetEmpty) grown = kUniqueSetEmpty;
    // The store may move here, so the key passed in must not point into this set's own storage.
    auto* storage = static_cast<uint8_t*>(mem_realloc(set->storage, grown));
    if (storage == nullptr) return -1;
    set->storage = storage;
    set->storage_capacity = static_cast<uint32_t>(grown);
  }
  if (key.length > 0) std::memcpy(set->storage + set->used, key.data, key.length);
  // The slot is filled only after the last step that can be refused, so a failed insert leaves it
  // empty. An empty key takes a slot but no storage.
  set->hashes[slot] = hash;
  set->offsets[slot] = set->used;
  set->lengths[slot] = key.length;
  set->used = static_cast<uint32_t>(need);
  ++set->count;
  return 1;
}

bool unique_set_contains(const UniqueKeySet* set, UniqueKey key) {
  if (set == nullptr || set->count == 0 || set->capacity == 0) return false;
  bool found = false;
  probe(*set, key, fnv1a64(key.data, key.length), &found);
  return found;
}

bool unique_set_contains_hashed(const UniqueKeySet* set, UniqueKey key, uint64_t hash) {
  // A zeroed set has capacity 0 and must be answered here, before the probe builds a mask from it.
  // The hash has to be the key's fnv1a64 value, since another one would start at the wrong slot
  // and miss.
  if (set == nullptr || set->count == 0 || set->capacity == 0) return false;
  bool found = false;
  probe(*set, key, hash, &found);
  return found;
}

void unique_set_free(UniqueKeySet* set) {
  free_arrays(set->hashes, set->offsets, set->lengths);
  // Zeroing the set afterwards drops the stale pointers; until it is initialised again, inserts
  // are refused and lookups find nothing.
  mem_free(set->storage);
  *set = UniqueKeySet{};
}

namespace {

// The filter's word and its three bits come from a remix of the hash, so
// that they do not repeat the tag's bits.
uint64_t filter_mix(uint64_t hash) {
  uint64_t x = hash ^ (hash >> 29);
  x *= 0xbf58476d1ce4e5b9ull;
  return x ^ (x >> 32);
}

uint64_t filter_bits(uint64_t mixed) {
  // Takes three 6-bit positions from bits 40 to 57, well above the low bits that choose the word.
  // Positions may coincide, in which case fewer than three bits are set.
  return (uint64_t{1} << ((mixed >> 40) & 63)) | (uint64_t{1} << ((mixed >> 46) & 63)) |
         (uint64_t{1} << ((mixed >> 52) & 63));
}

}  // namespace

bool page_key_filter_build(PageKeyFilter* filter, uint64_t* hashes, uint32_t count) {
  *filter = PageKeyFilter{};
  // Rounds twelve bits a key up to a power of two, as the index mask needs: 100 keys ask for 1200
  // bits and get 32 words, or 2048 bits.
  uint32_t words = 1;
  while (uint64_t{words} * 64 < uint64_t{count} * 12) words *= 2;
  auto* block = static_cast<uint64_t*>(mem_alloc(uint64_t{words} * 8 + uint64_t{count} * 4));
  if (block == nullptr) return false;
  std::memset(block, 0, uint64_t{words} * 8);
  // The words come first in the block because they need the stricter alignment.
  auto* tags = reinterpret_cast<uint32_t*>(block + words);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t mixed = filter_mix(hashes[i]);
    block[mixed & (words - 1)] |= filter_bits(mixed);
    tags[i] = static_cast<uint32_t>(hashes[i] >> 32);
  }
  // page_key_filter_may_hold searches the tags by bisection, so they must be sorted. Repeated tags
  // do no harm.
  std::sort(tags, tags + count);
  filter->words = block;
  filter->tags = tags;
  filter->word_count = words;
  filter->count = count;
  return true;
}

bool page_key_filter_may_hold(const PageKeyFilter& filter, uint64_t hash) {
  // A filter whose build was refused answers false just like one for a page without keys, so the
  // caller has to tell the two apart before ruling a key out.
  if (filter.words == nullptr || filter.count == 0) return false;
  const uint64_t mixed = filter_mix(hash);
  const uint64_t bits = filter_bits(mixed);
  // A single missing bit proves the key was not added, and spares the search through the tags.
  if ((filter.words[mixed & (filter.word_count - 1)] & bits) != bits) return false;
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  return std::binary_search(filter.tags, filter.tags + filter.count, tag);
}

uint64_t page_key_filter_bytes(const PageKeyFilter& filter) {
  // Must match the size allocated in page_key_filter_build, words and tags together.
  return filter.words == nullptr ? 0 : uint64_t{filter.word_count} * 8 + uint64_t{filter.count} * 4;
}

void page_key_filter_free(PageKeyFilter* filter) {
  // The tags lie in the same block as the words and must not be freed on their own.
  mem_free(filter->words);
  *filter = PageKeyFilter{};
}

uint64_t* alloc_u64_array(uint64_t n) {
  // From 2^61 elements on, the byte count would wrap and a far too small block would be returned.
  if (n >= (uint64_t{1} << 61)) return nullptr;
  return static_cast<uint64_t*>(mem_alloc(n * 8));
}

uint16_t* alloc_u16_array(int64_t n) {
  if (n < 0) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(n) * 2;
  // Keeps the doubled count from wrapping, with a few bytes to spare below 2^64.
  if (static_cast<uint64_t>(n) >= (~uint64_t{0} - 15) / 2) return nullptr;
  return static_cast<uint16_t*>(mem_alloc(bytes));
}

}  // namespace zeq
