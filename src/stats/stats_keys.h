// The fixed-width encodings every column statistic is held over, and the one
// content hash of the statistics.
//
// An order key is an unsigned 64-bit number whose unsigned order follows
// the order of the values of one column type (numbers, dates, times,
// datetimes); -0 takes the key of +0. A text key holds the first 16 folded
// bytes (prefix key), the last 8 reversed (suffix key), the folded length
// and optionally a 256-bit set of byte bigrams. Value hashes are XXH64
// (seed 0) of an order key's eight little-endian bytes or of a folded text.
// All of these are stored formats: they are reproduced bit for bit.
//
// Folding: A-Z to a-z for pure ASCII, else the simple case folding of every
// (leniently decoded) character, re-encoded in UTF-8, so that two texts the
// engine calls equal without `exact` fold to the same bytes.
//
// Pure functions, any thread; only folded_text_hash of a text over 1,024
// bytes allocates (accounted).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/value.h"

namespace zeq {

inline constexpr uint8_t kFormKey = 0;
inline constexpr uint8_t kFormText = 1;
inline constexpr uint8_t kFormGeo = 2;
inline constexpr uint8_t kFormNone = 255;
inline constexpr uint32_t kFoldedTextCapacity = 1544;
inline constexpr uint32_t kFilterBlockBytes = 32;

// The form of a column type: key (number, date, time, the datetimes), text
// (the four tiers), geo-point, else none.
uint8_t column_form(uint8_t column_type);

uint64_t xxh64(const void* bytes, size_t length);
// The hash of the folded text; ok false (answer 0) when it cannot be folded
// or a buffer is refused.
uint64_t folded_text_hash(const char* text, size_t length, bool* ok);

// Split-block Bloom filter of `count` 32-byte blocks.
bool sbbf_may_contain(const uint8_t* blocks, uint32_t count, uint64_t hash);
void sbbf_insert(uint8_t* blocks, uint32_t count, uint64_t hash);

bool value_order_key(uint8_t column_type, const Value& value, uint64_t* key);
// A date compared with a datetime column meets the moments whose day in the
// session's zone (at most 14 hours from UTC) is the date's: the key of a
// moment a day before it (`low`), or two days after it, bounds them all.
// False for other types and values.
bool date_moment_bound(uint8_t column_type, const Value& value, bool low, uint64_t* key);

namespace stats_key_detail {

// Doubles order as unsigned keys once the sign is folded in; -0 is +0.
inline uint64_t double_key(double d) {
  if (d == 0.0) d = 0.0;
  const uint64_t b = std::bit_cast<uint64_t>(d);
  return (b >> 63) == 0 ? b | (uint64_t{1} << 63) : ~b;
}

inline constexpr double kExactPowers[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A stored number as decimal64_to_double reads it. A coefficient below
// 2^53 with an exponent within 22 has one correctly rounded answer, one
// multiplication or division of exact operands, so that case is done here;
// every other goes the general way.
inline double stored_number(Decimal64 d) {
  if (decimal64_is_finite(d)) {
    const uint64_t m = decimal64_coefficient(d);
    const int32_t e = decimal64_biased_exponent(d) - kDecimal64Bias;
    if (m < (uint64_t{1} << 53) && e >= -22 && e <= 22) {
      if (m == 0) return 0.0;
      const double r = static_cast<double>(m);
      const double x = e >= 0 ? r * kExactPowers[e] : r / kExactPowers[-e];
      return decimal64_sign(d) != 0 ? -x : x;
    }
  }
  return decimal64_to_double(&d);
}

inline uint64_t day_bits(int32_t day) { return static_cast<uint32_t>(day) ^ 0x80000000u; }

inline uint64_t datetime_key(int32_t day, uint32_t hour, uint32_t minute, uint32_t second) {
  return (day_bits(day) * 86400 + uint64_t{hour} * 3600 + uint64_t{minute} * 60 + second) << 15;
}

}  // namespace stats_key_detail

// Inline: a build computes one for every cell of a key column.
inline bool cell_order_key(uint8_t type, const uint8_t* c, size_t n, uint64_t* key) {
  if (c == nullptr) return false;
  switch (type) {
    case 1: {
      if (n < 8) return false;
      const Decimal64 d = load_u64_le(n, c, 0);
      if (decimal64_is_nan(d)) return false;
      const double x = stats_key_detail::stored_number(d);
      if (x != x) return false;
      *key = stats_key_detail::double_key(x);
      return true;
    }
    case 8:
      if (n < 4) return false;
      *key = stats_key_detail::day_bits(static_cast<int32_t>(load_u32_le(n, c, 0)));
      return true;
    case 9:
      if (n < 3) return false;
      *key = uint64_t{c[0]} << 12 | uint64_t{c[1]} << 6 | c[2];
      return true;
    case 10:
    case 11:
    case 12: {
      const size_t need = type == 10 ? 7 : (type == 11 ? 9 : 11);
      if (n < need) return false;
      uint64_t k = stats_key_detail::datetime_key(static_cast<int32_t>(load_u32_le(n, c, 0)), c[4], c[5], c[6]);
      if (type == 11) k |= (uint64_t{load_u16_le(n, c, 7)} << 5) & 0x7FE0;
      if (type == 12) k |= (uint64_t{load_u32_le(n, c, 7)} >> 15) & 0x7FFF;
      *key = k;
      return true;
    }
    default: return false;
  }
}

struct TextKey {
  uint64_t prefix_high = 0;  // folded bytes 0-7, big-endian
  uint64_t prefix_low = 0;   // folded bytes 8-15
  uint64_t suffix = 0;       // the last up to 8 folded bytes, last one highest
  uint16_t length = 0;       // folded length, capped at 65,535
  uint8_t bigrams[32] = {};
  uint8_t zero[6] = {};
};
static_assert(sizeof(TextKey) == 64);

// The folded form into out (kFoldedTextCapacity bytes); -1 when it does not fit.
int32_t fold_for_stats(const char* text, size_t length, uint8_t* out);
bool text_key(const char* text, size_t length, bool with_bigrams, TextKey* out);
// The same key from text already folded.
void text_key_of_folded(const uint8_t* folded, size_t length, bool with_bigrams, TextKey* out);
uint64_t text_quantile_prefix(const char* text, size_t length);
// The prefix, suffix and length of text_key, without the bigram set.
struct TextBounds {
  uint64_t prefix_high = 0;
  uint64_t prefix_low = 0;
  uint64_t suffix = 0;
  uint16_t length = 0;
};
bool text_key_bounds(const char* text, size_t length, TextBounds* out);

// From a stored cell: text form is a u16 length then the bytes; key form
// hashes the cell's order key.
bool value_hash(uint8_t form, uint8_t column_type, const uint8_t* cell, size_t length, uint64_t* hash);
// The hash of an order key: xxh64 of its eight little-endian bytes, unrolled
// because every key of a build goes through it.
inline uint64_t key_hash(uint64_t key) {
  constexpr uint64_t p1 = 0x9E3779B185EBCA87ull, p2 = 0xC2B2AE3D27D4EB4Full, p3 = 0x165667B19E3779F9ull;
  constexpr uint64_t p4 = 0x85EBCA77C2B2AE63ull, p5 = 0x27D4EB2F165667C5ull;
  uint64_t h = p5 + 8;
  h ^= std::rotl(key * p2, 31) * p1;
  h = std::rotl(h, 27) * p1 + p4;
  h ^= h >> 33;
  h *= p2;
  h ^= h >> 29;
  h *= p3;
  return h ^ (h >> 32);
}

}  // namespace zeq
