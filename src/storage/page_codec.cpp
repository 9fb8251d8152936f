#include "storage/page_codec.h"

#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZEQ_CODEC_AVX2 1
#endif

#include "core/checksum.h"
#include "core/invariant.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "platform/cpu_features.h"
#include "storage/lz4_block.h"

namespace zeq {
namespace {

constexpr uint64_t kSmallFrameBytes = 65536;
constexpr uint64_t kMediumFrameBytes = 131072;

bool overlaps(const uint8_t* a, uint64_t a_length, const uint8_t* b, uint64_t b_length) {
  if (a_length == 0 || b_length == 0) return false;
  // Pointers into unrelated objects are ordered through std::less.
  const std::less<const uint8_t*> before;
  return before(a, b + b_length) && before(b, a + a_length);
}

// Blocks of Height rows and Width columns: row i of a block is read at
// src + i * ss, its column j goes to dst + j * ds. Each axis is covered with
// blocks at 0, w, 2w, ... and one last block flush with the end, which may
// overlap the block before it: the bytes written twice get the same values,
// and no byte outside the rows and columns is touched. So no byte-wise tail
// is needed once both sides are at least one block long. A last stretch of
// at most 8 rows goes to `tail`, an 8-row kernel of the same width, rather
// than redoing most of a taller block.
template <uint64_t Width, uint64_t Height, typename Block, typename Tail>
inline void transpose_blocks(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds, uint64_t rows,
                             uint64_t columns, Block block, Tail tail) {
  const auto next = [](uint64_t at, uint64_t step, uint64_t n) { return at + step + step > n ? n - step : at + step; };
  const auto row_block = [&](uint64_t r, uint64_t k) {
    if (r + Height <= rows) {
      block(src + r * ss + k, ss, dst + k * ds + r, ds);
    } else if (rows - r <= 8) {
      tail(src + (rows - 8) * ss + k, ss, dst + k * ds + rows - 8, ds);
    } else {
      block(src + (rows - Height) * ss + k, ss, dst + k * ds + rows - Height, ds);
    }
  };
  // The outer loop runs along the longer side, so that the writes of the inner
  // loop land close together.
  if (rows <= columns) {
    for (uint64_t k = 0;; k = next(k, Width, columns)) {
      for (uint64_t r = 0; r < rows; r += Height) row_block(r, k);
      if (k + Width == columns) break;
    }
  } else {
    for (uint64_t r = 0; r < rows; r += Height) {
      for (uint64_t k = 0;; k = next(k, Width, columns)) {
        row_block(r, k);
        if (k + Width == columns) break;
      }
    }
  }
}

template <uint64_t Width, typename Block>
inline void transpose_blocks(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds, uint64_t rows,
                             uint64_t columns, Block block) {
  transpose_blocks<Width, 8>(src, ss, dst, ds, rows, columns, block, block);
}

inline void transpose_8x8_scalar(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds) {
  for (uint64_t i = 0; i < 8; ++i)
    for (uint64_t j = 0; j < 8; ++j) dst[j * ds + i] = src[i * ss + j];
}

void transpose_scalar(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds, uint64_t rows, uint64_t columns) {
  if (rows < 8 || columns < 8) {
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t k = 0; k < columns; ++k) dst[k * ds + r] = src[r * ss + k];
    return;
  }
  transpose_blocks<8>(src, ss, dst, ds, rows, columns, transpose_8x8_scalar);
}

#if defined(__SSE2__)
// Interleaving bytes, then pairs, then quadruples of eight rows leaves each
// 16-byte lane holding two whole columns; the high half is stored without a
// shuffle.
inline void store_two_columns(uint8_t* dst, uint64_t ds, __m128i lane) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), lane);
  _mm_storeh_pi(reinterpret_cast<__m64*>(dst + ds), _mm_castsi128_ps(lane));
}

inline void store_columns(uint8_t* dst, uint64_t ds, __m128i b01, __m128i b23, __m128i b45, __m128i b67) {
  const __m128i w0 = _mm_unpacklo_epi16(b01, b23);
  const __m128i w1 = _mm_unpackhi_epi16(b01, b23);
  const __m128i w2 = _mm_unpacklo_epi16(b45, b67);
  const __m128i w3 = _mm_unpackhi_epi16(b45, b67);
  store_two_columns(dst, ds, _mm_unpacklo_epi32(w0, w2));
  store_two_columns(dst + 2 * ds, ds, _mm_unpackhi_epi32(w0, w2));
  store_two_columns(dst + 4 * ds, ds, _mm_unpacklo_epi32(w1, w3));
  store_two_columns(dst + 6 * ds, ds, _mm_unpackhi_epi32(w1, w3));
}

inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Eight rows of 8 bytes become 8 columns.
inline void transpose_8x8(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds) {
  store_columns(dst, ds, _mm_unpacklo_epi8(load8(src), load8(src + ss)),
                _mm_unpacklo_epi8(load8(src + 2 * ss), load8(src + 3 * ss)),
                _mm_unpacklo_epi8(load8(src + 4 * ss), load8(src + 5 * ss)),
                _mm_unpacklo_epi8(load8(src + 6 * ss), load8(src + 7 * ss)));
}

