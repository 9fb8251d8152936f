/*
 * Turns cell values into the 64-bit keys, text bounds and hashes that statistics compare, and sets
 * and tests such hashes in block filters. Text is folded first, so spellings that differ only in
 * ASCII case give the same key and hash. Pure ASCII text takes a shorter path, which must give the
 * same result as fold_text followed by text_key_of_folded. value_hash ties the parts together by
 * hashing a cell's folded text or its order key.
 */
#include "stats/stats_keys.h"

#include <bit>
#include <cstring>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "table/unique_keys.h"

namespace zeq {

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

constexpr uint32_t kSalt[8] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                               0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};

uint64_t read64(const uint8_t* p) { return load_u64_le(8, p, 0); }
uint32_t read32(const uint8_t* p) { return load_u32_le(4, p, 0); }

uint64_t xx_round(uint64_t acc, uint64_t input) {
  acc += input * kP2;
  acc = std::rotl(acc, 31);
  return acc * kP1;
}

uint64_t xx_merge(uint64_t acc, uint64_t value) {
  acc ^= xx_round(0, value);
  return acc * kP1 + kP4;
}

constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t word_at(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The first n (below 8) bytes as a little-endian word, zero above: two
// overlapping loads, or three single bytes, that never read past the text.
uint64_t partial_word(const char* p, size_t n) {
  if (n >= 4) {
    // For n = 5 the loads cover bytes 0-3 and 1-4, the second shifted up by 8 bits; the shared
    // bytes land on themselves, so the OR leaves them unchanged.
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return low | uint64_t{high} << (8 * (n - 4));
  }
  if (n == 0) return 0;
  const auto byte = [p](size_t i) { return uint64_t{static_cast<uint8_t>(p[i])} << (8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

bool all_ascii(const char* text, size_t length) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) seen |= word_at(text + i);
  for (; i < length; ++i) seen |= static_cast<unsigned char>(text[i]);
  return (seen & kHighBits) == 0;
}

void lower_copy(const char* text, size_t length, uint8_t* out) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t w = ascii_lower_word(word_at(text + i));
    std::memcpy(out + i, &w, 8);
  }
  for (; i < length; ++i) out[i] = static_cast<uint8_t>(ascii_lower(text[i]));
}

// The bounds of a pure ASCII text's key, straight from its bytes.
void ascii_text_bounds(const char* t, size_t n, TextBounds* out) {
  *out = TextBounds{};
  if (n == 0) return;
  // The swap makes the first byte the most significant, so comparing the words as integers
  // compares the texts byte by byte; missing bytes are zero, which sorts "ab" before "abc".
  out->prefix_high = __builtin_bswap64(ascii_lower_word(n >= 8 ? word_at(t) : partial_word(t, n)));
  if (n > 8) {
    out->prefix_low = __builtin_bswap64(ascii_lower_word(n >= 16 ? word_at(t + 8) : partial_word(t + 8, n - 8)));
  }
  // No swap here: a little-endian load already has the last byte on top. A shorter text is shifted
  // up to the same place, "abc" by 40 bits, so that 'c' leads.
  out->suffix = n >= 8 ? ascii_lower_word(word_at(t + n - 8)) : ascii_lower_word(partial_word(t, n)) << (8 * (8 - n));
  out->length = static_cast<uint16_t>(n);
}

void ascii_text_key(const char* t, size_t n, bool with_bigrams, TextKey* out) {
  *out = TextKey{};
  TextBounds bounds;
  ascii_text_bounds(t, n, &bounds);
  out->prefix_high = bounds.prefix_high;
  out->prefix_low = bounds.prefix_low;
  out->suffix = bounds.suffix;
  out->length = bounds.length;
  if (with_bigrams) {
    for (size_t i = 0; i + 1 < n; ++i) {
      const uint32_t x = static_cast<uint8_t>(ascii_lower(t[i])), y = static_cast<uint8_t>(ascii_lower(t[i + 1]));
      // The pair picks one of 256 bits, number (131x + y) mod 256, because -125 equals 131 mod 256
      // and 3 mod 8. For "ab" that is 12805 mod 256 = 5: byte 0, bit 5. text_key_of_folded must
      // use the same formula, or ASCII and folded texts would disagree.
      out->bigrams[((y - 125 * x) & 0xFF) >> 3] |= static_cast<uint8_t>(1u << ((3 * x + y) & 7));
    }
  }
}

}  // namespace

using namespace stats_key_detail;

// The types given kFormKey here are the ones value_order_key has cases for; the two lists have to
// change together.
uint8_t column_form(uint8_t type) {
  if (type == 1 || (type >= 8 && type <= 12)) return kFormKey;
  if (type >= 4 && type <= 7) return kFormText;
  if (type == 13) return kFormGeo;
  return kFormNone;
}

