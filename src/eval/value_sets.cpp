/*
 * Decides when values are equal and how they are ordered, and builds collections and sorting on
 * those rules. The hash table needs equal values to hash alike, so hash_value and values_equal
 * have to be changed together; both lean on canonical_number. The value set probes its slots in a
 * line and links the items of one key by index. Sorting compares keys in full or first by a 64-bit
 * prefix, and reorders row numbers rather than rows. A set, an id list, a text arena and a sort
 * buffer own their memory, and each has its own free function.
 */
#include "eval/value_sets.h"

#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/stable_sort.h"
#include "core/text_fold.h"
#include "eval/eval_helpers.h"
#include "table/unique_keys.h"

namespace zeq {

namespace {

constexpr uint64_t kOffset = 0xCBF29CE484222325ull;
constexpr uint64_t kPrime = 0x100000001B3ull;
constexpr uint64_t kNumberSeed = 0xAF64724C8602EB6Eull;
constexpr uint64_t kDatetimeSeed = 0xAF64734C8602ED21ull;

// One FNV-1a step, the byte mixed in before the multiplication; the product wraps in 64 bits.
inline uint64_t fnv_byte(uint64_t h, uint8_t b) { return (h ^ b) * kPrime; }
inline uint64_t fnv_le(uint64_t h, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) h = fnv_byte(h, static_cast<uint8_t>(v >> (8 * i)));
  return h;
}

bool is_numeric(ValueKind k) { return k == ValueKind::row_id || k == ValueKind::number; }
bool is_datetime(ValueKind k) {
  return k == ValueKind::datetime || k == ValueKind::datetime_ms || k == ValueKind::datetime_ns;
}

int32_t day_of(const Value& v) { return static_cast<int32_t>(static_cast<uint32_t>(v.payload)); }
uint8_t payload_byte(const Value& v, int i) { return static_cast<uint8_t>(v.payload >> (8 * i)); }

// Time of day of a datetime in nanoseconds.
uint64_t datetime_nanos(const Value& v) {
  uint64_t s = payload_byte(v, 4) * 3600ull + payload_byte(v, 5) * 60ull + payload_byte(v, 6);
  uint64_t n = s * 1000000000ull;
  if (v.kind == ValueKind::datetime_ms) n += static_cast<uint16_t>(v.data) * 1000000ull;
  if (v.kind == ValueKind::datetime_ns) n += static_cast<uint32_t>(v.data);
  return n;
}

bool canonical_equal(const CanonicalNumber& a, const CanonicalNumber& b) {
  return a.number_class == b.number_class && a.sign == b.sign && a.coefficient == b.coefficient &&
         a.exponent == b.exponent;
}

// Hashes the bytes unfolded, in 32-bit wrapping arithmetic. It serves raw-text sets for keys that
// are not inline, and has to stay in step with raw_text_equal.
uint32_t raw_text_hash(const Value& v) {
  uint32_t h = 0x84222325u;
  const char* p = value_bytes(v);
  if (p == nullptr) return h;
  for (uint64_t i = 0; i < v.payload; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 435u;
  return h;
}

bool raw_text_equal(const Value& a, const Value& b) {
  if (a.payload != b.payload) return false;
  if (a.payload == 0) return true;
  const char* pa = value_bytes(a);
  const char* pb = value_bytes(b);
  if (pa == nullptr || pb == nullptr) return pa == pb;
  return std::memcmp(pa, pb, a.payload) == 0;
}

uint64_t set_hash(const ValueSet* set, const Value& key) {
  if (set->raw_text && key.kind == ValueKind::text) return raw_text_hash(key);
  return hash_value(key);
}

// Raw-text keys of up to 16 bytes (the encoded keys of a number, a date or a
// short text) live in the slot itself, in the payload and data words: a
// lookup then reads one slot and no stored key bytes elsewhere.
constexpr uint8_t kInlineKey = 1;
constexpr uint64_t kInlineKeyBytes = 16;

bool inline_key(const ValueSetSlot& slot) { return slot.reserved[0] == kInlineKey; }

// A raw-text key's bytes as the two words an inline slot holds.
struct KeyWords {
  bool fits = false;
  uint64_t low = 0;
  uint64_t high = 0;
  uint64_t length = 0;
};

KeyWords key_words(const ValueSet* set, const Value& key) {
  KeyWords w;
  if (!set->raw_text || key.kind != ValueKind::text || key.payload == 0 || key.payload > kInlineKeyBytes) return w;
  const char* bytes = value_bytes(key);
  if (bytes == nullptr) return w;
  // Zero padding gives short keys defined words: abc fills three bytes of low and leaves the rest
  // and high at 0. The length is kept beside them, since abc and abc with a zero byte behind it
  // would have the same words.
  uint8_t padded[kInlineKeyBytes] = {};
  std::memcpy(padded, bytes, key.payload);
  std::memcpy(&w.low, padded, 8);
  std::memcpy(&w.high, padded + 8, 8);
  w.length = key.payload;
  w.fits = true;
  return w;
}

// Inline keys hash their two words at once (whether a key is inline depends
// on the key alone, so each key has one hash).
uint64_t words_hash(uint64_t low, uint64_t high, uint64_t length) {
  // The length goes into the top byte so that keys differing in trailing zero bytes alone hash
  // apart; the last shift brings high bits down, because probe looks at the low bits.
  uint64_t h = (low ^ (length << 56)) * 0x9E3779B97F4A7C15ull;
  h ^= high * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

uint64_t key_hash(const ValueSet* set, const Value& key, const KeyWords& words) {
  return words.fits ? words_hash(words.low, words.high, words.length) : set_hash(set, key);
}

// Rebuilds the hash from a stored slot and must agree with key_hash, or a grown table would lose
// its keys. An inline slot still has kind text, but its payload and data are key bytes, so it
// cannot go through set_hash.
uint64_t slot_hash(const ValueSet* set, const ValueSetSlot& slot) {
  if (!inline_key(slot)) return set_hash(set, slot.key);
  return words_hash(slot.key.payload, slot.key.data, slot.reserved[1]);
}

bool slot_match(const ValueSet* set, const ValueSetSlot& slot, const Value& key, const KeyWords& words) {
  if (inline_key(slot)) {
    return words.fits && slot.reserved[1] == words.length && slot.key.payload == words.low &&
           slot.key.data == words.high;
  }
  // An inline-sized raw key never matches a stored one: they would both be inline.
  if (words.fits && slot.key.kind == ValueKind::text) return false;
  const Value& stored = slot.key;
  if (set->raw_text && stored.kind == ValueKind::text && key.kind == ValueKind::text)
    return raw_text_equal(stored, key);
  return values_equal(stored, key);
}

uint32_t probe(const ValueSetSlot*, uint32_t capacity, uint64_t hash) {
  // The mask works as a modulo because capacities are powers of two: 16 at first and doubled from
  // there.
  return static_cast<uint32_t>(hash) & (capacity - 1);
}

bool grow_slots(ValueSet* set) {
  const uint32_t capacity = set->capacity * 2;
  auto* slots = static_cast<ValueSetSlot*>(mem_alloc(uint64_t{capacity} * sizeof(ValueSetSlot)));
  // The old table is still in place here, so a failed growth leaves the set usable.
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < capacity; ++i) new (&slots[i]) ValueSetSlot();
  for (uint32_t i = 0; i < set->capacity; ++i) {
    const ValueSetSlot& old = set->slots[i];
    if (!old.used) continue;
    uint32_t at = probe(slots, capacity, slot_hash(set, old));
    while (slots[at].used) at = (at + 1) & (capacity - 1);
    // Slots are copied whole: ownership of text bytes moves with them, and chain stays right
    // because it is an index into items, not a slot address.
    slots[at] = old;
  }
  mem_free(set->slots);
  set->slots = slots;
  set->capacity = capacity;
  return true;
}

bool append_item(ValueSet* set, uint64_t payload, int32_t next) {
  if (set->item_count == set->item_capacity) {
    const uint32_t capacity = set->item_capacity == 0 ? 16 : set->item_capacity * 2;
    void* grown = mem_realloc(set->items, uint64_t{capacity} * sizeof(ValueSetItem));
    if (grown == nullptr) return false;
    set->items = static_cast<ValueSetItem*>(grown);
    set->item_capacity = capacity;
  }
  // next is the index of the item that headed the chain before, or -1 for the first one, so a
  // chain runs from newest to oldest.
  set->items[set->item_count] = ValueSetItem{payload, next, 0};
  ++set->item_count;
  return true;
}

}  // namespace

CanonicalNumber canonical_number(const Value& value) {
  CanonicalNumber c;
  if (value.kind == ValueKind::row_id) {
    c.coefficient = value.payload;
  } else {
    const Decimal64 d = value.payload;
    if (decimal64_is_nan(d)) {
      // NaN gets a class of its own with zero fields, so in sets one NaN equals another.
      c.number_class = 3;
      return c;
    }
    if (decimal64_is_infinite(d)) {
      c.number_class = decimal64_sign(d) ? 2 : 1;
      return c;
    }
    c.coefficient = decimal64_coefficient(d);
    c.exponent = decimal64_biased_exponent(d) - kDecimal64Bias;
    c.sign = static_cast<uint8_t>(decimal64_sign(d));
  }
  // Zero of whatever sign or scale becomes the one default form. It also has to leave here because
  // the loop below would not end on a coefficient of 0.
  if (c.coefficient == 0) return CanonicalNumber{};
  // 150 with exponent -2 goes to 15 with exponent -1, and row id 500 to 5 with exponent 2, which
  // matches the number 5E2.
  while (c.coefficient % 10 == 0) {
    c.coefficient /= 10;
    ++c.exponent;
  }
  return c;
}

uint64_t hash_folded_text(const char* bytes, size_t length, uint64_t seed) {
  uint64_t h = seed;
  size_t at = 0;
  while (at < length) {
    size_t n = 0;
    uint32_t c = decode_utf8_char(bytes + at, length - at, &n);
    if (n == 0) break;
    at += n;
    c = fold_char(c);
    // The folded character is hashed as its UTF-8 bytes without a buffer: a folded U+00E9 feeds
    // 0xC3 and then 0xA9.
    if (c < 0x80) {
      h = fnv_byte(h, static_cast<uint8_t>(c));
    } else if (c < 0x800) {
      h = fnv_byte(h, static_cast<uint8_t>(0xC0 | (c >> 6)));
      h = fnv_byte(h, static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      h = fnv_byte(h, static_cast<uint8_t>(0xE0 | (c >> 12)));
      h = fnv_byte(h, static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      h = fnv_byte(h, static_cast<uint8_t>(0x80 | (c & 0x3F)));
    } else {
      h = fnv_byte(h, static_cast<uint8_t>(0xF0 | (c >> 18)));
      h = fnv_byte(h, static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)));
      h = fnv_byte(h, static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
      h = fnv_byte(h, static_cast<uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return h;
}

uint64_t hash_value(const Value& v) {
  // Row ids hash as numbers and the three datetimes alike, so the kind byte
  // is taken from the shared kind.
  ValueKind k = v.kind;
  if (k == ValueKind::row_id) k = ValueKind::number;
  if (is_datetime(k)) k = ValueKind::datetime;
  // The kind is mixed in first, so equal payloads of different kinds start from different states;
  // numbers and datetimes replace h by their own seeds.
  uint64_t h = (kOffset ^ static_cast<uint8_t>(k)) * kPrime;
  switch (k) {
    case ValueKind::none: return h;
    case ValueKind::number: {
      const CanonicalNumber c = canonical_number(v);
      h = kNumberSeed;
      h = fnv_byte(h, c.number_class);
      h = fnv_byte(h, c.sign);
      h = fnv_le(h, c.coefficient, 8);
      return fnv_le(h, static_cast<uint32_t>(c.exponent), 4);
    }
    case ValueKind::boolean: return fnv_byte(h, (v.payload & 0xFF) == 1 ? 1 : 0);
    case ValueKind::text:
      if (value_bytes(v) == nullptr) return h;
      return hash_folded_text(value_bytes(v), v.payload, h);
    case ValueKind::date: return fnv_le(h, static_cast<uint32_t>(v.payload), 4);
    // Three bytes, because values_equal masks the rest away.
    case ValueKind::time: return fnv_le(h, v.payload, 3);
    case ValueKind::interval: return fnv_le(h, v.payload, 8);
    case ValueKind::geo_point: return fnv_le(fnv_le(h, v.payload, 8), v.data, 8);
    case ValueKind::blob: {
      const char* p = value_bytes(v);
      if (p == nullptr) return h;
      for (uint64_t i = 0; i < v.payload; ++i) h = fnv_byte(h, static_cast<uint8_t>(p[i]));
      return h;
    }
    case ValueKind::datetime:
      h = kDatetimeSeed;
      h = fnv_le(h, static_cast<uint32_t>(v.payload), 4);
      return fnv_le(h, datetime_nanos(v), 8);
    default: return h;
  }
}

bool values_equal(const Value& a, const Value& b) {
  // Checked before the kinds are compared, since a row id 5 and a number 5.0 are equal here.
  if (is_numeric(a.kind) || is_numeric(b.kind)) {
    if (!is_numeric(a.kind) || !is_numeric(b.kind)) return false;
    return canonical_equal(canonical_number(a), canonical_number(b));
  }
  if (is_datetime(a.kind) || is_datetime(b.kind)) {
    if (!is_datetime(a.kind) || !is_datetime(b.kind)) return false;
    return day_of(a) == day_of(b) && datetime_nanos(a) == datetime_nanos(b);
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::none: return true;
    case ValueKind::boolean: return (a.payload & 0xFF) == (b.payload & 0xFF);
    case ValueKind::text: {
      const char* pa = value_bytes(a);
      const char* pb = value_bytes(b);
      const size_t la = pa == nullptr ? 0 : a.payload;
      const size_t lb = pb == nullptr ? 0 : b.payload;
      return text_equal_folded(pa == nullptr ? "" : pa, la, pb == nullptr ? "" : pb, lb);
    }
    case ValueKind::date: return static_cast<uint32_t>(a.payload) == static_cast<uint32_t>(b.payload);
    case ValueKind::time: return (a.payload & 0xFFFFFF) == (b.payload & 0xFFFFFF);
    case ValueKind::interval: return a.payload == b.payload;
    case ValueKind::geo_point: {
      double a1, a2, b1, b2;
      std::memcpy(&a1, &a.payload, 8);
      std::memcpy(&a2, &a.data, 8);
      std::memcpy(&b1, &b.payload, 8);
      std::memcpy(&b2, &b.data, 8);
      return a1 == b1 && a2 == b2;
    }
    case ValueKind::blob: {
      if (a.payload != b.payload) return false;
      if (a.payload == 0) return true;
      const char* pa = value_bytes(a);
      const char* pb = value_bytes(b);
      if (pa == nullptr || pb == nullptr) return pa == pb;
      return std::memcmp(pa, pb, a.payload) == 0;
    }
    default: return false;
  }
}

bool value_set_init(ValueSet* set, uint32_t requested) {
  *set = ValueSet{};
  // 0x80000000 is the largest power of two in 32 bits. For a bigger request the doubling below
  // would wrap to 0 and not end.
  if (requested > 0x80000000u) return false;
  uint32_t capacity = 16;
  while (capacity < requested) capacity *= 2;
  auto* slots = static_cast<ValueSetSlot*>(mem_alloc(uint64_t{capacity} * sizeof(ValueSetSlot)));
  if (slots == nullptr) return false;
  const uint32_t items = requested == 0 ? 16 : requested;
  auto* item_array = static_cast<ValueSetItem*>(mem_alloc(uint64_t{items} * sizeof(ValueSetItem)));
  // Both arrays must exist before the set takes either, so a failure leaves it empty and owning
  // nothing.
  if (item_array == nullptr) {
    mem_free(slots);
    return false;
  }
  for (uint32_t i = 0; i < capacity; ++i) new (&slots[i]) ValueSetSlot();
  set->slots = slots;
  set->capacity = capacity;
  set->items = item_array;
  set->item_capacity = items;
  return true;
}

bool value_set_insert(ValueSet* set, const Value& key, uint64_t payload) {
  if (set->slots == nullptr) return false;
  // Keeps the load at or under 7/10, so that probing finds a free slot and ends. With 16 slots the
  // twelfth key grows the table: 112 < 120. The test comes before the lookup, so a repeated key
  // can trigger growth too.
  if (uint64_t{set->capacity} * 7 < (uint64_t{set->used} + 1) * 10 && !grow_slots(set)) return false;
  const KeyWords words = key_words(set, key);
  uint32_t at = probe(set->slots, set->capacity, key_hash(set, key, words));
  while (set->slots[at].used) {
    ValueSetSlot& slot = set->slots[at];
    if (slot_match(set, slot, key, words)) {
      // A repeated key adds an item in front of its chain; the stored key stays the first one.
      if (!append_item(set, payload, slot.chain)) return false;
      slot.chain = static_cast<int32_t>(set->item_count - 1);
      return true;
    }
    at = (at + 1) & (set->capacity - 1);
  }
  if (!append_item(set, payload, -1)) return false;
  ValueSetSlot& slot = set->slots[at];
  Value copy = key;
  // The slot does not take over the caller's bytes. Text gets a copy owned by the set or goes
  // inline, while a blob key goes in as given, with no copy made.
  copy.owned = 0;
  if (words.fits) {
    copy.payload = words.low;
    copy.data = words.high;
    slot.reserved[0] = kInlineKey;
    slot.reserved[1] = static_cast<uint8_t>(words.length);
  } else if (key.kind == ValueKind::text && key.payload > 0 && value_bytes(key) != nullptr) {
    void* bytes = mem_alloc(key.payload);
    // The slot is not marked used yet, so this exit leaves it free.
    if (bytes == nullptr) return false;
    std::memcpy(bytes, value_bytes(key), key.payload);
    value_set_bytes(copy, bytes);
    copy.owned = 1;
  }
  slot.key = copy;
  slot.used = 1;
  slot.chain = static_cast<int32_t>(set->item_count - 1);
  ++set->used;
  return true;
}

uint32_t value_set_find(const ValueSet* set, const Value& key) {
  if (set->slots == nullptr || set->used == 0) return kValueSetAbsent;
  const KeyWords words = key_words(set, key);
  uint32_t at = probe(set->slots, set->capacity, key_hash(set, key, words));
  while (set->slots[at].used) {
    // The answer is an index into items, the newest item of the key; older ones follow through
    // next until -1.
    if (slot_match(set, set->slots[at], key, words)) return static_cast<uint32_t>(set->slots[at].chain);
    at = (at + 1) & (set->capacity - 1);
  }
  return kValueSetAbsent;
}

void value_set_free(ValueSet* set) {
  if (set->slots != nullptr) {
    for (uint32_t i = 0; i < set->capacity; ++i) {
      const ValueSetSlot& slot = set->slots[i];
      // Inline slots have owned at 0, so their data word is not mistaken for a pointer.
      if (slot.used && slot.key.owned) mem_free(const_cast<char*>(value_bytes(slot.key)));
    }
  }
  mem_free(set->slots);
  mem_free(set->items);
  *set = ValueSet{};
}

bool id_list_append(IdList* list, uint64_t id) {
  if (list->count == 0xFFFFFFFFu) return false;
  // True when the existing chunks are full, which includes the empty list at 0 == 0. Full chunks
  // stay where they are; growth moves the table of chunk pointers alone.
  if (list->count == uint64_t{list->chunk_count} * kIdListChunkIds) {
    if (list->chunk_count == list->chunk_capacity) {
      const uint32_t capacity = list->chunk_capacity == 0 ? 8 : list->chunk_capacity * 2;
      void* grown = mem_realloc(list->chunks, uint64_t{capacity} * sizeof(uint64_t*));
      if (grown == nullptr) return false;
      list->chunks = static_cast<uint64_t**>(grown);
      list->chunk_capacity = capacity;
    }
    auto* chunk = static_cast<uint64_t*>(mem_alloc(uint64_t{kIdListChunkIds} * sizeof(uint64_t)));
    if (chunk == nullptr) return false;
    list->chunks[list->chunk_count++] = chunk;
  }
  // Needs kIdListChunkIds to be 1 << kIdListChunkShift.
  list->chunks[list->count >> kIdListChunkShift][list->count & (kIdListChunkIds - 1)] = id;
  ++list->count;
  return true;
}

void id_list_free(IdList* list) {
  for (uint32_t i = 0; i < list->chunk_count; ++i) mem_free(list->chunks[i]);
  mem_free(list->chunks);
  *list = IdList{};
}

Status arena_copy_text(TextArena* arena, Value* value) {
  if (value->kind != ValueKind::text || value->payload == 0 || value_bytes(*value) == nullptr) return Status{};
  const uint64_t n = value->payload;
  // A text lies within one block, so one longer than a block is refused.
  if (n > kTextArenaBlockBytes) return status_of(ErrorCode::out_of_memory);
  TextArenaBlock* block = arena->newest;
  // What is left of the older block stays unused: new texts go to the newest block alone.
  if (block == nullptr || block->used + n > kTextArenaBlockBytes) {
    auto* fresh = static_cast<TextArenaBlock*>(mem_alloc(sizeof(TextArenaBlock) + kTextArenaBlockBytes));
    if (fresh == nullptr) return status_of(ErrorCode::out_of_memory);
    fresh->previous = arena->newest;
    fresh->used = 0;
    arena->newest = fresh;
    block = fresh;
  }
  char* at = reinterpret_cast<char*>(block + 1) + block->used;
  std::memcpy(at, value_bytes(*value), n);
  block->used += n;
  value_set_bytes(*value, at);
  // The arena holds the bytes now; the value's text must not be used after text_arena_free.
  value->owned = 0;
  return Status{};
}

void text_arena_free(TextArena* arena) {
  TextArenaBlock* block = arena->newest;
  while (block != nullptr) {
    TextArenaBlock* previous = block->previous;
    mem_free(block);
    block = previous;
  }
  arena->newest = nullptr;
}

int compare_values_for_sort(const Value& a, const Value& b, bool exact) {
  const bool an = a.kind == ValueKind::none;
  const bool bn = b.kind == ValueKind::none;
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  // Different kinds tie, a row id and a number included, even where values_equal tells them apart.
  if (a.kind != b.kind) return 0;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (a.kind) {
    case ValueKind::row_id: return cmp(a.payload, b.payload);
    case ValueKind::number: return decimal64_compare(a.payload, b.payload);
    case ValueKind::boolean: return cmp(a.payload & 0xFF, b.payload & 0xFF);
    case ValueKind::date: return cmp(day_of(a), day_of(b));
    case ValueKind::time:
      // The low byte weighs most, so the payloads cannot be compared as integers: bytes 10, 5, 0
      // come after 9, 50, 0, yet 0x00050A is less than 0x003209.
      for (int i = 0; i < 3; ++i) {
        const int c = cmp(payload_byte(a, i), payload_byte(b, i));
        if (c != 0) return c;
      }
      return 0;
    case ValueKind::interval: return cmp(static_cast<int64_t>(a.payload), static_cast<int64_t>(b.payload));
    case ValueKind::text: {
      // A text without data is the empty text: it comes first, and ties
      // with an empty text that has data.
      const char* pa = value_bytes(a);
      const char* pb = value_bytes(b);
      const uint64_t la = pa == nullptr ? 0 : a.payload;
      const uint64_t lb = pb == nullptr ? 0 : b.payload;
      if (exact) {
        const uint64_t n = la < lb ? la : lb;
        // memcmp is skipped for n = 0 because a pointer may be null there.
        const int c = n == 0 ? 0 : std::memcmp(pa, pb, n);
        // Brought to -1 or 1, so that compare_sort_key_values can negate it without overflow.
        if (c != 0) return c < 0 ? -1 : 1;
        return cmp(la, lb);
      }
      return fold_compare(pa == nullptr ? "" : pa, la, pb == nullptr ? "" : pb, lb);
    }
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: {
      int c = cmp(day_of(a), day_of(b));
      for (int i = 4; c == 0 && i < 7; ++i) c = cmp(payload_byte(a, i), payload_byte(b, i));
      if (c != 0) return c;
      if (a.kind == ValueKind::datetime_ms) return cmp(static_cast<uint16_t>(a.data), static_cast<uint16_t>(b.data));
      if (a.kind == ValueKind::datetime_ns) return cmp(static_cast<uint32_t>(a.data), static_cast<uint32_t>(b.data));
      return 0;
    }
    case ValueKind::geo_point: {
      double a1, a2, b1, b2;
      std::memcpy(&a1, &a.payload, 8);
      std::memcpy(&a2, &a.data, 8);
      std::memcpy(&b1, &b.payload, 8);
      std::memcpy(&b2, &b.data, 8);
      const int c = cmp(a1, b1);
      return c != 0 ? c : cmp(a2, b2);
    }
    default: return 0;
  }
}

int compare_sort_key_values(const Value* a_keys, const Value* b_keys, uint32_t count, const SortKeySpec* specs) {
  for (uint32_t k = 0; k < count; ++k) {
    const Value& a = a_keys[k];
    const Value& b = b_keys[k];
    const bool an = a.kind == ValueKind::none;
    const bool bn = b.kind == ValueKind::none;
    if (an && bn) continue;
    if (an != bn) return an ? 1 : -1;  // none last in both directions
    int c = compare_values_for_sort(a, b, is_exact_call(specs[k].expression));
    if (specs[k].descending) c = -c;
    // The first key that differs decides, and later keys are not looked at.
    if (c != 0) return c;
  }
  return 0;
}

namespace {

// Positive when the row l belongs after the row r.
int compare_rows(uint32_t l, uint32_t r, const Value* keys, uint32_t keys_per_row, uint32_t sort_key_count,
                 const SortKeySpec* specs, const uint64_t* tie_values) {
  // Rows lie keys_per_row values apart while sort_key_count of them are compared, so a row can
  // carry values that play no part in the order.
  const int c = compare_sort_key_values(keys + uint64_t{l} * keys_per_row, keys + uint64_t{r} * keys_per_row,
                                        sort_key_count, specs);
  if (c != 0) return c;
  // Given tie values take the place of the row number, and rows equal in them too compare as 0.
  if (tie_values != nullptr) {
    if (tie_values[l] != tie_values[r]) return tie_values[l] < tie_values[r] ? -1 : 1;
    return 0;
  }
  return l < r ? -1 : (l > r ? 1 : 0);
}

}  // namespace

namespace {

struct RowOrder {
  const Value* keys;
  uint32_t keys_per_row;
  uint32_t sort_key_count;
  const SortKeySpec* specs;
  const uint64_t* tie_values;
  bool after(uint32_t l, uint32_t r) const {
    return compare_rows(l, r, keys, keys_per_row, sort_key_count, specs, tie_values) > 0;
  }
};

void comb_sort(uint32_t* order, uint32_t row_count, const RowOrder& o) {
  uint32_t gap = row_count;
  bool swapped = true;
  while (gap > 1 || swapped) {
    // The gap shrinks by 10/13 a pass, for 100 rows 76, 58, 44 and so on, then stays at 1 until a
    // pass swaps nothing.
    gap = static_cast<uint32_t>(uint64_t{gap} * 10 / 13);
    if (uint64_t{gap} * 10 < 14) gap = 1;
    swapped = false;
    for (uint32_t i = 0; i + gap < row_count; ++i) {
      if (o.after(order[i], order[i + gap])) {
        const uint32_t t = order[i];
        order[i] = order[i + gap];
        order[i + gap] = t;
        swapped = true;
      }
    }
  }
}

// Only "after" is asked of the order, which calls different kinds equal:
// the merge sort keeps that to a defined permutation.
void merge_sort(uint32_t* order, uint32_t* scratch, uint32_t n, const RowOrder& o) {
  // merge_sort_items gets a strict before: l goes ahead of r when r belongs after l.
  merge_sort_items(order, scratch, n, [&o](uint32_t l, uint32_t r) { return o.after(r, l); });
}

// An order-keeping 64-bit image of a first sort key: a < b implies
// prefix(a) <= prefix(b), so that equal prefixes alone need the full
// comparison. Only for one kind of value at a time, since different kinds
// compare equal.
struct KeyedRow {
  uint64_t prefix;
  uint32_t row;
};

// Finite decimals by sign, leading digit position and the coefficient
// scaled to 16 digits; false for a word whose position does not fit.
bool number_prefix(uint64_t d, uint64_t* out) {
  if (decimal64_is_nan(d)) {
    *out = ~uint64_t{0};
    return true;
  }
  // Zero sits at the middle, positives above it and negatives below.
  const uint64_t positive_half = uint64_t{1} << 63;
  if (decimal64_is_infinite(d)) {
    *out = decimal64_sign(d) ? 0 : ~uint64_t{0};
    return true;
  }
  uint64_t m = decimal64_coefficient(d);
  if (m == 0) {
    *out = positive_half;
    return true;
  }
  uint32_t digits = 1;
  for (uint64_t t = m; t >= 10; t /= 10) ++digits;
  // Position of the leading digit. 12.5 (125, exponent -1) and 12.50 (1250, exponent -2) both get
  // bias + 2, and both coefficients scale to 1250000000000000, so equal numbers share a prefix.
  const uint32_t top = static_cast<uint32_t>(decimal64_biased_exponent(d)) + digits;
  // The position has 10 bits above the 53 of the coefficient.
  if (top >= 1024 || digits > 16) return false;
  for (uint32_t i = digits; i < 16; ++i) m *= 10;
  // Taking 10^15 off a 16-digit coefficient leaves at most 8999999999999999, which fits 53 bits;
  // 9999999999999999 would spill into the position. For a negative number the result is mirrored
  // below, as the larger magnitude comes first.
  const uint64_t magnitude = (uint64_t{top} << 53) | (m - 1000000000000000ull);
  *out = decimal64_sign(d) ? positive_half - 1 - magnitude : positive_half | magnitude;
  return true;
}

bool value_prefix(const Value& v, bool exact, uint64_t* out) {
  // Flipping the sign bit puts signed days in unsigned order: -1 becomes 0x7FFFFFFF and 0 becomes
  // 0x80000000.
  const auto day_bits = [](const Value& x) { return uint64_t{static_cast<uint32_t>(day_of(x)) ^ 0x80000000u}; };
  switch (v.kind) {
    case ValueKind::row_id: *out = v.payload; return true;
    case ValueKind::number: return number_prefix(v.payload, out);
    case ValueKind::boolean: *out = v.payload & 0xFF; return true;
    case ValueKind::date: *out = day_bits(v); return true;
    // Turns the three bytes round so the heaviest comes first: 0x00050A becomes 0x0A0500.
    case ValueKind::time:
      *out = (v.payload & 0xFF) << 16 | (v.payload & 0xFF00) | ((v.payload >> 16) & 0xFF);
      return true;
    case ValueKind::interval: *out = v.payload ^ (uint64_t{1} << 63); return true;
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: {
      // Eight bits are left for the fraction, so its top byte is taken: 300 and 500 milliseconds
      // both give 1, and the full comparison tells them apart.
      uint64_t fraction = 0;
      if (v.kind == ValueKind::datetime_ms) fraction = static_cast<uint16_t>(v.data) >> 8;
      if (v.kind == ValueKind::datetime_ns) fraction = static_cast<uint32_t>(v.data) >> 24;
      *out = day_bits(v) << 32 | uint64_t{payload_byte(v, 4)} << 24 | uint64_t{payload_byte(v, 5)} << 16 |
             uint64_t{payload_byte(v, 6)} << 8 | fraction;
      return true;
    }
    case ValueKind::text: {
      // Folded order is not byte order; exact texts compare by their bytes.
      if (!exact) return false;
      const char* p = value_bytes(v);
      const uint64_t n = p == nullptr ? 0 : (v.payload < 8 ? v.payload : 8);
      uint64_t x = 0;
      // The first 8 bytes, most significant first, so integer order is byte order; shorter texts
      // are padded with zeros, and texts alike in 8 bytes tie.
      for (uint64_t i = 0; i < 8; ++i) x = x << 8 | (i < n ? static_cast<uint8_t>(p[i]) : 0);
      *out = x;
      return true;
    }
    default: return false;
  }
}

// Fills the prefixes of the rows' first key; false when that key mixes kinds
// or holds one without an image, and the plain sort must serve.
bool fill_prefixes(KeyedRow* keyed, const uint32_t* order, uint32_t n, const RowOrder& o) {
  const bool exact = is_exact_call(o.specs[0].expression);
  const bool descending = o.specs[0].descending != 0;
  ValueKind kind = ValueKind::none;
  for (uint32_t i = 0; i < n; ++i) {
    const Value& v = o.keys[uint64_t{order[i]} * o.keys_per_row];
    keyed[i].row = order[i];
    if (v.kind == ValueKind::none) {
      keyed[i].prefix = ~uint64_t{0};  // last both ways; ties go to the full comparison
      continue;
    }
    if (kind == ValueKind::none) kind = v.kind;
    uint64_t p = 0;
    if (v.kind != kind || !value_prefix(v, exact, &p)) return false;
    // Inverting reverses the order. Descending row id 0 also gets the all-ones prefix of none, and
    // that tie is settled by the full comparison.
    keyed[i].prefix = descending ? ~p : p;
  }
  return true;
}

bool keyed_after(const KeyedRow& l, const KeyedRow& r, const RowOrder& o) {
  if (l.prefix != r.prefix) return l.prefix > r.prefix;
  return o.after(l.row, r.row);
}

// The sort by prefixes; false when it cannot serve (keys or memory).
bool sort_by_prefix(uint32_t* order, uint32_t n, const RowOrder& o) {
  if (o.sort_key_count == 0) return false;
  auto* keyed = static_cast<KeyedRow*>(mem_alloc(uint64_t{n} * 2 * sizeof(KeyedRow)));
  if (keyed == nullptr) return false;
  if (!fill_prefixes(keyed, order, n, o)) {
    mem_free(keyed);
    return false;
  }
  merge_sort_items(keyed, keyed + n, n, [&o](const KeyedRow& l, const KeyedRow& r) { return keyed_after(r, l, o); });
  // order is written here for the first time, so the earlier false returns leave it as it came for
  // the fallback.
  for (uint32_t i = 0; i < n; ++i) order[i] = keyed[i].row;
  mem_free(keyed);
  return true;
}

}  // namespace

// Gives other code the same prefix that sort_by_prefix uses. Two prefixes can be compared when
// their values are of one kind or none and share the spec; equal prefixes do not prove equal keys.
bool sort_key_prefix(const Value& v, const SortKeySpec& spec, uint64_t* out) {
  if (v.kind == ValueKind::none) {
    *out = ~uint64_t{0};
    return true;
  }
  uint64_t p = 0;
  if (!value_prefix(v, is_exact_call(spec.expression), &p)) return false;
  *out = spec.descending != 0 ? ~p : p;
  return true;
}

void sort_row_keys(uint32_t* order, uint32_t row_count, const Value* keys, uint32_t keys_per_row,
                   uint32_t sort_key_count, const SortKeySpec* specs, const uint64_t* tie_values) {
  if (row_count < 2) return;
  const RowOrder o{keys, keys_per_row, sort_key_count, specs, tie_values};
  // Short inputs pass no scratch, which relies on merge_sort_items needing none up to kSortRun
  // rows.
  if (row_count <= kSortRun) {
    merge_sort(order, nullptr, row_count, o);
    return;
  }
  if (sort_by_prefix(order, row_count, o)) return;
  // Without room for the merge buffer the in-place comb sort serves; with a
  // consistent key order the row-number tie-break makes both give one order.
  auto* scratch = static_cast<uint32_t*>(mem_alloc(uint64_t{row_count} * sizeof(uint32_t)));
  if (scratch == nullptr) {
    comb_sort(order, row_count, o);
    return;
  }
  merge_sort(order, scratch, row_count, o);
  mem_free(scratch);
}

SortKeyBuffer* sort_keys_create(uint32_t keys_per_row, uint64_t budget) {
  auto* buffer = static_cast<SortKeyBuffer*>(mem_alloc(sizeof(SortKeyBuffer)));
  if (buffer == nullptr) return nullptr;
  new (buffer) SortKeyBuffer();
  buffer->keys_per_row = keys_per_row;
  buffer->budget = budget;
  // 12 is a uint64_t payload and a uint32_t order entry. With 2 keys a row costs 60, so a budget
  // of 600 takes 10 rows; copied text is not counted.
  buffer->bytes_per_row = 24ull * keys_per_row + 12;
  return buffer;
}

Status sort_keys_add_row(SortKeyBuffer* b, const Value* keys, uint32_t key_count, uint64_t payload) {
  const Status oom = status_of(ErrorCode::out_of_memory);
  // A budget of 0 sets no limit. Rows from before a reset still count against it.
  if (b->budget != 0 && b->budget < (b->rows_before + b->row_count + 1) * b->bytes_per_row) return oom;
  if (b->row_count == b->capacity) {
    if (b->capacity >= 0x80000000u) return oom;
    const uint32_t capacity = b->capacity == 0 ? 64 : b->capacity * 2;
    // Each array's new address is stored at once and capacity raised last: if a later realloc
    // fails, the pointers are valid and the old capacity still holds for all three.
    void* p = mem_realloc(b->payloads, uint64_t{capacity} * sizeof(uint64_t));
    if (p == nullptr) return oom;
    b->payloads = static_cast<uint64_t*>(p);
    p = mem_realloc(b->keys, uint64_t{capacity} * b->keys_per_row * sizeof(Value));
    if (p == nullptr) return oom;
    b->keys = static_cast<Value*>(p);
    p = mem_realloc(b->order, uint64_t{capacity} * sizeof(uint32_t));
    if (p == nullptr) return oom;
    b->order = static_cast<uint32_t*>(p);
    b->capacity = capacity;
  }
  Value* row = b->keys + uint64_t{b->row_count} * b->keys_per_row;
  for (uint32_t k = 0; k < b->keys_per_row; ++k) {
    // Missing keys become none and surplus ones are dropped.
    Value v = k < key_count ? keys[k] : Value{};
    v.owned = 0;
    const Status s = arena_copy_text(&b->arena, &v);
    // row_count has not moved, so the next call writes over the unfinished row.
    if (!s.ok()) return s;
    if (v.kind == ValueKind::text) b->text_bytes += v.payload;
    row[k] = v;
  }
  b->payloads[b->row_count] = payload;
  b->order[b->row_count] = b->row_count;
  ++b->row_count;
  return Status{};
}

void sort_keys_finish(SortKeyBuffer* b, uint32_t sort_key_count, const SortKeySpec* specs) {
  // Without tie values the row number decides, so rows with equal keys keep the order they were
  // added in.
  if (b->row_count >= 2)
    sort_row_keys(b->order, b->row_count, b->keys, b->keys_per_row, sort_key_count, specs, nullptr);
}

const uint64_t* sort_keys_row_at(const SortKeyBuffer* b, uint32_t i) {
  if (i >= b->row_count) return nullptr;
  // The pointer goes stale when a later sort_keys_add_row reallocates payloads, and when the
  // buffer is freed.
  return &b->payloads[b->order[i]];
}

uint32_t sort_keys_count(const SortKeyBuffer* b) { return b->row_count; }

void sort_keys_reset(SortKeyBuffer* b) {
  // The arrays stay for reuse; the texts go, and with row_count at 0 the old keys pointing to them
  // are out of reach.
  b->rows_before += b->row_count;
  b->row_count = 0;
  b->text_bytes = 0;
  text_arena_free(&b->arena);
}

void sort_keys_free(SortKeyBuffer* b) {
  if (b == nullptr) return;
  mem_free(b->payloads);
  mem_free(b->keys);
  mem_free(b->order);
  // The arena is a field of the buffer, so it goes first.
  text_arena_free(&b->arena);
  mem_free(b);
}

}  // namespace zeq