// Two 8 x 8 blocks side by side: eight rows of 16 bytes become 16 columns.
inline void transpose_8x16(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds) {
  __m128i r[8];
  for (uint64_t i = 0; i < 8; ++i) r[i] = load16(src + i * ss);
  store_columns(dst, ds, _mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]), _mm_unpacklo_epi8(r[4], r[5]),
                _mm_unpacklo_epi8(r[6], r[7]));
  store_columns(dst + 8 * ds, ds, _mm_unpackhi_epi8(r[0], r[1]), _mm_unpackhi_epi8(r[2], r[3]),
                _mm_unpackhi_epi8(r[4], r[5]), _mm_unpackhi_epi8(r[6], r[7]));
}

// Row i of a 16-row block goes into register reverse(i): see transpose_16x32.
constexpr uint8_t kReversed4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// Sixteen rows of 16 bytes become 16 columns of 16 bytes, one store each.
inline void transpose_16x16(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds) {
  __m128i x[16];
  __m128i y[16];
  for (uint64_t i = 0; i < 16; ++i) x[kReversed4[i]] = load16(src + i * ss);
  for (uint64_t i = 0; i < 8; ++i) {
    y[2 * i] = _mm_unpacklo_epi8(x[i], x[i + 8]);
    y[2 * i + 1] = _mm_unpackhi_epi8(x[i], x[i + 8]);
  }
  for (uint64_t i = 0; i < 8; ++i) {
    x[2 * i] = _mm_unpacklo_epi16(y[i], y[i + 8]);
    x[2 * i + 1] = _mm_unpackhi_epi16(y[i], y[i + 8]);
  }
  for (uint64_t i = 0; i < 8; ++i) {
    y[2 * i] = _mm_unpacklo_epi32(x[i], x[i + 8]);
    y[2 * i + 1] = _mm_unpackhi_epi32(x[i], x[i + 8]);
  }
  for (uint64_t i = 0; i < 8; ++i) {
    x[2 * i] = _mm_unpacklo_epi64(y[i], y[i + 8]);
    x[2 * i + 1] = _mm_unpackhi_epi64(y[i], y[i + 8]);
  }
  for (uint64_t k = 0; k < 16; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * ds), x[k]);
}

void transpose_sse2(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds, uint64_t rows, uint64_t columns) {
  if (columns >= 16 && rows >= 16) {
    transpose_blocks<16, 16>(src, ss, dst, ds, rows, columns, transpose_16x16, transpose_8x16);
  } else if (columns >= 16) {
    transpose_blocks<16>(src, ss, dst, ds, rows, columns, transpose_8x16);
  } else {
    transpose_blocks<8>(src, ss, dst, ds, rows, columns, transpose_8x8);
  }
}
#endif

#if ZEQ_CODEC_AVX2
// Eight rows of 32 bytes become 32 columns: the same three interleaving steps
// on 256-bit registers, whose two 128-bit halves work apart, so the low half
// ends with columns 0 to 15 and the high half with 16 to 31.
__attribute__((target("avx2"))) inline void store_columns_avx2(uint8_t* dst, uint64_t ds, __m256i b01, __m256i b23,
                                                               __m256i b45, __m256i b67) {
  const __m256i w0 = _mm256_unpacklo_epi16(b01, b23);
  const __m256i w1 = _mm256_unpackhi_epi16(b01, b23);
  const __m256i w2 = _mm256_unpacklo_epi16(b45, b67);
  const __m256i w3 = _mm256_unpackhi_epi16(b45, b67);
  const __m256i lanes[4] = {_mm256_unpacklo_epi32(w0, w2), _mm256_unpackhi_epi32(w0, w2), _mm256_unpacklo_epi32(w1, w3),
                            _mm256_unpackhi_epi32(w1, w3)};
  for (uint64_t i = 0; i < 4; ++i) {
    store_two_columns(dst + 2 * i * ds, ds, _mm256_castsi256_si128(lanes[i]));
    store_two_columns(dst + (16 + 2 * i) * ds, ds, _mm256_extracti128_si256(lanes[i], 1));
  }
}

__attribute__((target("avx2"))) inline void transpose_8x32(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds) {
  __m256i r[8];
  for (uint64_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * ss));
  store_columns_avx2(dst, ds, _mm256_unpacklo_epi8(r[0], r[1]), _mm256_unpacklo_epi8(r[2], r[3]),
                     _mm256_unpacklo_epi8(r[4], r[5]), _mm256_unpacklo_epi8(r[6], r[7]));
  store_columns_avx2(dst + 8 * ds, ds, _mm256_unpackhi_epi8(r[0], r[1]), _mm256_unpackhi_epi8(r[2], r[3]),
                     _mm256_unpackhi_epi8(r[4], r[5]), _mm256_unpackhi_epi8(r[6], r[7]));
}

// Sixteen rows of 32 bytes become 32 columns of 16 bytes, each stored whole:
// half the stores of two 8-row blocks. Four rounds interleave registers i
// and i + 8 by bytes, pairs, quadruples and octets; after them register k
// holds column k in its low half and column 16 + k in its high half, its
// rows in the bit-reversed order of the registers they were loaded into, so
// row i is loaded into register reverse(i).

