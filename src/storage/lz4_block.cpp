#include "storage/lz4_block.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZEQ_LZ4_AVX2 1
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/cpu_features.h"

namespace zeq {
namespace {

// 12 bits: the table stays in the first-level cache beside the page.
constexpr uint32_t kHashBits = 12;
constexpr uint32_t kHashSlots = 1u << kHashBits;
constexpr uint64_t kMinMatch = 4;
constexpr uint64_t kMaxOffset = 65535;
// The format's end rules: the last 5 bytes are always literals and the last
// match starts at least 12 bytes before the end.
constexpr uint64_t kLastLiterals = 5;
constexpr uint64_t kMatchStartLimit = 12;
// Slack for copies that run up to 15 bytes past their end; such copies are
// used only where that much room is known to remain.
constexpr uint64_t kWideSlack = 15;
// The decoder's fast loop runs while this much input (a token, 16 bytes of
// literals, the offset) and this much output room (16 bytes of literals, then
// a match written as 32) remain.
constexpr ptrdiff_t kFastInput = 32;
constexpr ptrdiff_t kFastOutput = 64;
// Room beyond the literals that the compressor's inlined sequence writer needs:
// token, two extension bytes, offset, and the 15-byte overshoot of the last
// literal chunk.
constexpr uint64_t kShortSequenceRoom = 1 + 2 + 2 + 16;

// Loads in the format's byte order, whatever the machine's.
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint32_t load16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

// Fixed-width moves through a register: the two ranges may overlap (the bytes
// are all read before any is written).
inline void copy16(uint8_t* d, const uint8_t* s) {
  uint8_t t[16];
  std::memcpy(t, s, 16);
  std::memcpy(d, t, 16);
}

inline void copy8(uint8_t* d, const uint8_t* s) {
  uint64_t t;
  std::memcpy(&t, s, 8);
  std::memcpy(d, &t, 8);
}

// The five low bytes of x: four-byte coincidences, which make poor matches,
// seldom share a slot with a longer repeat.
inline uint32_t hash5(uint64_t x) { return static_cast<uint32_t>(((x << 24) * 889523592379ull) >> (64 - kHashBits)); }

// Length-extension bytes after a nibble of 15: (n - 15) / 255 bytes of 255,
// then the rest.
inline uint64_t extension_bytes(uint64_t n) { return n >= 15 ? (n - 15) / 255 + 1 : 0; }

inline uint8_t* put_extension(uint8_t* p, uint64_t n) {
  uint64_t rest = n - 15;
  while (rest >= 255) {
    *p++ = 255;
    rest -= 255;
  }
  *p++ = static_cast<uint8_t>(rest);
  return p;
}

// Writes one sequence at op and answers the position after it, or null when
// it would pass oend. The size is known before anything is written, so the
// bytes go out without per-byte checks. match_length 0: the final,
// literal-only sequence; otherwise the caller has checked the offset (1 to
// 65,535) and that the length is at least 4. The compressor inlines its own
// path for short sequences and comes here for the rest.
[[gnu::noinline]] uint8_t* put_sequence(uint8_t* op, uint8_t* const oend, const uint8_t* literals,
                                        uint64_t literal_count, uint32_t offset, uint64_t match_length) {
  const uint64_t room = static_cast<uint64_t>(oend - op);
  if (literal_count > room) return nullptr;
  const uint64_t match_code = match_length == 0 ? 0 : match_length - kMinMatch;
  uint64_t need = 1 + extension_bytes(literal_count) + literal_count;
  if (match_length != 0) need += 2 + extension_bytes(match_code);
  if (need > room) return nullptr;

  const uint64_t lit_nibble = literal_count < 15 ? literal_count : 15;
  const uint64_t match_nibble = match_code < 15 ? match_code : 15;
  *op++ = static_cast<uint8_t>(lit_nibble << 4 | match_nibble);
  if (literal_count >= 15) op = put_extension(op, literal_count);
  copy_bytes(op, literals, literal_count);
  op += literal_count;
  if (match_length != 0) {
    *op++ = static_cast<uint8_t>(offset);
    *op++ = static_cast<uint8_t>(offset >> 8);
    if (match_code >= 15) op = put_extension(op, match_code);
  }
  return op;
}

// Bytes that agree from a and b onwards (a before b), while b stays below limit.
[[gnu::always_inline]] inline uint64_t count_equal(const uint8_t* a, const uint8_t* b, const uint8_t* const limit) {
  const uint8_t* const start = b;
  if (limit - b >= 8) [[likely]] {
    // Most matches end inside their first word.
    const uint64_t diff = load64(a) ^ load64(b);
    if (diff != 0) return static_cast<uint64_t>(std::countr_zero(diff)) / 8;
    a += 8;
    b += 8;
  }
#if defined(__SSE2__)
  // Long matches (runs, repeated records) go on 16 bytes a compare.
  while (limit - b >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const uint32_t equal = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (equal != 0xFFFF) return static_cast<uint64_t>(b - start) + static_cast<uint64_t>(std::countr_one(equal));
    a += 16;
    b += 16;
  }
#endif
  while (limit - b >= 8) {
    const uint64_t diff = load64(a) ^ load64(b);
    if (diff != 0) return static_cast<uint64_t>(b - start) + static_cast<uint64_t>(std::countr_zero(diff)) / 8;
    a += 8;
    b += 8;
  }
  while (b < limit && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<uint64_t>(b - start);
}

inline void store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// A match whose offset is below 16 overlaps the bytes it writes. Its period is
// expanded into a 16-byte pattern held in two registers (no byte loop, no
// read of a byte just stored), which is stored at steps of the largest
// multiple of the period that fits in 16. Each store runs up to 15 bytes past
// the match, within the caller's slack; the loads read up to 16 bytes from
// the match start, which lie before op + 16, also inside the destination.
struct Period {
  uint64_t repeat;  // 1 in every period-th byte of a word (periods below 8)
  uint8_t phase;    // 8 mod period: where the second word's pattern starts
  uint8_t step;     // 16 - 16 mod period
};
constexpr Period make_period(uint32_t p) {
  uint64_t repeat = 0;
  for (uint32_t at = 0; at < 8; at += p) repeat |= uint64_t{1} << (8 * at);
  return {repeat, static_cast<uint8_t>(8 % p), static_cast<uint8_t>(16 - 16 % p)};
}
constexpr Period kPeriods[16] = {{0, 0, 16},      make_period(1),  make_period(2),  make_period(3),
                                 make_period(4),  make_period(5),  make_period(6),  make_period(7),
                                 make_period(8),  make_period(9),  make_period(10), make_period(11),
                                 make_period(12), make_period(13), make_period(14), make_period(15)};

inline void copy_short_offset(uint8_t* op, const uint8_t* match, uint32_t offset, uint64_t length) {
  const Period& period = kPeriods[offset];
  uint64_t lo;
  uint64_t hi;
  if (offset < 8) {
    const uint64_t mask = (uint64_t{1} << (8 * offset)) - 1;
    lo = (load64(match) & mask) * period.repeat;
    hi = ((lo >> (8 * period.phase)) & mask) * period.repeat;
  } else {
    const uint32_t tail = offset - 8;  // pattern bytes past the first word
    lo = load64(match);
    hi = (load64(match + 8) & ((uint64_t{1} << (8 * tail)) - 1)) | lo << (8 * tail);
  }
  uint8_t pattern[16];
  store64(pattern, lo);
  store64(pattern + 8, hi);
  const uint64_t step = period.step;
  uint64_t done = 0;
  do {
    std::memcpy(op + done, pattern, 16);
    done += step;
  } while (done < length);
}

#if ZEQ_LZ4_AVX2
// Long matches of a short period are runs (a transposed column of equal
// bytes): the period is spread over a 32-byte register by a shuffle and
// stored at steps of the largest multiple of it that fits in 32. Each store
// may run 31 bytes past the match; the load reads 16 bytes from the match
// start, of which only the period's bytes are used.
struct PeriodShuffle {
  uint8_t index[32];
};
constexpr PeriodShuffle make_shuffle(uint32_t p) {
  PeriodShuffle s{};
  for (uint32_t i = 0; i < 32; ++i) s.index[i] = static_cast<uint8_t>(p == 0 ? 0 : i % p);
  return s;
}
constexpr PeriodShuffle kPeriodShuffles[16] = {make_shuffle(0),  make_shuffle(1),  make_shuffle(2),  make_shuffle(3),
                                               make_shuffle(4),  make_shuffle(5),  make_shuffle(6),  make_shuffle(7),
                                               make_shuffle(8),  make_shuffle(9),  make_shuffle(10), make_shuffle(11),
                                               make_shuffle(12), make_shuffle(13), make_shuffle(14), make_shuffle(15)};

__attribute__((target("avx2"))) void fill_period_avx2(uint8_t* op, const uint8_t* match, uint32_t offset,
                                                      uint64_t length) {
  const __m128i period = _mm_loadu_si128(reinterpret_cast<const __m128i*>(match));
  const uint8_t* index = kPeriodShuffles[offset].index;
  const __m128i lo = _mm_shuffle_epi8(period, _mm_loadu_si128(reinterpret_cast<const __m128i*>(index)));
  const __m128i hi = _mm_shuffle_epi8(period, _mm_loadu_si128(reinterpret_cast<const __m128i*>(index + 16)));
  const __m256i run = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  const uint64_t step = 32 - 32 % offset;
  uint64_t done = 0;
  do {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(op + done), run);
    done += step;
  } while (done < length);
}
#endif

// Whole 16-byte chunks, then one last chunk that ends at the end (it may
// rewrite bytes already copied, with the same values). At least 16 bytes.
inline void copy_chunks(uint8_t* d, const uint8_t* s, uint64_t n) {
  uint64_t done = 0;
  for (; n - done >= 64; done += 64) {
    copy16(d + done, s + done);
    copy16(d + done + 16, s + done + 16);
    copy16(d + done + 32, s + done + 32);
    copy16(d + done + 48, s + done + 48);
  }
  for (; n - done >= 16; done += 16) copy16(d + done, s + done);
  if (done < n) copy16(d + n - 16, s + n - 16);
}

#if ZEQ_LZ4_AVX2
__attribute__((target("avx2"))) void copy_chunks_avx2(uint8_t* d, const uint8_t* s, uint64_t n) {
  uint64_t done = 0;
  for (; n - done >= 128; done += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done + 64));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done + 96), e);
  }
  for (; n - done >= 32; done += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done)));
  if (done < n)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n - 32)));
}

