/*
 * Computes SHA-256, SHA-384 and SHA-512, either in one call or by init, any number of updates and
 * finish on a caller's state. Updates fill a block buffer in the state and feed whole blocks to a
 * compression function, and finishing pads what is left, writes the chaining value big-endian and
 * wipes the state. One set of templates serves both word sizes, with a shape type supplying the
 * word and its constants. SHA-256 can use the processor's SHA instructions instead, chosen at run
 * time, while the 64-bit family runs the portable code.
 */
#include "crypto/sha2.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Where this stays undefined, #if reads it as 0 and the portable code alone is built.
#define ZEQ_SHA2_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "core/invariant.h"
#include "platform/cpu_features.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// Always on, also in release builds: a short buffer here would be written past.
void require(bool condition, const char* text) {
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint64_t kSha384Init[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                     0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

constexpr uint64_t kSha512Init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                     0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The alignment is needed by sha256_blocks_ni, which reads four constants at a time with an
// aligned load that faults on other addresses.
alignas(16) constexpr uint32_t kSha256K[64] = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
                                               0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
                                               0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
                                               0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
                                               0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
                                               0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
                                               0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
                                               0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
                                               0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
                                               0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
                                               0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// n has to lie in 1..31, and in 1..63 for the 64-bit form, because a shift by the full width is
// undefined. The rotation constants below keep to this.
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t load_be64(const uint8_t* p) { return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

// The two word sizes of the family: the word, its rounds and round
// constants, and the rotations of the schedule's and the rounds' sigmas.
struct Sha256Shape {
  using Word = uint32_t;
  static constexpr int kRounds = 64;
  static constexpr size_t kBlock = 64;
  static constexpr const Word* kK = kSha256K;
  // In the two small sigmas the third number is a plain right shift, not a rotation; in the big
  // ones all three are rotations.
  static constexpr int kSigma0[3] = {7, 18, 3};
  static constexpr int kSigma1[3] = {17, 19, 10};
  static constexpr int kBigSigma0[3] = {2, 13, 22};
  static constexpr int kBigSigma1[3] = {6, 11, 25};
  static Word load(const uint8_t* p) { return load_be32(p); }
  static Word rotr(Word x, int n) { return rotr32(x, n); }
};

struct Sha512Shape {
  using Word = uint64_t;
  static constexpr int kRounds = 80;
  static constexpr size_t kBlock = 128;
  static constexpr const Word* kK = kSha512K;
  static constexpr int kSigma0[3] = {1, 8, 7};
  static constexpr int kSigma1[3] = {19, 61, 6};
  static constexpr int kBigSigma0[3] = {28, 34, 39};
  static constexpr int kBigSigma1[3] = {14, 18, 41};
  static Word load(const uint8_t* p) { return load_be64(p); }
  static Word rotr(Word x, int n) { return rotr64(x, n); }
};

#define ZEQ_SHA2_INLINE [[gnu::always_inline]] inline

// One round; the caller rotates the roles of the eight words instead of
// moving them, so d and h are the only ones written.
template <typename S, typename W = typename S::Word>
ZEQ_SHA2_INLINE void round_step(W a, W b, W c, W& d, W e, W f, W g, W& h, W k_plus_w) {
  const W big1 = S::rotr(e, S::kBigSigma1[0]) ^ S::rotr(e, S::kBigSigma1[1]) ^ S::rotr(e, S::kBigSigma1[2]);
  const W big0 = S::rotr(a, S::kBigSigma0[0]) ^ S::rotr(a, S::kBigSigma0[1]) ^ S::rotr(a, S::kBigSigma0[2]);
  // g ^ (e & (f ^ g)) takes the bit of f where e is 1 and that of g where e is 0. t1 must be
  // formed before h is overwritten below.
  const W t1 = h + big1 + (g ^ (e & (f ^ g))) + k_plus_w;
  d += t1;
  // The last term is the bitwise majority of a, b and c: b stands unless both others differ from
  // it. For bits 1, 0, 1 it gives (1 & 1) ^ 0 = 1.
  h = t1 + big0 + (((a ^ b) & (b ^ c)) ^ b);
}

// The schedule is a 16-word ring: from round 16 on, word I of the ring is
// replaced by the next schedule word before its round uses it.
template <typename S, bool Expand, int I, typename W = typename S::Word>
ZEQ_SHA2_INLINE W schedule_word(W* w) {
  if constexpr (Expand) {
    const W w15 = w[(I + 1) & 15], w2 = w[(I + 14) & 15];
    const W s0 = S::rotr(w15, S::kSigma0[0]) ^ S::rotr(w15, S::kSigma0[1]) ^ (w15 >> S::kSigma0[2]);
    const W s1 = S::rotr(w2, S::kSigma1[0]) ^ S::rotr(w2, S::kSigma1[1]) ^ (w2 >> S::kSigma1[2]);
    w[I] += s0 + w[(I + 9) & 15] + s1;
  }
  return w[I];
}

// Eight rounds with every ring index a constant, so that the ring stays in
// registers or at fixed stack slots and no round branches.
template <typename S, bool Expand, int I, typename W = typename S::Word>
ZEQ_SHA2_INLINE void eight_rounds(W* v, W* w, const W* k) {
  // After a round the new a lies where h was, so each next line starts one element earlier. After
  // eight rounds the roles are back at v[0]..v[7], and calls can follow each other without moving
  // anything.
  round_step<S>(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], k[I + 0] + schedule_word<S, Expand, I + 0>(w));
  round_step<S>(v[7], v[0], v[1], v[2], v[3], v[4], v[5], v[6], k[I + 1] + schedule_word<S, Expand, I + 1>(w));
  round_step<S>(v[6], v[7], v[0], v[1], v[2], v[3], v[4], v[5], k[I + 2] + schedule_word<S, Expand, I + 2>(w));
  round_step<S>(v[5], v[6], v[7], v[0], v[1], v[2], v[3], v[4], k[I + 3] + schedule_word<S, Expand, I + 3>(w));
  round_step<S>(v[4], v[5], v[6], v[7], v[0], v[1], v[2], v[3], k[I + 4] + schedule_word<S, Expand, I + 4>(w));
  round_step<S>(v[3], v[4], v[5], v[6], v[7], v[0], v[1], v[2], k[I + 5] + schedule_word<S, Expand, I + 5>(w));
  round_step<S>(v[2], v[3], v[4], v[5], v[6], v[7], v[0], v[1], k[I + 6] + schedule_word<S, Expand, I + 6>(w));
  round_step<S>(v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[0], k[I + 7] + schedule_word<S, Expand, I + 7>(w));
}

// count whole blocks through the chaining value h, in plain C++.
template <typename S>
ZEQ_SHA2_INLINE void compress_blocks(typename S::Word* h, const uint8_t* blocks, size_t count) {
  using Word = typename S::Word;
  // h must hold a valid chaining value on entry. blocks needs no alignment, as the words are
  // assembled from single bytes.
  for (; count != 0; --count, blocks += S::kBlock) {
    Word w[16];
    for (int i = 0; i < 16; ++i) w[i] = S::load(blocks + sizeof(Word) * i);
    Word v[8];
    for (int i = 0; i < 8; ++i) v[i] = h[i];
    // The first 16 rounds use the message words as loaded; expanding here would overwrite them
    // before their round.
    eight_rounds<S, false, 0>(v, w, S::kK);
    eight_rounds<S, false, 8>(v, w, S::kK);
    // Ring indices start again at 0 every 16 rounds, so the constants' pointer carries the round
    // number. This makes three passes for 64 rounds and four for 80.
    for (int r = 16; r < S::kRounds; r += 16) {
      eight_rounds<S, true, 0>(v, w, S::kK + r);
      eight_rounds<S, true, 8>(v, w, S::kK + r);
    }
    // The block's input state is added back, which gives the chaining value for the next block.
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
}

void sha256_blocks_portable(uint32_t* h, const uint8_t* blocks, size_t count) {
  compress_blocks<Sha256Shape>(h, blocks, count);
}

void sha512_blocks_portable(uint64_t* h, const uint8_t* blocks, size_t count) {
  compress_blocks<Sha512Shape>(h, blocks, count);
}

#if ZEQ_SHA2_X86
// Read from CPUID directly: not every compiler's __builtin_cpu_supports
// knows the SHA extensions. Leaf 7 EBX bit 29 is SHA; leaf 1 ECX bits 9 and
// 19 are SSSE3 and SSE4.1.
bool cpu_supports_sha_ni() {
  // The static is initialised once, on the first call and safely across threads, so CPUID is not
  // queried for every hash.
  static const bool has = [] {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    // These bits must be taken now, because the second query overwrites ecx.
    const bool ssse3_sse41 = (ecx >> 9 & 1) != 0 && (ecx >> 19 & 1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return ssse3_sse41 && (ebx >> 29 & 1) != 0;
  }();
  return has;
}

// Lets the compiler emit these instructions in the one function without enabling them for the
// whole file. Such a function may run only after the processor check, or it stops on an illegal
// instruction.
#define ZEQ_SHA_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The instructions keep the eight working words as two registers, ABEF and
// CDGH; each SHA256RNDS2 does two rounds, so four message words (one group)
// feed two of them. The schedule lives in a ring of four groups: group g + 4
// is begun (MSG1) three groups ahead and finished (MSG2) one group ahead.
ZEQ_SHA_NI_TARGET void sha256_blocks_ni(uint32_t* h, const uint8_t* blocks, size_t count) {
  // Reverses the bytes within each 32-bit lane, turning the big-endian message words into native
  // ones.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));
  // Register names list the lanes from the highest down, so loading h[0..3] gives dcba. These four
  // steps regroup the words into the abef and cdgh order that the SHA instructions expect.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count != 0; --count, blocks += 64) {
    // Kept to be added back after the 64 rounds.
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // Groups 0 to 3 come from the message; by the time a later group is reached, its slot has
      // been completed in an earlier pass.
      if (g < 4) {
        m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byte_swap);
      }
      __m128i wk = _mm_add_epi32(m[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * g)));
      // The instruction uses the low two words of wk and returns the new ABEF, while the old ABEF
      // serves as the new CDGH. The variables thus swap roles here, and the second call below
      // swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // Passes 3 to 14 finish groups 4 to 15; there is no group 16 to prepare.
      if (g >= 3 && g < 15) {
        __m128i& next = m[(g + 1) & 3];
        // The shift across two groups picks the words seven rounds back. At g = 3 the words 16..19
        // get words 9..12 added, and MSG2 then adds the terms from two rounds back, for which it
        // needs the finished group g.
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, m[g & 3]);
      }
      // 0x0E brings the upper two words of wk down to where the instruction reads them.
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
      // Starts the slot of group g - 1 on its way to becoming group g + 3. This must follow the
      // step above, which still reads that group's original words. Passes 1 to 12 start groups 4
      // to 15.
      if (g >= 1 && g < 13) m[(g - 1) & 3] = _mm_sha256msg1_epu32(m[(g - 1) & 3], m[g & 3]);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Undoes the regrouping from the start, so that h is again in the plain a..h order that the
  // portable code and the finishing step use.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

using Blocks256 = void (*)(uint32_t*, const uint8_t*, size_t);

// Looked up per call, not cached, so that a test lowering the vector level
// reaches the portable code at once.
Blocks256 sha256_blocks() {
#if ZEQ_SHA2_X86
  // Both tests count: the level can be lowered from outside, while CPUID tells whether the SHA
  // instructions exist.
  if (platform::simd_level() >= platform::SimdLevel::sse42 && cpu_supports_sha_ni()) return sha256_blocks_ni;
#endif
  return sha256_blocks_portable;
}

// The update steps shared by both families; B is the block length and
// blocks the compression chosen for this processor.
template <size_t B, class State, class Blocks>
void update_blocks(State& state, Blocks blocks, size_t length, const void* bytes) {
  // Between calls buffered stays below B, so a full block is compressed at once and not held back.
  // With B = 64, 60 bytes buffered and 200 arriving, 4 complete the block, 192 go straight from
  // the input as three blocks and 4 remain.
  if (length == 0) return;  // bytes may then be null
  const auto* p = static_cast<const uint8_t*>(bytes);
  state.total += length;
  if (state.buffered != 0) {
    size_t take = B - state.buffered;
    if (take > length) take = length;
    std::memcpy(state.block + state.buffered, p, take);
    state.buffered += take;
    p += take;
    length -= take;
    // The input ran out before the block was full, so it has all been copied.
    if (state.buffered < B) return;
    blocks(state.h, state.block, 1);
    state.buffered = 0;
  }
  // The buffer is empty from here on, so whole blocks are compressed directly from the caller's
  // memory and the rest can be stored at the start of the buffer.
  const size_t whole = length / B;
  if (whole != 0) blocks(state.h, p, whole);
  p += whole * B;
  length -= whole * B;
  if (length != 0) std::memcpy(state.block, p, length);
  state.buffered = length;
}

// Pads the final block up to the length field, whose last 8 bytes carry the
// bit count (SHA-512's 16-byte field has a zero upper half, since total counts
// bytes).
template <size_t B, size_t LengthField, class State, class Blocks>
void pad_final(State& state, Blocks blocks) {
  // There is room for this byte, since updates leave fewer than B bytes buffered.
  state.block[state.buffered++] = 0x80;
  // When the length field no longer fits, the block is closed with zeros and a further one carries
  // the length. For SHA-256 the limit is 56: 55 message bytes and the 0x80 just fit, while 56 need
  // a second block.
  if (state.buffered > B - LengthField) {
    std::memset(state.block + state.buffered, 0, B - state.buffered);
    blocks(state.h, state.block, 1);
    state.buffered = 0;
  }
  // The zeros run to the last 8 bytes, which also clears the upper half of SHA-512's length field.
  std::memset(state.block + state.buffered, 0, B - 8 - state.buffered);
  store_be64(state.block + B - 8, state.total * 8);
  blocks(state.h, state.block, 1);
}

}  // namespace

void sha256_init(Sha256State& state) {
  std::memcpy(state.h, kSha256Init, sizeof state.h);
  state.buffered = 0;
  state.total = 0;
}

// Works on the chaining value alone: the buffer and total stay as they are, so a block given here
// is not counted in the length that finishing appends.
void sha256_compress(Sha256State& state, const uint8_t* block) { sha256_blocks()(state.h, block, 1); }

void sha256_update(Sha256State& state, size_t length, const void* bytes) {
  update_blocks<kSha256BlockLength>(state, sha256_blocks(), length, bytes);
}

void sha256_finish(Sha256State& state, size_t capacity, uint8_t* out) {
  // Checked before anything is padded or written.
  require(capacity >= kSha256DigestLength, "sha256_finish: output shorter than the digest");
  pad_final<kSha256BlockLength, 8>(state, sha256_blocks());
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state.h[i]);
  // The state is unusable after this and needs a new init before the next message.
  platform::wipe_secret(&state, sizeof state);
}