__attribute__((target("avx2"))) inline void transpose_16x32(const uint8_t* src, uint64_t ss, uint8_t* dst,
                                                            uint64_t ds) {
  __m256i x[16];
  __m256i y[16];
  for (uint64_t i = 0; i < 16; ++i)
    x[kReversed4[i]] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * ss));
  for (uint64_t i = 0; i < 8; ++i) {
    y[2 * i] = _mm256_unpacklo_epi8(x[i], x[i + 8]);
    y[2 * i + 1] = _mm256_unpackhi_epi8(x[i], x[i + 8]);
  }
  for (uint64_t i = 0; i < 8; ++i) {
    x[2 * i] = _mm256_unpacklo_epi16(y[i], y[i + 8]);
    x[2 * i + 1] = _mm256_unpackhi_epi16(y[i], y[i + 8]);
  }
  for (uint64_t i = 0; i < 8; ++i) {
    y[2 * i] = _mm256_unpacklo_epi32(x[i], x[i + 8]);
    y[2 * i + 1] = _mm256_unpackhi_epi32(x[i], x[i + 8]);
  }
  for (uint64_t i = 0; i < 8; ++i) {
    x[2 * i] = _mm256_unpacklo_epi64(y[i], y[i + 8]);
    x[2 * i + 1] = _mm256_unpackhi_epi64(y[i], y[i + 8]);
  }
  for (uint64_t k = 0; k < 16; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * ds), _mm256_castsi256_si128(x[k]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (16 + k) * ds), _mm256_extracti128_si256(x[k], 1));
  }
}

__attribute__((target("avx2"))) void transpose_avx2(const uint8_t* src, uint64_t ss, uint8_t* dst, uint64_t ds,
                                                    uint64_t rows, uint64_t columns) {
  if (rows >= 16) {
    transpose_blocks<32, 16>(src, ss, dst, ds, rows, columns, transpose_16x32, transpose_8x32);
  } else {
    transpose_blocks<32>(src, ss, dst, ds, rows, columns, transpose_8x32);
  }
}
#endif

}  // namespace

namespace {

// A linear map of a CRC register over GF(2): the images of its bits.
template <typename Word>
struct Gf2Map {
  static constexpr uint32_t kBits = sizeof(Word) * 8;
  Word image[kBits] = {};
};

template <typename Word>
constexpr Word gf2_apply(const Gf2Map<Word>& map, Word bits) {
  Word sum = 0;
  for (uint32_t i = 0; bits != 0; ++i, bits >>= 1) {
    if ((bits & 1) != 0) sum ^= map.image[i];
  }
  return sum;
}

template <typename Word>
constexpr Gf2Map<Word> gf2_square(const Gf2Map<Word>& map) {
  Gf2Map<Word> out;
  for (uint32_t i = 0; i < Gf2Map<Word>::kBits; ++i) out.image[i] = gf2_apply(map, map.image[i]);
  return out;
}

// The maps of 2^j zero bytes, j = 0 to 63, for a reflected CRC of the given
// polynomial, built by the compiler: one zero bit shifts the register and
// folds in the polynomial; three squarings make that one byte.
template <typename Word>
struct ZeroMaps {
  Gf2Map<Word> power[64];
};
template <typename Word>
constexpr ZeroMaps<Word> make_zero_maps(Word polynomial) {
  Gf2Map<Word> bit;
  bit.image[0] = polynomial;
  for (uint32_t i = 1; i < Gf2Map<Word>::kBits; ++i) bit.image[i] = Word{1} << (i - 1);
  ZeroMaps<Word> maps;
  maps.power[0] = gf2_square(gf2_square(gf2_square(bit)));
  for (uint32_t j = 1; j < 64; ++j) maps.power[j] = gf2_square(maps.power[j - 1]);
  return maps;
}
constexpr ZeroMaps<uint32_t> kZeroMaps32 = make_zero_maps<uint32_t>(0xEDB88320u);
constexpr ZeroMaps<uint64_t> kZeroMaps64 = make_zero_maps<uint64_t>(0xC96C5795D7870F42ull);

// gf2_apply at run time: without a branch on each bit of the register,
// whose bits are as good as random, so that the loop costs the same every
// time and the compiler may unroll it.
template <typename Word>
inline Word gf2_apply_masked(const Gf2Map<Word>& map, Word bits) {
  Word sum = 0;
  for (uint32_t i = 0; i < Gf2Map<Word>::kBits; ++i) sum ^= map.image[i] & (Word{0} - ((bits >> i) & 1));
  return sum;
}

template <typename Word>
Word register_after_zeros(const ZeroMaps<Word>& maps, Word reg, uint64_t zeros) {
  for (uint32_t j = 0; zeros != 0; ++j, zeros >>= 1) {
    if ((zeros & 1) != 0) reg = gf2_apply_masked(maps.power[j], reg);
  }
  return reg;
}

}  // namespace

uint32_t crc32_register_after_zeros(uint32_t reg, uint64_t zeros) {
  return register_after_zeros(kZeroMaps32, reg, zeros);
}
uint64_t crc64_register_after_zeros(uint64_t reg, uint64_t zeros) {
  return register_after_zeros(kZeroMaps64, reg, zeros);
}

uint32_t page_image_crc32(const uint8_t* image) {
  const uint64_t used = page_used_length(std::span<const uint8_t>(image, kPageBytes));
  return ~crc32_register_after_zeros(crc32_update(0xFFFFFFFFu, used, image), kPageBytes - used);
}

#if ZEQ_CODEC_AVX2
namespace {

// Drops whole 128-byte blocks of zeros from the end of p[0, n).
__attribute__((target("avx2"))) uint64_t trim_zero_blocks_avx2(const uint8_t* p, uint64_t n) {
  while (n >= 128) {
    const uint8_t* at = p + n - 128;
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32)));
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 64)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 96)));
    const __m256i both = _mm256_or_si256(a, b);
    if (_mm256_testz_si256(both, both) == 0) break;
    n -= 128;
  }
  return n;
}

}  // namespace
#endif