__attribute__((target("avx2"))) void zero_chunks_avx2(uint8_t* d, uint64_t n) {
  const __m256i z = _mm256_setzero_si256();
  uint64_t done = 0;
  for (; n - done >= 128; done += 128) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done), z);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done + 32), z);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done + 64), z);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done + 96), z);
  }
  for (; n - done >= 32; done += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + done), z);
  if (done < n) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), z);
}
#endif

// Below this the 16-byte loop is as fast and needs no dispatch.
constexpr uint64_t kWideCopyMinimum = 256;

}  // namespace

void copy_bytes(uint8_t* destination, const uint8_t* source, uint64_t length) {
  if (length < 16) {
    if (length >= 8) {
      const uint64_t a = load64(source);
      const uint64_t b = load64(source + length - 8);
      store64(destination, a);
      store64(destination + length - 8, b);
    } else {
      for (uint64_t i = 0; i < length; ++i) destination[i] = source[i];
    }
    return;
  }
#if ZEQ_LZ4_AVX2
  if (length >= kWideCopyMinimum && platform::simd_level() >= platform::SimdLevel::avx2) {
    copy_chunks_avx2(destination, source, length);
    return;
  }
#endif
  copy_chunks(destination, source, length);
}

void zero_bytes(uint8_t* destination, uint64_t length) {
#if ZEQ_LZ4_AVX2
  if (length >= kWideCopyMinimum && platform::simd_level() >= platform::SimdLevel::avx2) {
    zero_chunks_avx2(destination, length);
    return;
  }
#endif
  std::memset(destination, 0, length);
}

