#include "core/checksum.h"

#include <array>
#include <bit>
#include <cstring>

#include "platform/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZEQ_CRC_CLMUL 1
#endif

namespace zeq {

namespace {

constexpr uint32_t kCrc32Reflected = 0xEDB88320u;
constexpr uint64_t kCrc64Reflected = 0xC96C5795D7870F42ull;

template <typename T>
using CrcTables = std::array<std::array<T, 256>, 8>;

// Table 0 is the byte-wise table; table k advances table k-1 by one more zero
// byte, so that eight bytes are taken in one round of eight look-ups.
template <typename T>
constexpr CrcTables<T> make_tables(T polynomial) {
  CrcTables<T> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    T r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ polynomial : r >> 1;
    t[0][i] = r;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr CrcTables<uint32_t> kCrc32Tables = make_tables<uint32_t>(kCrc32Reflected);
constexpr CrcTables<uint64_t> kCrc64Tables = make_tables<uint64_t>(kCrc64Reflected);

static_assert(kCrc32Tables[0][1] == 0x77073096u);
static_assert(kCrc64Tables[0][1] == 0xB32E4CBE03A75F6Full);

inline uint64_t read_u64_le(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint32_t crc32_tables(uint32_t crc, uint64_t length, const unsigned char* p) {
  const auto& t = kCrc32Tables;
  while (length >= 8) {
    uint64_t word = read_u64_le(p) ^ crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^ t[4][(word >> 24) & 0xFF] ^
          t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^ t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

uint64_t crc64_tables(uint64_t crc, uint64_t length, const unsigned char* p) {
  const auto& t = kCrc64Tables;
  while (length >= 8) {
    uint64_t word = read_u64_le(p) ^ crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^ t[4][(word >> 24) & 0xFF] ^
          t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^ t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if ZEQ_CRC_CLMUL

// Folding. A 16-byte block, loaded little-endian, holds the coefficients of a
// polynomial A of degree below 128 with bit i standing for x^(127-i) (the
// reflected order of these CRCs). A block followed by D more bits of message
// weighs A * x^D, and A * x^D is congruent, modulo the CRC polynomial P, to
//   hi(A) * (x^(D+64) mod P) + lo(A) * (x^D mod P),
// where hi(A) is the low quadword (the 64 highest coefficients). Both products
// fit in 128 bits, so a block can be added into the block D bits later and the
// CRC of the message does not change. A carry-less product of two reflected
// quadwords comes out one degree short, which the keys make up by using
// x^(D+63) and x^(D-1). When one block is left, the table routine finishes it
// from a zero register: the start register was added into the first block,
// which gives the same CRC as starting from it.

constexpr uint64_t reverse_bits(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

// x^e mod P for the CRC-32 polynomial (coefficient d at bit d).
constexpr uint64_t crc32_x_pow_mod(unsigned e) {
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= 0x104C11DB7ull;
  }
  return r;
}

// x^e mod P for the CRC-64/XZ polynomial.
constexpr uint64_t crc64_x_pow_mod(unsigned e) {
  uint64_t r = 1;
  for (unsigned i = 0; i < e; ++i) {
    uint64_t carry = r >> 63;
    r <<= 1;
    if (carry) r ^= 0x42F0E1EBA9EA3693ull;
  }
  return r;
}

struct FoldKeys {
  uint64_t by4_low, by4_high;  // distance 512 bits: four blocks in flight
  uint64_t by1_low, by1_high;  // distance 128 bits
  uint64_t by8_low, by8_high;  // distance 1024 bits: eight blocks in four 256-bit registers
};

template <uint64_t (*XPowMod)(unsigned)>
constexpr FoldKeys make_fold_keys() {
  return FoldKeys{reverse_bits(XPowMod(512 + 63)), reverse_bits(XPowMod(512 - 1)),   reverse_bits(XPowMod(128 + 63)),
                  reverse_bits(XPowMod(128 - 1)),  reverse_bits(XPowMod(1024 + 63)), reverse_bits(XPowMod(1024 - 1))};
}

constexpr FoldKeys kCrc32Keys = make_fold_keys<crc32_x_pow_mod>();
constexpr FoldKeys kCrc64Keys = make_fold_keys<crc64_x_pow_mod>();

__attribute__((target("pclmul"))) inline __m128i fold_block(__m128i x, __m128i keys, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(x, keys, 0x00);
  __m128i high = _mm_clmulepi64_si128(x, keys, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i load_block(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Folds the whole 16-byte blocks of a range of at least 64 bytes (the seed
// added into the first) down to one block, written to `rest`; answers how many
// bytes it took.
__attribute__((target("pclmul"))) uint64_t fold_range(const unsigned char* p, uint64_t length, __m128i seed,
                                                      const FoldKeys& k, unsigned char rest[16]) {
  const __m128i by4 = _mm_set_epi64x(static_cast<long long>(k.by4_high), static_cast<long long>(k.by4_low));
  const __m128i by1 = _mm_set_epi64x(static_cast<long long>(k.by1_high), static_cast<long long>(k.by1_low));
  __m128i x0 = _mm_xor_si128(load_block(p), seed);
  __m128i x1 = load_block(p + 16);
  __m128i x2 = load_block(p + 32);
  __m128i x3 = load_block(p + 48);
  uint64_t done = 64;
  while (length - done >= 64) {
    x0 = fold_block(x0, by4, load_block(p + done));
    x1 = fold_block(x1, by4, load_block(p + done + 16));
    x2 = fold_block(x2, by4, load_block(p + done + 32));
    x3 = fold_block(x3, by4, load_block(p + done + 48));
    done += 64;
  }
  __m128i x = fold_block(x0, by1, x1);
  x = fold_block(x, by1, x2);
  x = fold_block(x, by1, x3);
  while (length - done >= 16) {
    x = fold_block(x, by1, load_block(p + done));
    done += 16;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  return done;
}

// The same folding with 256-bit registers, each holding two blocks side by
// side: four registers keep eight blocks in flight, 128 bytes a round. At
// the end the eight blocks are folded into one, one 128-bit step at a time,
// and the 16-byte blocks left are folded in as above. Needs 256 bytes.
__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i fold_wide(__m256i x, __m256i keys, __m256i next) {
  const __m256i low = _mm256_clmulepi64_epi128(x, keys, 0x00);
  const __m256i high = _mm256_clmulepi64_epi128(x, keys, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}

__attribute__((target("avx2"))) inline __m256i load_wide(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint64_t fold_range_wide(const unsigned char* p, uint64_t length,
                                                                           __m128i seed, const FoldKeys& k,
                                                                           unsigned char rest[16]) {
  const __m256i by8 = _mm256_set_epi64x(static_cast<long long>(k.by8_high), static_cast<long long>(k.by8_low),
                                        static_cast<long long>(k.by8_high), static_cast<long long>(k.by8_low));
  const __m128i by1 = _mm_set_epi64x(static_cast<long long>(k.by1_high), static_cast<long long>(k.by1_low));
  __m256i y0 = _mm256_xor_si256(load_wide(p), _mm256_zextsi128_si256(seed));
  __m256i y1 = load_wide(p + 32);
  __m256i y2 = load_wide(p + 64);
  __m256i y3 = load_wide(p + 96);
  uint64_t done = 128;
  while (length - done >= 128) {
    y0 = fold_wide(y0, by8, load_wide(p + done));
    y1 = fold_wide(y1, by8, load_wide(p + done + 32));
    y2 = fold_wide(y2, by8, load_wide(p + done + 64));
    y3 = fold_wide(y3, by8, load_wide(p + done + 96));
    done += 128;
  }
  const __m128i blocks[8] = {_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1),
                             _mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1),
                             _mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                             _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1)};
  __m128i x = blocks[0];
  for (int i = 1; i < 8; ++i) x = fold_block(x, by1, blocks[i]);
  while (length - done >= 16) {
    x = fold_block(x, by1, load_block(p + done));
    done += 16;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
  return done;
}

constexpr uint64_t kFoldMinimum = 64;
constexpr uint64_t kWideFoldMinimum = 256;

// Which folding a range of this length gets: 0 none (tables only), 1 the
// 128-bit one, 2 the 256-bit one.
inline int fold_kind(uint64_t length) {
  if (length < kFoldMinimum) return 0;
  const platform::SimdLevel level = platform::simd_level();
  if (level < platform::SimdLevel::sse42) return 0;
  if (length >= kWideFoldMinimum && level >= platform::SimdLevel::avx2 && platform::cpu_has_vpclmulqdq()) return 2;
  return 1;
}

#endif  // ZEQ_CRC_CLMUL

}  // namespace

uint32_t crc32_update_tables(uint32_t crc, uint64_t length, const void* bytes) {
  if (length == 0) return crc;
  return crc32_tables(crc, length, static_cast<const unsigned char*>(bytes));
}

uint64_t crc64_update_tables(uint64_t crc, uint64_t length, const void* bytes) {
  if (length == 0) return crc;
  return crc64_tables(crc, length, static_cast<const unsigned char*>(bytes));
}

uint32_t crc32_update(uint32_t crc, uint64_t length, const void* bytes) {
  if (length == 0) return crc;
  const auto* p = static_cast<const unsigned char*>(bytes);
#if ZEQ_CRC_CLMUL
  if (const int kind = fold_kind(length); kind != 0) {
    unsigned char rest[16];
    const uint64_t done = kind == 2
                              ? fold_range_wide(p, length, _mm_cvtsi32_si128(static_cast<int>(crc)), kCrc32Keys, rest)
                              : fold_range(p, length, _mm_cvtsi32_si128(static_cast<int>(crc)), kCrc32Keys, rest);
    crc = crc32_tables(0, sizeof rest, rest);
    return crc32_tables(crc, length - done, p + done);
  }
#endif
  return crc32_tables(crc, length, p);
}

uint64_t crc64_update(uint64_t crc, uint64_t length, const void* bytes) {
  if (length == 0) return crc;
  const auto* p = static_cast<const unsigned char*>(bytes);
#if ZEQ_CRC_CLMUL
  if (const int kind = fold_kind(length); kind != 0) {
    unsigned char rest[16];
    const uint64_t done = kind == 2
                              ? fold_range_wide(p, length, _mm_cvtsi64_si128(static_cast<long long>(crc)), kCrc64Keys,
                                                rest)
                              : fold_range(p, length, _mm_cvtsi64_si128(static_cast<long long>(crc)), kCrc64Keys, rest);
    crc = crc64_tables(0, sizeof rest, rest);
    return crc64_tables(crc, length - done, p + done);
  }
#endif
  return crc64_tables(crc, length, p);
}

uint32_t crc32(const void* bytes, uint64_t length) { return ~crc32_update(0xFFFFFFFFu, length, bytes); }

uint64_t crc64(const void* bytes, uint64_t length) { return ~crc64_update(~uint64_t{0}, length, bytes); }

}  // namespace zeq