uint64_t page_used_length(std::span<const uint8_t> page) {
  const uint8_t* p = page.data();
  uint64_t n = page.size();
  while (n % 8 != 0) {
    if (p[n - 1] != 0) return n;
    --n;
  }
  // Mostly empty pages are the rule: 128 bytes a step until a block holds
  // something, then word by word inside it.
#if ZEQ_CODEC_AVX2
  if (platform::simd_level() >= platform::SimdLevel::avx2) n = trim_zero_blocks_avx2(p, n);
#endif
  while (n >= 64) {
    uint64_t words[8];
    std::memcpy(words, p + n - 64, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) != 0) break;
    n -= 64;
  }
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p + n - 8, 8);
    if (word != 0) break;
    n -= 8;
  }
  while (n > 0 && p[n - 1] == 0) --n;
  return n;
}

uint64_t codec_record_count(uint64_t length, uint32_t stride) {
  if (stride == 0 || length <= kPageHeadBytes) return 0;
  const uint64_t used = length - kPageHeadBytes;
  const uint64_t touched = used / stride + (used % stride != 0 ? 1 : 0);
  const uint64_t fitting = kPageRecordAreaBytes / stride;
  return touched < fitting ? touched : fitting;
}

bool transpose_bytes(std::span<const uint8_t> source, uint64_t source_stride, std::span<uint8_t> destination,
                     uint64_t destination_stride, uint64_t rows, uint64_t columns) {
  if (rows == 0 || columns == 0) return true;
  uint64_t last_in = 0;
  uint64_t last_out = 0;
  if (__builtin_mul_overflow(rows - 1, source_stride, &last_in) ||
      __builtin_add_overflow(last_in, columns - 1, &last_in) || last_in >= source.size())
    return false;
  if (__builtin_mul_overflow(columns - 1, destination_stride, &last_out) ||
      __builtin_add_overflow(last_out, rows - 1, &last_out) || last_out >= destination.size())
    return false;
  if (overlaps(source.data(), last_in + 1, destination.data(), last_out + 1)) return false;

  const uint8_t* src = source.data();
  uint8_t* dst = destination.data();
  if (rows < 8 || columns < 8) {
    transpose_scalar(src, source_stride, dst, destination_stride, rows, columns);
    return true;
  }
  const platform::SimdLevel level = platform::simd_level();
#if ZEQ_CODEC_AVX2
  if (level >= platform::SimdLevel::avx2 && columns >= 32) {
    transpose_avx2(src, source_stride, dst, destination_stride, rows, columns);
    return true;
  }
#endif
#if defined(__SSE2__)
  if (level >= platform::SimdLevel::sse2) {
    transpose_sse2(src, source_stride, dst, destination_stride, rows, columns);
    return true;
  }
#endif
  (void)level;
  transpose_scalar(src, source_stride, dst, destination_stride, rows, columns);
  return true;
}

void free_page_encode_cache(PageEncodeCache* cache) {
  if (cache == nullptr) return;
  for (PageEncodeSlot& slot : cache->slots) {
    mem_free(slot.source);
    mem_free(slot.block);
  }
  mem_free(cache->base.block);
  *cache = PageEncodeCache{};
}

uint8_t* page_encode_base_buffer(PageEncodeCache* cache) {
  if (cache == nullptr) return nullptr;
  if (cache->base.block == nullptr) cache->base.block = static_cast<uint8_t*>(mem_alloc(kEncodeBaseBlockBytes));
  return cache->base.block;
}

bool page_encode_base_set(PageEncodeCache* cache, const uint8_t* page, uint64_t block_length, uint32_t stride) {
  if (cache == nullptr) return false;
  page_encode_base_clear(cache);
  if (page == nullptr || cache->base.block == nullptr || block_length == 0 || block_length > kEncodeBaseBlockBytes ||
      stride == 0 || stride > kPageRecordAreaBytes) {
    return false;
  }
  cache->base.page = page;
  cache->base.block_length = block_length;
  cache->base.used = page_used_length(std::span<const uint8_t>(page, kPageBytes));
  cache->base.stride = stride;
  return true;
}

void page_encode_base_clear(PageEncodeCache* cache) {
  if (cache == nullptr) return;
  cache->base.page = nullptr;
  cache->base.block_length = 0;
  cache->base.used = 0;
  cache->base.stride = 0;
}