uint64_t lz4_match_length(uint64_t length, const uint8_t* source, uint64_t a, uint64_t b, uint64_t limit) {
  if (limit > length) limit = length;
  if (a >= b || b >= limit) return 0;
  return count_equal(source + a, source + b, source + limit);
}

bool lz4_emit_sequence(uint64_t capacity, uint8_t* destination, uint64_t* position, uint64_t literal_count,
                       const uint8_t* literals, uint32_t offset, uint64_t match_length) {
  if (match_length != 0 && (match_length < kMinMatch || offset == 0 || offset > kMaxOffset)) return false;
  if (*position > capacity) return false;
  uint8_t* const end = put_sequence(destination + *position, destination + capacity, literals, literal_count, offset,
                                    match_length);
  if (end == nullptr) return false;
  *position = static_cast<uint64_t>(end - destination);
  return true;
}

namespace {

// The greedy pass from `start`, with destination[0, written) already holding
// the sequences of source[0, start). Marks, when asked for, are the sequence
// ends the pass meets, at least kLz4MarkSpacing source bytes apart. With
// `tail`, the last literals are not written: *tail is where they start (all
// ones when the sequences did not fit), and the answer the bytes written.
uint64_t compress_from(uint64_t length, const uint8_t* source, uint64_t capacity, uint8_t* destination, uint64_t start,
                       uint64_t written, Lz4Marks* marks, uint64_t* tail = nullptr) {
  uint8_t* op = destination + written;
  uint8_t* const oend = destination + capacity;
  if (marks != nullptr) marks->count = 0;
  if (tail != nullptr) *tail = UINT64_MAX;
  if (length < kMatchStartLimit + 1 || start + kMatchStartLimit >= length) {
    if (tail != nullptr) {
      *tail = start;
      return written;
    }
    op = put_sequence(op, oend, source + start, length - start, 0, 0);
    return op == nullptr ? 0 : static_cast<uint64_t>(op - destination);
  }
  uint64_t next_mark = marks != nullptr ? start + kLz4MarkSpacing : UINT64_MAX;
  const auto mark = [&](const uint8_t* at) {
    const auto position = static_cast<uint64_t>(at - source);
    if (position < next_mark || marks->count >= kLz4MarkSlots) return;
    marks->source[marks->count] = position;
    marks->output[marks->count] = static_cast<uint64_t>(op - destination);
    ++marks->count;
    next_mark = position + kLz4MarkSpacing;
  };

  uint32_t table[kHashSlots];
  std::memset(table, 0, sizeof(table));  // a slot never filled names the source's first byte

  const uint8_t* const source_end = source + length;
  const uint8_t* const scan_end = source_end - kMatchStartLimit;
  const uint8_t* const match_limit = source_end - kLastLiterals;

  // Looks up the four bytes at p and enters p in their slot; answers the
  // distance back to a candidate whose four bytes agree, or 0 for a miss.
  // Slots only ever name positions at or before p (the pass moves forward,
  // and source bytes before a mark are the block's own content), so a
  // distance of 1 to 65,535 names a byte of the source. Positions are kept
  // in 32 bits and the distance is taken modulo 2^32: past 4 GiB a wrapped
  // slot still names a byte of the source, only a wrong one, which the
  // compare turns down. The tests are folded into one branch, the hard one to
  // predict; an unusable candidate compares p with itself.
  const auto probe = [&](const uint8_t* p) -> uint32_t {
    const uint32_t word = load32(p);
    const uint32_t h = hash5(load64(p));
    const uint32_t here = static_cast<uint32_t>(p - source);
    const uint32_t distance = here - table[h];
    table[h] = here;
    const bool usable = distance - 1 < kMaxOffset;
    const uint8_t* const candidate = usable ? p - distance : p;
    return (usable & (load32(candidate) == word)) ? distance : 0;
  };

  const uint8_t* anchor = source + start;
  const uint8_t* ip = source + start;
  uint64_t misses = 0;
  for (;;) {
    // Here ip lies before scan_end.
    uint32_t distance;
    for (;;) {
      distance = probe(ip);
      if (distance != 0) break;
      const uint64_t step = 1 + (misses >> 6);
      ++misses;
      if (step >= static_cast<uint64_t>(scan_end - ip)) goto last_literals;
      ip += step;
    }
    const uint8_t* const found = ip;
    const uint8_t* match = ip - distance;
    while (ip > anchor && match > source && ip[-1] == match[-1]) {
      --ip;
      --match;
    }
    uint64_t len = static_cast<uint64_t>(found - ip) + kMinMatch +
                   count_equal(found + kMinMatch - distance, found + kMinMatch, match_limit);
    const uint64_t literal_count = static_cast<uint64_t>(ip - anchor);
    uint64_t match_code = len - kMinMatch;
    if (literal_count < 15 + 255 && match_code < 15 + 255 &&
        static_cast<uint64_t>(oend - op) >= literal_count + kShortSequenceRoom &&
        static_cast<uint64_t>(source_end - anchor) >= literal_count + 16) {
      // The common sequence: at most one extension byte per length (written
      // always, kept when needed), literals moved in 16-byte chunks (the room
      // checked covers the overshoot).
      *op++ = static_cast<uint8_t>((literal_count < 15 ? literal_count : 15) << 4 |
                                   (match_code < 15 ? match_code : 15));
      *op = static_cast<uint8_t>(literal_count - 15);
      op += literal_count >= 15;
      for (uint64_t done = 0; done < literal_count; done += 16) copy16(op + done, anchor + done);
      op += literal_count;
      op[0] = static_cast<uint8_t>(distance);
      op[1] = static_cast<uint8_t>(distance >> 8);
      op[2] = static_cast<uint8_t>(match_code - 15);
      op += 2 + (match_code >= 15);
    } else {
      op = put_sequence(op, oend, anchor, literal_count, distance, len);
      if (op == nullptr) return 0;
    }
    misses = 0;
    ip = anchor = ip + len;
    if (next_mark != UINT64_MAX) mark(anchor);

    // The search goes on at the end of the match; while it finds a match
    // there at once, the sequences have no literals and no backward extension
    // (nothing lies between the anchor and the match).
    for (;;) {
      if (ip >= scan_end) goto last_literals;
      // The end of a match is at least 4, so ip - 2 always lies in the source,
      // and below scan_end its eight bytes do too.
      table[hash5(load64(ip - 2))] = static_cast<uint32_t>(ip - 2 - source);
      distance = probe(ip);
      if (distance == 0) {
        misses = 1;
        if (++ip >= scan_end) goto last_literals;
        break;
      }
      len = kMinMatch + count_equal(ip + kMinMatch - distance, ip + kMinMatch, match_limit);
      match_code = len - kMinMatch;
      if (match_code < 15 + 255 && oend - op >= 4) {
        op[0] = static_cast<uint8_t>(match_code < 15 ? match_code : 15);
        op[1] = static_cast<uint8_t>(distance);
        op[2] = static_cast<uint8_t>(distance >> 8);
        op[3] = static_cast<uint8_t>(match_code - 15);
        op += 3 + (match_code >= 15);
      } else {
        op = put_sequence(op, oend, ip, 0, distance, len);
        if (op == nullptr) return 0;
      }
      ip = anchor = ip + len;
      if (next_mark != UINT64_MAX) mark(anchor);
    }
  }
last_literals:
  if (tail != nullptr) {
    *tail = static_cast<uint64_t>(anchor - source);
    return static_cast<uint64_t>(op - destination);
  }
  op = put_sequence(op, oend, anchor, static_cast<uint64_t>(source_end - anchor), 0, 0);
  return op == nullptr ? 0 : static_cast<uint64_t>(op - destination);
}

}  // namespace