// XXH64 with seed 0: 32-byte stripes run through four lanes, then what remains goes in steps of 8,
// 4 and 1. A 45-byte input takes one of each.
uint64_t xxh64(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  const uint8_t* end = p + length;
  uint64_t h;
  if (length >= 32) {
    uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    while (end - p >= 32) {
      v1 = xx_round(v1, read64(p));
      v2 = xx_round(v2, read64(p + 8));
      v3 = xx_round(v3, read64(p + 16));
      v4 = xx_round(v4, read64(p + 24));
      p += 32;
    }
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = xx_merge(h, v1);
    h = xx_merge(h, v2);
    h = xx_merge(h, v3);
    h = xx_merge(h, v4);
  } else {
    h = kP5;
  }
  h += length;
  while (end - p >= 8) {
    h ^= xx_round(0, read64(p));
    h = std::rotl(h, 27) * kP1 + kP4;
    p += 8;
  }
  if (end - p >= 4) {
    h ^= uint64_t{read32(p)} * kP1;
    h = std::rotl(h, 23) * kP2 + kP3;
    p += 4;
  }
  while (p < end) {
    h ^= uint64_t{*p} * kP5;
    h = std::rotl(h, 11) * kP1;
    ++p;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

// A returned 0 can also be a real hash, so callers have to look at ok, which stays false for a
// null text with a length, a failed allocation or a failed fold.
uint64_t folded_text_hash(const char* text, size_t length, bool* ok) {
  *ok = false;
  if (length > 0 && text == nullptr) return 0;
  const uint64_t capacity = uint64_t{3} * length / 2 + 4;
  uint8_t stack[1540];
  uint8_t* buffer = stack;
  // Up to 1024 bytes the stack buffer is enough, as 3 * 1024 / 2 + 4 is exactly 1540; at 1025 the
  // capacity is 1541 and the heap is used.
  if (3 * length >= 3074) {
    buffer = static_cast<uint8_t*>(mem_alloc(capacity));
    if (buffer == nullptr) return 0;
  }
  int32_t folded = 0;
  if (all_ascii(text, length)) {
    lower_copy(text, length, buffer);
    folded = static_cast<int32_t>(length);
  } else {
    folded = fold_text(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length), buffer,
                       static_cast<uint32_t>(capacity));
  }
  uint64_t h = 0;
  if (folded >= 0) {
    h = xxh64(buffer, static_cast<size_t>(folded));
    *ok = true;
  }
  if (buffer != stack) mem_free(buffer);
  return h;
}

// The upper half of the hash scales to a block below count (0x80000000 with 10 blocks gives 5),
// and the lower half picks one bit in each of the block's eight words. One clear bit proves the
// hash was not inserted; all set means only that it may have been.
bool sbbf_may_contain(const uint8_t* blocks, uint32_t count, uint64_t hash) {
  if (count == 0 || blocks == nullptr) return false;
  const uint64_t block = (uint64_t{count} * (hash >> 32)) >> 32;
  const uint8_t* b = blocks + block * kFilterBlockBytes;
  const uint32_t key = static_cast<uint32_t>(hash);
  for (int i = 0; i < 8; ++i) {
    const uint32_t bit = (key * kSalt[i]) >> 27;
    if (((read32(b + 4 * i) >> bit) & 1) == 0) return false;
  }
  return true;
}

// Must derive block and bits as sbbf_may_contain does, with the same count, or inserted hashes
// would be reported absent. Bits are only set here, not cleared.
void sbbf_insert(uint8_t* blocks, uint32_t count, uint64_t hash) {
  if (count == 0 || blocks == nullptr) return;
  const uint64_t block = (uint64_t{count} * (hash >> 32)) >> 32;
  uint8_t* b = blocks + block * kFilterBlockBytes;
  const uint32_t key = static_cast<uint32_t>(hash);
  for (int i = 0; i < 8; ++i) {
    const uint32_t bit = (key * kSalt[i]) >> 27;
    const uint32_t word = read32(b + 4 * i) | (uint32_t{1} << bit);
    std::memcpy(b + 4 * i, &word, 4);  // little-endian host
  }
}

// False means the column type has no order key, the value's kind does not belong to it or the
// number is NaN; the key is then left untouched.
bool value_order_key(uint8_t type, const Value& v, uint64_t* key) {
  switch (type) {
    case 1: {
      double d;
      if (v.kind == ValueKind::row_id) {
        d = static_cast<double>(v.payload);
      } else if (v.kind == ValueKind::number) {
        if (decimal64_is_nan(v.payload)) return false;
        d = decimal64_to_double(&v.payload);
      } else {
        return false;
      }
      if (d != d) return false;
      *key = double_key(d);
      return true;
    }
    case 8:
      if (v.kind != ValueKind::date) return false;
      *key = day_bits(value_day(v));
      return true;
    // Payload bytes run hour, minute, second from the lowest; the key reverses that so the hour
    // weighs most. 13:05:09 becomes 13 * 4096 + 5 * 64 + 9 = 53577.
    case 9:
      if (v.kind != ValueKind::time) return false;
      *key = (v.payload & 0xFF) << 12 | ((v.payload >> 8) & 0xFF) << 6 | ((v.payload >> 16) & 0xFF);
      return true;
    case 10:
    case 11:
    case 12: {
      const ValueKind want = type == 10 ? ValueKind::datetime
                                        : (type == 11 ? ValueKind::datetime_ms : ValueKind::datetime_ns);
      if (v.kind != want) return false;
      uint64_t k = datetime_key(value_day(v), value_hour(v), value_minute(v), value_second(v));
      if (type == 11) k |= (uint64_t{value_millis(v)} << 5) & 0x7FE0;
      // Dropping 15 bits turns 999999999 nanoseconds into 30517, which fits the 15-bit field.
      // Moments within one step of 32768 ns share a key, so equal keys do not prove equal values.
      if (type == 12) k |= (uint64_t{value_nanos(v)} >> 15) & 0x7FFF;
      *key = k;
      return true;
    }
    default: return false;
  }
}

bool date_moment_bound(uint8_t type, const Value& v, bool low, uint64_t* key) {
  if (type < 10 || type > 12 || v.kind != ValueKind::date) return false;
  const int32_t day = value_day(v);
  // Keeps day - 1 and day + 2 inside int32_t. Day 100 gives midnight of day 99 as the low bound
  // and midnight of day 102 as the high one.
  if (day <= INT32_MIN + 1 || day >= INT32_MAX - 2) return false;
  *key = low ? datetime_key(day - 1, 0, 0, 0) : datetime_key(day + 2, 0, 0, 0);
  return true;
}

int32_t fold_for_stats(const char* text, size_t length, uint8_t* out) {
  if (length > 0 && text == nullptr) return -1;
  if (all_ascii(text, length)) {
    if (length > kFoldedTextCapacity) return -1;
    lower_copy(text, length, out);
    return static_cast<int32_t>(length);
  }
  if (length > 0xFFFFFFFFu) return -1;
  return fold_text(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length), out, kFoldedTextCapacity);
}