namespace {

constexpr uint64_t kCacheCompareBytes = 4096;
// A mark is picked up only this far before the end (the block's end rules).
constexpr uint64_t kCacheEndRoom = 12;

// Where the input may first differ from a kept source, given that they agree
// up to `from` (a 4 KiB multiple): the start of the first 4 KiB that does not
// agree, or the shorter length.
uint64_t agreeing_prefix(const uint8_t* input, uint64_t input_length, const PageEncodeSlot& slot, uint64_t from) {
  const uint64_t common = input_length < slot.source_length ? input_length : slot.source_length;
  uint64_t at = from;
  while (at + kCacheCompareBytes <= common && std::memcmp(input + at, slot.source + at, kCacheCompareBytes) == 0) {
    at += kCacheCompareBytes;
  }
  return at < common ? at : common;
}

bool make_slots(PageEncodeCache& cache) {
  if (cache.slots[0].source != nullptr) return true;
  for (PageEncodeSlot& slot : cache.slots) {
    slot.source = static_cast<uint8_t*>(mem_alloc(kPageBytes));
    slot.block = static_cast<uint8_t*>(mem_alloc(kMediumFrameBytes));
    if (slot.source == nullptr || slot.block == nullptr) {
      free_page_encode_cache(&cache);
      return false;
    }
  }
  return true;
}

// The CRC-32 register of the input after its whole 4 KiB blocks from `from`
// on, noted in the slot, which already holds those before it; the register
// after the whole input is answered.
uint32_t note_block_crcs(PageEncodeSlot& slot, const uint8_t* input, uint64_t input_length, uint64_t from) {
  uint32_t reg = from == 0 ? 0xFFFFFFFFu : slot.crc_after_block[from / kCacheCompareBytes - 1];
  uint64_t at = from;
  for (; at + kCacheCompareBytes <= input_length; at += kCacheCompareBytes) {
    reg = crc32_update(reg, kCacheCompareBytes, input + at);
    slot.crc_after_block[at / kCacheCompareBytes] = reg;
  }
  return crc32_update(reg, input_length - at, input + at);
}

// The block of an untransposed input, picked up at the last mark of the
// agreeing slot's block that lies in its agreeing prefix; the input then
// takes the older slot's place as the newer one. The block is compressed
// straight into that slot (*where), which already holds the prefix when it
// is the one picked, so that a block is never copied whole. A block that did
// not fit is kept up to its last mark as well: the page written again mostly
// does not fit either, and finds that out from near the end. Without the
// slots the block goes to `block`. *crc_register: the CRC-32 register of the
// whole input, carried on from the picked slot's agreeing blocks.
uint64_t compress_cached(PageEncodeCache& cache, const uint8_t* input, uint64_t input_length, uint64_t capacity,
                         uint8_t* block, const uint8_t** where, uint32_t* crc_register) {
  *where = block;
  if (!make_slots(cache)) {
    *crc_register = crc32_update(0xFFFFFFFFu, input_length, input);
    return lz4_compress(input_length, input, capacity, block);
  }
  PageEncodeSlot& newer = cache.slots[0];
  PageEncodeSlot& older = cache.slots[1];
  const uint64_t agree_newer = newer.source_length > 0 ? agreeing_prefix(input, input_length, newer, 0) : 0;
  // The input agrees with the older source at least as far as with the newer
  // one while the two sources agree with each other.
  uint64_t agree_older = 0;
  if (older.source_length > 0) {
    uint64_t from = agree_newer < cache.slots_agree ? agree_newer : cache.slots_agree;
    from -= from % kCacheCompareBytes;
    agree_older = agreeing_prefix(input, input_length, older, from);
  }
  const bool from_older = agree_older > agree_newer;
  const PageEncodeSlot& picked = from_older ? older : newer;
  const uint64_t agree = from_older ? agree_older : agree_newer;
  uint32_t kept = 0;  // marks of the picked block that stay valid
  while (kept < picked.marks.count && picked.marks.source[kept] <= agree &&
         picked.marks.source[kept] + kCacheEndRoom <= input_length && picked.marks.output[kept] <= capacity &&
         picked.marks.output[kept] <= picked.block_length) {
    ++kept;
  }
  uint64_t start = 0;
  uint64_t written = 0;
  if (kept > 0) {
    start = picked.marks.source[kept - 1];
    written = picked.marks.output[kept - 1];
    if (!from_older) copy_bytes(older.block, newer.block, written);
  }
  Lz4Marks fresh;
  uint64_t length = lz4_compress_marked(input_length, input, capacity, older.block, start, written, &fresh);
  if (length == 0 && written > 0 && picked.fits != 0) {
    // A picked-up block a little longer than a fresh one may not fit where
    // the fresh one does.
    kept = 0;
    start = 0;
    written = 0;
    length = lz4_compress_marked(input_length, input, capacity, older.block, 0, 0, &fresh);
  }
  // The input goes into the older slot, which then becomes the newer one.
  if (!from_older) {
    older.marks.count = kept;
    for (uint32_t i = 0; i < kept; ++i) {
      older.marks.source[i] = newer.marks.source[i];
      older.marks.output[i] = newer.marks.output[i];
    }
  }
  for (uint32_t i = 0; i < fresh.count && kept < kLz4MarkSlots; ++i, ++kept) {
    older.marks.source[kept] = fresh.source[i];
    older.marks.output[kept] = fresh.output[i];
  }
  older.marks.count = kept;
  // Of a block that did not fit only what lies before its last mark is kept.
  const uint64_t kept_block = length != 0 ? length : (kept > 0 ? older.marks.output[kept - 1] : 0);
  // The older source already agrees up to agree_older, and its registers
  // hold for the whole blocks in that part; the picked one's for `agree`.
  const uint64_t summed_from = agree - agree % kCacheCompareBytes;
  if (!from_older) {
    std::memcpy(older.crc_after_block, newer.crc_after_block,
                summed_from / kCacheCompareBytes * sizeof(older.crc_after_block[0]));
  }
  *crc_register = note_block_crcs(older, input, input_length, summed_from);
  copy_bytes(older.source + agree_older, input + agree_older, input_length - agree_older);
  older.source_length = input_length;
  older.block_length = kept_block;
  older.fits = length != 0 ? 1 : 0;
  cache.slots_agree = agree_newer;
  *where = older.block;
  std::swap(cache.slots[0], cache.slots[1]);
  return length;
}

// The transposed content of a page (invariant 2), read where it is asked
// for rather than made whole.
struct TransposedView {
  const uint8_t* page;
  uint64_t records;
  uint64_t stride;
  uint64_t area_end;  // 64 + stride x records
};

void read_transposed(const void* context, uint64_t from, uint64_t count, uint8_t* out) {
  const auto& view = *static_cast<const TransposedView*>(context);
  uint64_t at = from;
  const uint64_t end = from + count;
  for (; at < end && at < kPageHeadBytes; ++at) *out++ = view.page[at];
  if (at < end && at < view.area_end) {
    const uint64_t stop = end < view.area_end ? end : view.area_end;
    const uint64_t records = view.records;
    const uint8_t* const area = view.page + kPageHeadBytes;
    const uint64_t area_bytes = view.area_end - kPageHeadBytes;
    uint64_t column = (at - kPageHeadBytes) / records;
    uint64_t record = (at - kPageHeadBytes) % records;
    const auto gather = [&](uint64_t n) {
      const uint8_t* src = area + record * view.stride + column;
      for (uint64_t k = 0; k < n; ++k) out[k] = src[k * view.stride];
      out += n;
      at += n;
      record += n;
      if (record == records) {
        record = 0;
        ++column;
      }
    };
    if (record != 0) gather(records - record < stop - at ? records - record : stop - at);
    // Whole columns at once, in the codec's blocks; fewer than eight through
    // eight-column blocks of a few hundred records.
    const uint64_t whole = at < stop ? (stop - at) / records : 0;
    if (whole >= 8 || (whole > 0 && view.stride < 8)) {
      expect_success(transpose_bytes(std::span<const uint8_t>(area + column, area_bytes - column), view.stride,
                                     std::span<uint8_t>(out, whole * records), records, records, whole)
                         ? ErrorCode::none
                         : ErrorCode::internal_error);
    } else if (whole > 0) {
      constexpr uint64_t kRecordsAtOnce = 512;
      uint8_t block[8 * kRecordsAtOnce];
      const uint64_t first = column + 8 <= view.stride ? column : view.stride - 8;
      const uint64_t skip = column - first;
      for (uint64_t r = 0; r < records; r += kRecordsAtOnce) {
        const uint64_t n = records - r < kRecordsAtOnce ? records - r : kRecordsAtOnce;
        const uint64_t from = r * view.stride + first;
        expect_success(transpose_bytes(std::span<const uint8_t>(area + from, area_bytes - from), view.stride,
                                       std::span<uint8_t>(block, sizeof block), n, n, 8)
                           ? ErrorCode::none
                           : ErrorCode::internal_error);
        for (uint64_t k = 0; k < whole; ++k) copy_bytes(out + k * records + r, block + (skip + k) * n, n);
      }
    }
    if (whole > 0) {
      out += whole * records;
      at += whole * records;
      column += whole;
    }
    if (at < stop) gather(stop - at);
  }
  if (at < end) copy_bytes(out, view.page + at, end - at);
}

constexpr uint64_t kSpliceWords = kPageBytes / kLz4SpliceGranule / 64;

inline void mark_granule(uint64_t* changed, uint64_t position) {
  const uint64_t g = position / kLz4SpliceGranule;
  changed[g / 64] |= uint64_t{1} << (g % 64);
}

// Marks the granules of the transposed content where `page` and `base`
// (both of `used` bytes) differ; answers how many granules are marked.
uint64_t mark_changes(const uint8_t* page, const uint8_t* base, uint64_t used, const TransposedView& view,
                      uint64_t* changed) {
  std::memset(changed, 0, kSpliceWords * sizeof(uint64_t));
  if (std::memcmp(page, base, kPageHeadBytes) != 0) mark_granule(changed, 0);
  // x / stride as a multiply by floor(2^64 / stride) + 1, exact for x and
  // stride below 2^32; stride 1 needs no division.
  const unsigned __int128 one = 1;
  const uint64_t inverse = view.stride == 1 ? 0 : static_cast<uint64_t>((one << 64) / view.stride + 1);
  const uint64_t area = view.area_end - kPageHeadBytes;
  const uint8_t* a = page + kPageHeadBytes;
  const uint8_t* b = base + kPageHeadBytes;
  const auto mark_bytes = [&](uint64_t at, uint64_t diff) {
    while (diff != 0) {
      const uint64_t x = at + static_cast<uint64_t>(std::countr_zero(diff)) / 8;
      diff &= ~(uint64_t{0xFF} << (std::countr_zero(diff) & ~7));
      const uint64_t record = view.stride == 1
                                  ? x
                                  : static_cast<uint64_t>((static_cast<unsigned __int128>(x) * inverse) >> 64);
      const uint64_t column = x - record * view.stride;
      mark_granule(changed, kPageHeadBytes + column * view.records + record);
    }
  };
  // Equal stretches are passed over a block at a time, the rest word by word.
  constexpr uint64_t kBlock = 256;
  uint64_t at = 0;
  for (; at + kBlock <= area; at += kBlock) {
    if (std::memcmp(a + at, b + at, kBlock) == 0) continue;
    for (uint64_t w = at; w < at + kBlock; w += 8) mark_bytes(w, load_u64_le(8, a + w, 0) ^ load_u64_le(8, b + w, 0));
  }
  for (; at < area; ++at) {
    if (a[at] != b[at]) mark_bytes(at, 1);
  }
  for (uint64_t at = view.area_end; at < used; ++at) {
    if (page[at] != base[at]) mark_granule(changed, at);
  }
  uint64_t marked = 0;
  for (uint64_t w = 0; w < kSpliceWords; ++w) marked += static_cast<uint64_t>(std::popcount(changed[w]));
  return marked;
}

// The page encoded from the cache's base (see PageEncodeBase): the block's
// length in `block`, or 0 when the base does not serve (then the page is
// encoded whole).
uint64_t encode_from_base(const PageEncodeBase& base, const uint8_t* p, uint64_t used, uint32_t stride,
                          uint64_t records, uint64_t input_length, uint64_t capacity, uint8_t* block, uint8_t* work) {
  if (base.page == nullptr || base.block == nullptr || base.block_length == 0 || base.stride != stride ||
      base.used != used || overlaps(base.page, kPageBytes, p, kPageBytes)) {
    return 0;
  }
  const TransposedView view{p, records, stride, kPageHeadBytes + records * stride};
  uint64_t changed[kSpliceWords];
  const uint64_t marked = mark_changes(p, base.page, used, view, changed);
  // Past half the page changed, a fresh pass compresses better for the same work.
  const uint64_t granules = (input_length + kLz4SpliceGranule - 1) / kLz4SpliceGranule;
  if (marked * 2 > granules) return 0;
  Lz4SpliceSource source;
  source.length = input_length;
  source.changed = changed;
  source.read = read_transposed;
  source.context = &view;
  return lz4_splice(source, base.block_length, base.block, capacity, block, work);
}

}  // namespace