uint64_t lz4_compress(uint64_t length, const uint8_t* source, uint64_t capacity, uint8_t* destination) {
  return compress_from(length, source, capacity, destination, 0, 0, nullptr);
}

uint64_t lz4_compress_marked(uint64_t length, const uint8_t* source, uint64_t capacity, uint8_t* destination,
                             uint64_t start, uint64_t written, Lz4Marks* marks) {
  // The kept last match must still start 12 bytes before the end, and the
  // block must still end in 5 literals.
  if (written > capacity || start > length || (start > 0 && length - start < kMatchStartLimit)) return 0;
  return compress_from(length, source, capacity, destination, start, written, marks);
}

namespace {

// One sequence of a block read in place: its literals, and a match of
// match_length bytes at offset back (match_length 0 for the last sequence).
struct SequenceView {
  const uint8_t* literals;
  uint64_t literal_count;
  uint32_t offset;
  uint64_t match_length;
};

// Reads the sequence at *ip, which decodes at `position` of a content of
// `length` bytes; false for anything that is not a well-formed sequence there.
bool read_sequence(const uint8_t** ip, const uint8_t* const iend, uint64_t position, uint64_t length,
                   SequenceView* out) {
  const uint8_t* p = *ip;
  if (p == iend) return false;
  const uint32_t token = *p++;
  uint64_t literals = token >> 4;
  if (literals == 15) {
    uint32_t b;
    do {
      if (p == iend) return false;
      b = *p++;
      literals += b;
    } while (b == 255 && literals <= length);
  }
  if (literals > static_cast<uint64_t>(iend - p) || literals > length - position) return false;
  out->literals = p;
  out->literal_count = literals;
  p += literals;
  position += literals;
  if (p == iend) {
    out->offset = 0;
    out->match_length = 0;
    *ip = p;
    return position == length;
  }
  if (iend - p < 2) return false;
  out->offset = load16(p);
  p += 2;
  if (out->offset == 0 || out->offset > position) return false;
  uint64_t match = (token & 15) + kMinMatch;
  if ((token & 15) == 15) {
    uint32_t b;
    do {
      if (p == iend) return false;
      b = *p++;
      match += b;
    } while (b == 255 && match <= length);
  }
  if (match > length - position) return false;
  out->match_length = match;
  *ip = p;
  return true;
}

// Whether the sequences from p on make the rest of a block that decodes,
// from `position`, to exactly `length` bytes.
bool rest_is_block(const uint8_t* p, const uint8_t* const iend, uint64_t position, const uint64_t length) {
  SequenceView s;
  for (;;) {
    if (!read_sequence(&p, iend, position, length, &s)) return false;
    // Only the last sequence has no match, and read_sequence has checked it ends the content.
    if (s.match_length == 0) return true;
    position += s.literal_count + s.match_length;
  }
}

// Whether any granule of source[from, to) is marked changed (to > from).
inline bool span_changed(const uint64_t* changed, uint64_t from, uint64_t to) {
  uint64_t g = from / kLz4SpliceGranule;
  const uint64_t last = (to - 1) / kLz4SpliceGranule;
  if (g == last) return (changed[g / 64] >> (g % 64) & 1) != 0;
  for (; g <= last && g % 64 != 0; ++g) {
    if ((changed[g / 64] >> (g % 64) & 1) != 0) return true;
  }
  for (; g + 64 <= last + 1; g += 64) {
    if (changed[g / 64] != 0) return true;
  }
  for (; g <= last; ++g) {
    if ((changed[g / 64] >> (g % 64) & 1) != 0) return true;
  }
  return false;
}

// A sequence whose literals come in two pieces (the run re-encoded before it
// left its last literals to it). Null when it would pass oend.
uint8_t* put_joined_sequence(uint8_t* op, uint8_t* const oend, const uint8_t* first, uint64_t first_count,
                             const SequenceView& s) {
  const uint64_t literal_count = first_count + s.literal_count;
  const uint64_t match_code = s.match_length == 0 ? 0 : s.match_length - kMinMatch;
  uint64_t need = 1 + extension_bytes(literal_count) + literal_count;
  if (s.match_length != 0) need += 2 + extension_bytes(match_code);
  if (need > static_cast<uint64_t>(oend - op)) return nullptr;
  *op++ = static_cast<uint8_t>((literal_count < 15 ? literal_count : 15) << 4 | (match_code < 15 ? match_code : 15));
  if (literal_count >= 15) op = put_extension(op, literal_count);
  copy_bytes(op, first, first_count);
  op += first_count;
  copy_bytes(op, s.literals, s.literal_count);
  op += s.literal_count;
  if (s.match_length != 0) {
    *op++ = static_cast<uint8_t>(s.offset);
    *op++ = static_cast<uint8_t>(s.offset >> 8);
    if (match_code >= 15) op = put_extension(op, match_code);
  }
  return op;
}

}  // namespace