void text_key_of_folded(const uint8_t* f, size_t n, bool with_bigrams, TextKey* out) {
  *out = TextKey{};
  for (size_t i = 0; i < 8; ++i) {
    if (i < n) out->prefix_high |= uint64_t{f[i]} << (56 - 8 * i);
    if (8 + i < n) out->prefix_low |= uint64_t{f[8 + i]} << (56 - 8 * i);
  }
  for (size_t i = 0; i < 8 && i < n; ++i) out->suffix |= uint64_t{f[n - 1 - i]} << (56 - 8 * i);
  out->length = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
  if (with_bigrams) {
    for (size_t i = 0; i + 1 < n; ++i) {
      const uint32_t x = f[i], y = f[i + 1];
      out->bigrams[((y - 125 * x) & 0xFF) >> 3] |= static_cast<uint8_t>(1u << ((3 * x + y) & 7));
    }
  }
}

bool text_key(const char* text, size_t length, bool with_bigrams, TextKey* out) {
  if (length > 0 && text == nullptr) return false;
  if (all_ascii(text, length)) {
    if (length > kFoldedTextCapacity) return false;
    ascii_text_key(text, length, with_bigrams, out);
    return true;
  }
  uint8_t folded[kFoldedTextCapacity];
  const int32_t n = fold_for_stats(text, length, folded);
  if (n < 0) return false;
  text_key_of_folded(folded, static_cast<size_t>(n), with_bigrams, out);
  return true;
}

bool text_key_bounds(const char* text, size_t length, TextBounds* out) {
  if (length > 0 && text == nullptr) return false;
  if (all_ascii(text, length)) {
    if (length > kFoldedTextCapacity) return false;
    ascii_text_bounds(text, length, out);
    return true;
  }
  TextKey key;
  if (!text_key(text, length, false, &key)) return false;
  *out = TextBounds{key.prefix_high, key.prefix_low, key.suffix, key.length};
  return true;
}

uint64_t text_quantile_prefix(const char* text, size_t length) {
  if (length == 0 || text == nullptr) return 0;
  const size_t head = length < 8 ? length : 8;
  // When the first 8 bytes are ASCII the rest does not matter, because lowering keeps their
  // number; otherwise up to 64 bytes are folded. 0 comes back for an empty or null text and for
  // one that cannot be folded.
  if (all_ascii(text, head)) {
    uint64_t k = 0;
    for (size_t i = 0; i < head; ++i) k |= uint64_t{static_cast<uint8_t>(ascii_lower(text[i]))} << (56 - 8 * i);
    return k;
  }
  TextKey key;
  if (!text_key(text, length < 64 ? length : 64, false, &key)) return 0;
  return key.prefix_high;
}

bool value_hash(uint8_t form, uint8_t type, const uint8_t* cell, size_t length, uint64_t* hash) {
  if (form == kFormText) {
    if (cell == nullptr || length < 2) return false;
    const uint16_t n = load_u16_le(length, cell, 0);
    // The cell begins with a 2-byte little-endian length; a 5-byte text needs at least 7 bytes
    // here, and a shorter cell is refused before its text is read.
    if (length < size_t{n} + 2) return false;
    bool ok = false;
    *hash = folded_text_hash(reinterpret_cast<const char*>(cell + 2), n, &ok);
    return ok;
  }
  if (form != kFormKey) return false;
  uint64_t key = 0;
  if (!cell_order_key(type, cell, length, &key)) return false;
  *hash = key_hash(key);
  return true;
}

}  // namespace zeq