Status encode_page(EncodedPage* out, std::span<const uint8_t> page, bool compression_allowed,
                   std::span<uint8_t> scratch, PageEncodeCache* cache, uint64_t used_length, uint32_t* crc32_out,
                   uint8_t page_kind) {
  if (out == nullptr || page.data() == nullptr || page.size() < kPageBytes) {
    if (out != nullptr) *out = EncodedPage{};
    set_thread_last_error(ErrorCode::internal_error, "page encoder given %llu bytes instead of a whole page",
                          static_cast<unsigned long long>(page.size()));
    return status_of(ErrorCode::internal_error);
  }
  const uint8_t* p = page.data();
  const uint64_t used = used_length <= kPageBytes ? used_length : page_used_length(page.first(kPageBytes));
  ZEQ_INVARIANT(used == 0 || page[used - 1] != 0, "page_codec 1: the used length ends with a non-zero byte");
  *out = EncodedPage{};
  out->length = used;
  out->data = p;
  const auto page_crc = [&](uint32_t reg) {
    if (crc32_out != nullptr) *crc32_out = ~crc32_register_after_zeros(reg, kPageBytes - used);
  };
  if (!compression_allowed || used <= kCompressMinLength ||
      // A scratch inside the page would overwrite what it encodes: store raw.
      scratch.data() == nullptr || scratch.size() < kCodecScratchBytes ||
      overlaps(scratch.data(), kCodecScratchBytes, p, kPageBytes)) {
    if (crc32_out != nullptr) page_crc(crc32_update(0xFFFFFFFFu, used, p));
    return status_ok();
  }

  uint8_t* block = scratch.data();
  uint8_t* staged = scratch.data() + kPageBytes;
  const uint8_t* input = p;
  uint64_t input_length = used;
  uint32_t stride = 0;
  const uint8_t kind = page_kind != kPageKindFromHead ? page_kind : load_u8(kPageBytes, p, page_head::kind);
  const uint32_t head_stride = load_u32_le(kPageBytes, p, page_head::stride);
  const uint64_t capacity = used <= kMediumFrameBytes ? kSmallFrameBytes : kMediumFrameBytes;
  if ((kind == kPageKindData || kind == kPageKindJunction) && head_stride >= 1 && head_stride <= kPageRecordAreaBytes) {
    const uint64_t records = codec_record_count(used, head_stride);
    const uint64_t area = records * head_stride;
    ZEQ_INVARIANT(area <= kPageRecordAreaBytes, "page_codec 2: the R records of s bytes fit the record area");
    const uint64_t end = kPageHeadBytes + area;
    if (cache != nullptr) {
      const uint64_t length = encode_from_base(cache->base, p, used, head_stride, records, used > end ? used : end,
                                               capacity, block, staged);
      if (length != 0) {
        ZEQ_INVARIANT(length <= capacity, "page_codec 3: a compressed image drops into a smaller frame class");
        if (crc32_out != nullptr) page_crc(crc32_update(0xFFFFFFFFu, used, p));
        out->length = length;
        out->data = block;
        out->compressed = 1;
        out->stride = head_stride;
        return status_ok();
      }
    }
    std::memcpy(staged, p, kPageHeadBytes);
    expect_success(transpose_bytes(page.subspan(kPageHeadBytes, area), head_stride,
                                   std::span<uint8_t>(staged + kPageHeadBytes, area), records, records, head_stride)
                       ? ErrorCode::none
                       : ErrorCode::internal_error);
    if (used > end) copy_bytes(staged + end, p + end, used - end);
    input = staged;
    input_length = used > end ? used : end;
    stride = head_stride;
  }
  const uint8_t* compressed = block;
  uint64_t length = 0;
  if (stride == 0 && cache != nullptr) {
    uint32_t reg = 0;
    length = compress_cached(*cache, input, input_length, capacity, block, &compressed, &reg);
    page_crc(reg);
  } else {
    length = lz4_compress(input_length, input, capacity, block);
    if (crc32_out != nullptr) page_crc(crc32_update(0xFFFFFFFFu, used, p));
  }
  if (length == 0) return status_ok();
  ZEQ_INVARIANT(length <= capacity, "page_codec 3: a compressed image drops into a smaller frame class");
  out->length = length;
  out->data = compressed;
  out->compressed = 1;
  out->stride = stride;
  return status_ok();
}