uint64_t lz4_splice(const Lz4SpliceSource& source, uint64_t old_length, const uint8_t* old_block, uint64_t capacity,
                    uint8_t* destination, uint8_t* work) {
  const uint64_t length = source.length;
  if (old_block == nullptr || old_length == 0 || source.changed == nullptr || source.read == nullptr ||
      work == nullptr || length == 0) {
    return 0;
  }
  // From one match distance past the last changed granule on, no sequence
  // covers or copies from a changed byte.
  uint64_t settled = 0;
  for (uint64_t w = (length + kLz4SpliceGranule * 64 - 1) / (kLz4SpliceGranule * 64); w-- > 0;) {
    if (source.changed[w] != 0) {
      const uint64_t last = w * 64 + 63 - static_cast<uint64_t>(std::countl_zero(source.changed[w]));
      settled = (last + 1) * kLz4SpliceGranule + kMaxOffset;
      break;
    }
  }
  const uint8_t* ip = old_block;
  const uint8_t* const iend = old_block + old_length;
  uint8_t* op = destination;
  uint8_t* const oend = destination + capacity;
  const uint8_t* verbatim = ip;      // old sequences not yet copied start here
  uint64_t position = 0;             // where the sequence at ip decodes
  uint64_t run = UINT64_MAX;         // start of the changed run being gathered
  const uint8_t* pending = nullptr;  // literals a re-encoded run left to the next sequence
  uint64_t pending_count = 0;
  const auto flush_verbatim = [&](const uint8_t* to) {
    const auto n = static_cast<uint64_t>(to - verbatim);
    if (n > static_cast<uint64_t>(oend - op)) return false;
    copy_bytes(op, verbatim, n);
    op += n;
    return true;
  };
  // Re-encodes source[run, to): to the end of the block when `last`, else
  // leaving its last literals pending.
  const auto encode_run = [&](uint64_t to, bool last) {
    const uint64_t n = to - run;
    source.read(source.context, run, n, work);
    const auto room = static_cast<uint64_t>(oend - op);
    if (last) {
      const uint64_t written = compress_from(n, work, room, op, 0, 0, nullptr);
      if (written == 0) return false;
      op += written;
      return true;
    }
    uint64_t tail = 0;
    const uint64_t written = compress_from(n, work, room, op, 0, 0, nullptr, &tail);
    if (tail == UINT64_MAX) return false;
    op += written;
    pending = work + tail;
    pending_count = n - tail;
    run = UINT64_MAX;
    return true;
  };

  // Every sequence is read, so that the block is known to be one of exactly
  // `length` bytes; the kept ones are copied in runs.
  for (;;) {
    if (run == UINT64_MAX && pending_count == 0 && position >= settled) {
      if (!rest_is_block(ip, iend, position, length) || !flush_verbatim(iend)) return 0;
      return static_cast<uint64_t>(op - destination);
    }
    const uint8_t* const at = ip;
    SequenceView s;
    if (!read_sequence(&ip, iend, position, length, &s)) return 0;
    const uint64_t match_at = position + s.literal_count;
    const uint64_t end = match_at + s.match_length;
    const bool clean = (end == position || !span_changed(source.changed, position, end)) &&
                       (s.match_length == 0 ||
                        !span_changed(source.changed, match_at - s.offset, match_at - s.offset + s.match_length));
    if (!clean) {
      if (run == UINT64_MAX) {
        if (!flush_verbatim(at)) return 0;
        // Literals left pending lie just before: they join the run.
        run = position - pending_count;
        pending_count = 0;
      }
      position = end;
      verbatim = ip;
      if (s.match_length == 0) return encode_run(length, true) ? static_cast<uint64_t>(op - destination) : 0;
      continue;
    }
    if (run != UINT64_MAX && !encode_run(position, false)) return 0;
    if (pending_count != 0) {
      op = put_joined_sequence(op, oend, pending, pending_count, s);
      if (op == nullptr) return 0;
      pending_count = 0;
      verbatim = ip;
    }
    position = end;
    if (s.match_length == 0) {
      if (ip != iend || !flush_verbatim(ip)) return 0;
      return static_cast<uint64_t>(op - destination);
    }
  }
}