void sha256(size_t length, const void* bytes, size_t capacity, uint8_t* out) {
  Sha256State state;
  sha256_init(state);
  sha256_update(state, length, bytes);
  sha256_finish(state, capacity, out);
}

void sha384_init(Sha512State& state) {
  std::memcpy(state.h, kSha384Init, sizeof state.h);
  state.buffered = 0;
  state.total = 0;
  // The flag matters at the finish alone; both variants share the rounds and the padding.
  state.is_384 = 1;
}

void sha512_init(Sha512State& state) {
  std::memcpy(state.h, kSha512Init, sizeof state.h);
  state.buffered = 0;
  state.total = 0;
  state.is_384 = 0;
}

// Like sha256_compress, this leaves the buffer and total untouched.
void sha512_compress(Sha512State& state, const uint8_t* block) { sha512_blocks_portable(state.h, block, 1); }

void sha512_update(Sha512State& state, size_t length, const void* bytes) {
  update_blocks<kSha512BlockLength>(state, sha512_blocks_portable, length, bytes);
}

void sha512_finish(Sha512State& state, size_t capacity, uint8_t* out) {
  // SHA-384 drops the last two of the eight words, giving 48 bytes instead of 64.
  size_t words = state.is_384 ? 6 : 8;
  require(capacity >= words * 8, "sha512_finish: output shorter than the digest");
  pad_final<kSha512BlockLength, 16>(state, sha512_blocks_portable);
  for (size_t i = 0; i < words; ++i) store_be64(out + 8 * i, state.h[i]);
  platform::wipe_secret(&state, sizeof state);
}

// capacity is checked by the finish functions, thus after the hashing but before out is written.
void hash_by_kind(HashKind kind, size_t length, const void* bytes, size_t capacity, uint8_t* out) {
  switch (kind) {
    case HashKind::sha256: sha256(length, bytes, capacity, out); return;
    case HashKind::sha384:
    case HashKind::sha512: {
      Sha512State state;
      if (kind == HashKind::sha384) {
        sha384_init(state);
      } else {
        sha512_init(state);
      }
      sha512_update(state, length, bytes);
      sha512_finish(state, capacity, out);
      return;
    }
  }
  // Each case above returns, so this is reached only by a value outside the enumeration, such as
  // one made by a cast.
  require(false, "hash_by_kind: unknown hash kind");
}

}  // namespace zeq