bool page_decode(std::span<const uint8_t> image, uint32_t stride, std::span<uint8_t> work, std::span<uint8_t> page) {
  if (page.data() == nullptr || page.size() < kPageBytes) return false;
  uint8_t* out = page.data();
  const auto refuse = [out] {
    std::memset(out, 0, kPageBytes);
    return false;
  };
  if (work.data() == nullptr || work.size() < kPageBytes) return refuse();
  uint8_t* staged = work.data();
  if (overlaps(image.data(), image.size(), out, kPageBytes) || overlaps(staged, kPageBytes, out, kPageBytes))
    return refuse();
  if (stride > kPageRecordAreaBytes) return refuse();

  if (stride == 0) {
    // Untransposed content is the page itself: decode in place of a copy.
    const int64_t decoded = lz4_decompress(image.size(), image.data(), kPageBytes, out);
    if (decoded < 0) return refuse();
    ZEQ_INVARIANT(static_cast<uint64_t>(decoded) <= kPageBytes, "page_codec 6: a decode writes only the page's bytes");
    zero_bytes(out + decoded, kPageBytes - static_cast<uint64_t>(decoded));
    return true;
  }

  if (overlaps(image.data(), image.size(), staged, kPageBytes)) return refuse();
  const int64_t decoded = lz4_decompress(image.size(), image.data(), kPageBytes, staged);
  if (decoded < static_cast<int64_t>(kPageHeadBytes)) return refuse();
  const uint64_t length = static_cast<uint64_t>(decoded);
  ZEQ_INVARIANT(length <= kPageBytes, "page_codec 6: a decode writes only the work area's bytes");
  const uint64_t records = codec_record_count(length, stride);
  const uint64_t area = records * stride;
  ZEQ_INVARIANT(area <= kPageRecordAreaBytes, "page_codec 2: the R records of s bytes fit the record area");
  const uint64_t end = kPageHeadBytes + area;
  if (length < end) return refuse();
  std::memcpy(out, staged, kPageHeadBytes);
  expect_success(transpose_bytes(std::span<const uint8_t>(staged + kPageHeadBytes, area), records,
                                 std::span<uint8_t>(out + kPageHeadBytes, area), stride, stride, records)
                     ? ErrorCode::none
                     : ErrorCode::internal_error);
  if (length > end) copy_bytes(out + end, staged + end, length - end);
  zero_bytes(out + length, kPageBytes - length);
  return true;
}