int64_t lz4_decompress(uint64_t length, const uint8_t* source, uint64_t capacity, uint8_t* destination) {
  if (length == 0 || source == nullptr) return -1;
  if (destination == nullptr) capacity = 0;
  if (capacity > static_cast<uint64_t>(INT64_MAX)) capacity = static_cast<uint64_t>(INT64_MAX);

  const uint8_t* ip = source;
  const uint8_t* const iend = source + length;
  uint8_t* op = destination;
  uint8_t* const oend = destination + capacity;

#if ZEQ_LZ4_AVX2
  const bool wide_runs = platform::simd_level() >= platform::SimdLevel::avx2;
#endif
  uint32_t token;
  uint32_t b;
  uint32_t offset;
  uint64_t literals;
  uint64_t match;
  const uint8_t* from;

  // Fast loop: while a sequence starts at least kFastInput bytes before the
  // end of the input and kFastOutput before the end of the output, every copy
  // is a fixed number of wide moves. A sequence that would come within that
  // slack of either end goes on in the exact loop below, which then finishes
  // the block: from its literals when only the token and literal length are
  // read, else again from its token (rewriting the same literals).
  while (iend - ip >= kFastInput && oend - op >= kFastOutput) {
    const uint8_t* const sequence = ip;
    uint8_t* const sequence_out = op;
    token = *ip++;
    literals = token >> 4;
    if (literals != 15) [[likely]] {
      // At most 14 literals: one 16-byte move, and the offset is in the input.
      copy16(op, ip);
    } else {
      do {
        if (ip == iend) return -1;
        b = *ip++;
        literals += b;
      } while (b == 255);
      // The literals and the offset after them stay kFastInput bytes clear of
      // the input's end (so the block does not end here), and 32 bytes of
      // output room remain after them.
      if (literals + kFastInput > static_cast<uint64_t>(iend - ip) || literals + 32 > static_cast<uint64_t>(oend - op))
          [[unlikely]] {
        if (literals > length) return -1;
        goto exact_literals;  // the token and length are read, nothing written
      }
      if (literals <= 256) {
        for (uint64_t done = 0; done < literals; done += 32) {
          copy16(op + done, ip + done);
          copy16(op + done + 16, ip + done + 16);
        }
      } else {
        copy_bytes(op, ip, literals);
      }
    }
    ip += literals;
    op += literals;
    // At least 32 bytes of output room remain here.
    offset = load16(ip);
    ip += 2;
    if (static_cast<uint64_t>(offset) - 1 >= static_cast<uint64_t>(op - destination)) return -1;
    from = op - offset;
    match = token & 15;
    if (match != 15) [[likely]] {
      // At most 18 bytes, and 18 are written: a wider store past the match
      // is soon written over, and a later load that spans both stores
      // waits for them instead of taking their bytes from the store queue.
      match += kMinMatch;
      if (offset >= 16) {
        copy8(op, from);
        copy8(op + 8, from + 8);
        uint16_t last;
        std::memcpy(&last, from + 16, 2);
        std::memcpy(op + 16, &last, 2);
      } else {
        copy_short_offset(op, from, offset, match);
      }
      op += match;
      continue;
    }
    match += kMinMatch;
    do {
      if (ip == iend) return -1;
      b = *ip++;
      match += b;
    } while (b == 255);
    if (match + 32 > static_cast<uint64_t>(oend - op)) [[unlikely]] {
      ip = sequence;
      op = sequence_out;
      break;
    }
    if (offset < 16) {
#if ZEQ_LZ4_AVX2
      if (wide_runs) {
        fill_period_avx2(op, from, offset, match);
      } else {
        copy_short_offset(op, from, offset, match);
      }
#else
      copy_short_offset(op, from, offset, match);
#endif
    } else if (match > 256 && offset >= match) {
      copy_bytes(op, from, match);  // long and apart
    } else {
      // Each 16-byte move reads only bytes written before it.
      uint64_t done = 0;
      do {
        copy16(op + done, from + done);
        copy16(op + done + 16, from + done + 16);
        done += 32;
      } while (done < match);
    }
    op += match;
  }

  // The exact loop: every length checked against what is left, byte-exact
  // copies where the slack is gone.
  for (;;) {
    if (ip == iend) return -1;  // a block may not end after a match
    token = *ip++;
    literals = token >> 4;
    if (literals == 15) {
      do {
        if (ip == iend) return -1;
        b = *ip++;
        literals += b;
        if (literals > length) return -1;
      } while (b == 255);
    }
  exact_literals : {
    const uint64_t in_left = static_cast<uint64_t>(iend - ip);
    const uint64_t out_left = static_cast<uint64_t>(oend - op);
    if (literals > in_left || literals > out_left) return -1;
    copy_bytes(op, ip, literals);
  }
    ip += literals;
    op += literals;
    if (ip == iend) return op - destination;

    if (iend - ip < 2) return -1;
    offset = load16(ip);
    ip += 2;
    if (static_cast<uint64_t>(offset) - 1 >= static_cast<uint64_t>(op - destination)) return -1;
    from = op - offset;
    match = (token & 15) + kMinMatch;
    if ((token & 15) == 15) {
      do {
        if (ip == iend) return -1;
        b = *ip++;
        match += b;
        if (match > capacity) return -1;
      } while (b == 255);
    }
    const uint64_t room = static_cast<uint64_t>(oend - op);
    if (match > room) return -1;
    if (room - match >= kWideSlack && offset < 16) {
      copy_short_offset(op, from, offset, match);
    } else if (offset >= match) {
      copy_bytes(op, from, match);
    } else if (room - match >= kWideSlack) {
      for (uint64_t done = 0; done < match; done += 16) copy16(op + done, from + done);
    } else {
      // Near the end of the room: wide moves while they stay inside the
      // match, bytes for the rest.
      uint64_t done = 0;
      if (offset < 16) {
        if (match > kWideSlack) {
          done = match - kWideSlack;
          copy_short_offset(op, from, offset, done);
        }
      } else {
        for (; match - done >= 16; done += 16) copy16(op + done, from + done);
      }
      for (; done < match; ++done) op[done] = from[done];
    }
    op += match;
  }
}

}  // namespace zeq