bool page_crc_ok(const CatalogEntry& entry, uint32_t page_number, std::span<const uint8_t> page, uint64_t zeros_from) {
  if (page.data() == nullptr || page.size() < kPageBytes) return false;
  const uint32_t crc = zeros_from >= kPageBytes
                           ? page_image_crc32(page.data())
                           : ~crc32_register_after_zeros(crc32_update(0xFFFFFFFFu, zeros_from, page.data()),
                                                         kPageBytes - zeros_from);
  if (crc != entry.crc) return false;
  if (entry.kind == kPageKindData || entry.kind == kPageKindJunction) {
    if (load_u32_le(page, page_head::page_number) != page_number) return false;
    if (load_u16_le(page, page_head::owner) != entry.owner) return false;
    if (load_u8(page.size(), page.data(), page_head::kind) != entry.kind) return false;
  }
  return true;
}

bool page_head_ok(const CatalogEntry& entry, std::span<const uint8_t> page) {
  if (entry.kind != kPageKindData && entry.kind != kPageKindJunction) return true;
  if (page.data() == nullptr || page.size() < kPageHeadBytes) return false;
  const uint64_t rows = load_u16_le(page, page_head::rows);
  if (rows == 0) return true;
  const uint64_t stride = load_u32_le(page, page_head::stride);
  if (stride == 0 || rows * stride > kPageRecordAreaBytes) return false;
  if (entry.kind == kPageKindJunction) return stride == kJunctionStride;
  return true;
}

Status set_column_blob_level(std::span<uint8_t> head, uint32_t column_index, uint32_t level) {
  if (column_index > 63) {
    set_thread_last_error(ErrorCode::internal_error, "col_index out of range (max 63)");
    return status_of(ErrorCode::internal_error);
  }
  if (level > 1) {
    set_thread_last_error(ErrorCode::internal_error, "blob upgrade level out of range (max 1)");
    return status_of(ErrorCode::internal_error);
  }
  const uint64_t at = page_head::blob_bits + column_index / 8;
  if (head.data() == nullptr || head.size() <= at) {
    set_thread_last_error(ErrorCode::internal_error, "page head too short for the blob level bits");
    return status_of(ErrorCode::internal_error);
  }
  const uint8_t bit = static_cast<uint8_t>(1u << (column_index % 8));
  head[at] = static_cast<uint8_t>(level != 0 ? head[at] | bit : head[at] & ~bit);
  return status_ok();
}

}  // namespace zeq
