/*
 * Encrypts and authenticates messages with AES-GCM, picking on each call either the AES-NI and
 * carry-less multiply routines or the bitsliced and integer ones. A schedule has to be filled by
 * aes_expand_key before anything else reads it. Sealing derives the hash key and the first counter
 * block from the nonce, runs counter mode one step further on, then hashes the resulting
 * ciphertext into the tag. Opening runs the other way round: it recomputes the tag from the
 * ciphertext and decrypts only after a match. The working state is local to each call.
 */
#include "crypto/aes_gcm.h"

#include <cstring>

#include "core/invariant.h"
#include "crypto/aes_bitsliced.h"
#include "crypto/ghash_portable.h"
#include "platform/cpu_features.h"
#include "platform/wipe.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The target attribute and the __builtin_cpu_* calls below are GCC and Clang extensions, hence the
// compiler test. Elsewhere the name stays undefined, which #if reads as 0.
#define ZEQ_GCM_X86 1
#include <immintrin.h>
#endif

namespace zeq {
namespace {

// Always on, also in release builds: the alternative is reading or writing
// past a caller's buffer.
void require(bool condition, const char* text) {
  // __FILE__ and __LINE__ name this spot and not the caller, so the text has to say which function
  // was called wrongly.
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

// Successive doublings in GF(2^8): 0x80 doubled overflows and reduces to 0x1b. Ten entries
// suffice, since a 16-byte key uses indexes 0 to 9 and a 32-byte key only 0 to 6.
constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// The carry moves from byte 15 towards byte 12 and stops there: 00 00 00 ff becomes 00 00 01 00,
// and ff ff ff ff becomes zero with byte 11 unchanged.
void increment32(uint8_t* counter) {
  for (int i = 15; i >= 12; --i) {
    if (++counter[i] != 0) break;
  }
}

#if ZEQ_GCM_X86
// AES-NI for the rounds and PCLMULQDQ for GHASH. The round keys are kept in
// the byte order the instructions take, so both paths share one schedule.
#define ZEQ_GCM_TARGET __attribute__((target("aes,pclmul,sse4.1,ssse3")))

// The processor is queried once, on the first call; initialisation of a function-local static is
// thread-safe.
bool cpu_has_aes_clmul() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  }();
  return has;
}

// The level test covers SSSE3 and SSE4.1, which the target attribute also enables and the second
// test does not ask about. It is repeated on each call, so a changed level takes effect at the
// next one.
bool use_accelerated() { return platform::simd_level() >= platform::SimdLevel::sse42 && cpu_has_aes_clmul(); }

// Sets the width of the counter-mode and GHASH loops and also the number of powers of H that must
// be prepared.
constexpr int kLanes = 8;

struct RoundKeys {
  // Fourteen rounds need fifteen keys; with ten rounds entries 11 to 14 are not used.
  __m128i k[15];
  int rounds;
};

ZEQ_GCM_TARGET void load_round_keys(const AesKeySchedule& schedule, RoundKeys& rk) {
  rk.rounds = schedule.rounds;
  for (int i = 0; i <= schedule.rounds; ++i) {
    // Unaligned load, because the schedule is a plain byte array without 16-byte alignment.
    rk.k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule.round_keys + 16 * i));
  }
}

ZEQ_GCM_TARGET inline __m128i aes_ni_block(const RoundKeys& rk, __m128i b) {
  b = _mm_xor_si128(b, rk.k[0]);
  for (int r = 1; r < rk.rounds; ++r) b = _mm_aesenc_si128(b, rk.k[r]);
  // The last round has no MixColumns, so it needs its own instruction and stays outside the loop.
  return _mm_aesenclast_si128(b, rk.k[rk.rounds]);
}

// The input is loaded before the output is stored, so both may be the same buffer; gcm_prepare
// depends on that.
ZEQ_GCM_TARGET void aes_encrypt_block_ni(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out) {
  RoundKeys rk{};
  load_round_keys(schedule, rk);
  __m128i b = aes_ni_block(rk, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
  platform::wipe_secret(&rk, sizeof rk);
}

uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

ZEQ_GCM_TARGET inline __m128i counter_block(__m128i prefix, uint32_t value) {
  // Lane 3 is bytes 12 to 15 and is stored little-endian, so the value is swapped first: 1 must
  // appear in memory as 00 00 00 01.
  return _mm_insert_epi32(prefix, static_cast<int>(__builtin_bswap32(value)), 3);
}

// Eight counter blocks go through the rounds together so that the AES units
// stay busy; the tail is done a block at a time.
ZEQ_GCM_TARGET void aes_ctr_xor_ni(const AesKeySchedule& schedule, uint8_t* counter, size_t length, const uint8_t* in,
                                   uint8_t* out) {
  RoundKeys rk{};
  load_round_keys(schedule, rk);
  const __m128i prefix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter));
  // Unsigned 32-bit arithmetic wraps exactly as increment32 does, so both paths produce the same
  // counter sequence.
  uint32_t c = load_be32(counter + 12);
  for (; length >= 16 * kLanes; length -= 16 * kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i b[kLanes];
    for (int i = 0; i < kLanes; ++i) b[i] = _mm_xor_si128(counter_block(prefix, c + static_cast<uint32_t>(i)), rk.k[0]);
    c += kLanes;
    for (int r = 1; r < rk.rounds; ++r) {
      for (int i = 0; i < kLanes; ++i) b[i] = _mm_aesenc_si128(b[i], rk.k[r]);
    }
    for (int i = 0; i < kLanes; ++i) {
      b[i] = _mm_aesenclast_si128(b[i], rk.k[rk.rounds]);
      // Each input block is read before the output at the same offset is written, which is what
      // makes in-place use work.
      __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(m, b[i]));
    }
  }
  for (; length >= 16; length -= 16, in += 16, out += 16) {
    __m128i k = aes_ni_block(rk, counter_block(prefix, c++));
    __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(m, k));
  }
  // A partial block still uses up a whole counter value: 20 bytes advance the counter by 2, and
  // the 12 unused stream bytes are dropped.
  if (length != 0) {
    uint8_t stream[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(stream), aes_ni_block(rk, counter_block(prefix, c++)));
    for (size_t i = 0; i < length; ++i) out[i] = in[i] ^ stream[i];
    platform::wipe_secret(stream, sizeof stream);
  }
  store_be32(counter + 12, c);
  platform::wipe_secret(&rk, sizeof rk);
}

// GHASH on byte-reversed blocks: the register's bit i is then the
// coefficient of x^(127-i), so a carry-less product of two elements is the
// bit-reversed polynomial product, one place short of 256 bits.
ZEQ_GCM_TARGET inline __m128i reverse_bytes(__m128i v) {
  // _mm_set_epi8 lists byte 15 first, so result byte i takes source byte 15 - i. Applying it twice
  // restores the input.
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// An unreduced 256-bit product in three parts; sums of products stay
// unreduced until one final reduction.
struct Wide {
  // The value is lo + mid * 2^64 + hi * 2^128, with XOR as the addition.
  __m128i lo, mid, hi;
};

ZEQ_GCM_TARGET inline void mul_add(Wide& acc, __m128i a, __m128i b) {
  acc.lo = _mm_xor_si128(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
  acc.hi = _mm_xor_si128(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
  // Both cross products go in here, so mid is complete and reduce can follow directly, unlike
  // after mul_add_karatsuba.
  acc.mid = _mm_xor_si128(acc.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

ZEQ_GCM_TARGET inline __m128i reduce(const Wide& w) {
  // The middle part straddles the two registers: its low half belongs to the top of lo, its high
  // half to the bottom of hi.
  __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
  __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
  // One place left across all 256 bits puts x^k at bit 255-k.
  const __m128i carry_lo = _mm_srli_epi64(lo, 63), carry_hi = _mm_srli_epi64(hi, 63);
  // The 64-bit shifts drop bit 63 of each half, so the saved carries are put back one half higher,
  // and the one leaving lo enters hi.
  lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(carry_lo, 8));
  hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(carry_hi, 8)), _mm_srli_si128(carry_lo, 8));
  // lo now holds the x^128.. part L: L * x^128 = L * (1 + x + x^2 + x^7).
  // Multiplying by x^k is a right shift by k; the bits that fall off the low
  // end of L land at x^128.. again and are folded once more, after which
  // nothing overflows.
  const __m128i spill = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 63), _mm_slli_epi64(lo, 62)),
                                      _mm_slli_epi64(lo, 57));
  // The low half of spill holds the bits that left L altogether. Bit 6 of lo stands for x^121 of
  // L; times x^7 it is x^128, found at spill bit 63 and moved here to bit 127, the x^0 place.
  const __m128i l = _mm_xor_si128(lo, _mm_slli_si128(spill, 8));
  // The high half of spill holds the bits crossing from the upper to the lower 64 bits, which the
  // per-half shifts below would lose.
  __m128i r = _mm_xor_si128(hi, _mm_srli_si128(spill, 8));
  r = _mm_xor_si128(r, _mm_xor_si128(l, _mm_srli_epi64(l, 1)));
  return _mm_xor_si128(r, _mm_xor_si128(_mm_srli_epi64(l, 2), _mm_srli_epi64(l, 7)));
}

ZEQ_GCM_TARGET inline __m128i gf_mul(__m128i a, __m128i b) {
  Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  mul_add(w, a, b);
  return reduce(w);
}

// Karatsuba: the middle part from one product of the halves' sums, given
// b's sum in bk's low half. It is corrected by lo and hi once per group.
ZEQ_GCM_TARGET inline void mul_add_karatsuba(Wide& acc, __m128i a, __m128i b, __m128i bk) {
  acc.lo = _mm_xor_si128(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
  acc.hi = _mm_xor_si128(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
  // With halves a0, a1 and b0, b1 this adds (a0 + a1)(b0 + b1), which is the cross terms plus lo
  // plus hi. Until those two are removed, the accumulator must not reach reduce.
  acc.mid = _mm_xor_si128(acc.mid, _mm_clmulepi64_si128(_mm_xor_si128(a, _mm_srli_si128(a, 8)), bk, 0x00));
}

struct HashKey {
  __m128i powers[kLanes];     // H^(i+1)
  __m128i half_sums[kLanes];  // low half: the two halves of powers[i] added
};

// Unrolls eight Horner steps into one sum, (y + p0) H^8 + p1 H^7 + ... + p7 H, so that eight
// products share one reduction.
ZEQ_GCM_TARGET void ghash_blocks_ni(__m128i& y, const HashKey& key, size_t blocks, const uint8_t* p) {
  for (; blocks >= kLanes; blocks -= kLanes, p += 16 * kLanes) {
    Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    // Only the first block of a group takes in the running hash; it therefore gets the highest
    // power.
    __m128i x = _mm_xor_si128(y, reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    mul_add_karatsuba(w, x, key.powers[kLanes - 1], key.half_sums[kLanes - 1]);
    for (int i = 1; i < kLanes; ++i) {
      x = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
      mul_add_karatsuba(w, x, key.powers[kLanes - 1 - i], key.half_sums[kLanes - 1 - i]);
    }
    // Since the parts are XOR sums, one correction with the summed lo and hi serves all eight
    // products.
    w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(w.lo, w.hi));
    y = reduce(w);
  }
  for (; blocks != 0; --blocks, p += 16) {
    y = gf_mul(_mm_xor_si128(y, reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))), key.powers[0]);
  }
}

ZEQ_GCM_TARGET void ghash_bytes_ni(__m128i& y, const HashKey& key, size_t length, const uint8_t* bytes) {
  ghash_blocks_ni(y, key, length / 16, bytes);
  if (length % 16 != 0) {
    uint8_t last[16] = {};
    // For 20 bytes, one whole block is hashed above and the 4 bytes from offset 16 go here,
    // followed by 12 zeros.
    std::memcpy(last, bytes + (length & ~size_t{15}), length % 16);
    ghash_blocks_ni(y, key, 1, last);
  }
}

ZEQ_GCM_TARGET void ghash_ni(const uint8_t* h_bytes, size_t aad_length, const uint8_t* aad, size_t ct_length,
                             const uint8_t* ct, uint8_t* out) {
  HashKey key;
  __m128i* powers = key.powers;
  powers[0] = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h_bytes)));
  for (int i = 1; i < kLanes; ++i) powers[i] = gf_mul(powers[i - 1], powers[0]);
  for (int i = 0; i < kLanes; ++i) key.half_sums[i] = _mm_xor_si128(powers[i], _mm_srli_si128(powers[i], 8));
  __m128i y = _mm_setzero_si128();
  // Two separate calls, because the associated data and the ciphertext are each padded to a block
  // boundary on their own.
  ghash_bytes_ni(y, key, aad_length, aad);
  ghash_bytes_ni(y, key, ct_length, ct);
  // Lengths count bits. The value is built directly in reversed order, associated-data length in
  // the high half, so it skips reverse_bytes.
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(static_cast<uint64_t>(aad_length) * 8),
                                         static_cast<long long>(static_cast<uint64_t>(ct_length) * 8));
  y = gf_mul(_mm_xor_si128(y, lengths), powers[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), reverse_bytes(y));
  platform::wipe_secret(&key, sizeof key);
}
#else
bool use_accelerated() { return false; }
#endif

void ghash(const uint8_t* h_bytes, size_t aad_length, const uint8_t* aad, size_t ct_length, const uint8_t* ct,
           uint8_t* out) {
#if ZEQ_GCM_X86
  if (use_accelerated()) return ghash_ni(h_bytes, aad_length, aad, ct_length, ct, out);
#endif
  ghash_portable(h_bytes, aad_length, aad, ct_length, ct, out);
}

// H = AES(K, 0) and the pre-counter block J0 = nonce || 00 00 00 01.
void gcm_prepare(const AesKeySchedule& schedule, const uint8_t* nonce, uint8_t* h_bytes, uint8_t* j0) {
  std::memset(h_bytes, 0, 16);
  aes_encrypt_block(schedule, h_bytes, h_bytes);
  std::memcpy(j0, nonce, kGcmNonceLength);
  j0[12] = 0;
  j0[13] = 0;
  j0[14] = 0;
  j0[15] = 1;
}

// The expected tag: AES(K, J0) XOR GHASH(aad, ciphertext).
void gcm_tag(const AesKeySchedule& schedule, const uint8_t* h_bytes, const uint8_t* j0, size_t aad_length,
             const uint8_t* aad, size_t ct_length, const uint8_t* ct, uint8_t* tag) {
  uint8_t s[16], mask[16];
  ghash(h_bytes, aad_length, aad, ct_length, ct, s);
  // The tag mask uses counter value 1, while the message stream starts at 2.
  aes_encrypt_block(schedule, j0, mask);
  for (int i = 0; i < 16; ++i) tag[i] = mask[i] ^ s[i];
  platform::wipe_secret(s, sizeof s);
  platform::wipe_secret(mask, sizeof mask);
}

}  // namespace

bool aes_expand_key(AesKeySchedule& schedule, size_t key_length, const uint8_t* key) {
  // Tested before the first write; a 24-byte key is refused too.
  if (key_length != 16 && key_length != 32) return false;
  const size_t nk = key_length / 4;
  const int rounds = static_cast<int>(nk) + 6;
  // A 16-byte key gives nk 4, 10 rounds and 44 words (176 bytes); a 32-byte key gives nk 8, 14
  // rounds and 60 words, filling all 240 bytes.
  const size_t words = 4 * static_cast<size_t>(rounds + 1);
  uint8_t* w = schedule.round_keys;
  std::memcpy(w, key, key_length);
  for (size_t i = nk; i < words; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      const uint8_t first = t[0];
      t[0] = t[1];
      t[1] = t[2];
      t[2] = t[3];
      t[3] = first;
      aes_sub_bytes_ct(t);
      t[0] ^= kRcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      // Reached only with 32-byte keys, halfway between two rotated words (i = 12, 20, ...):
      // substitution without rotation or round constant.
      aes_sub_bytes_ct(t);
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    platform::wipe_secret(t, sizeof t);
  }
  schedule.rounds = rounds;
  return true;
}

void aes_encrypt_block(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out) {
#if ZEQ_GCM_X86
  if (use_accelerated()) return aes_encrypt_block_ni(schedule, in, out);
#endif
  // One block costs a full eight-block pass, as load_planes fills the other seven with zeros.
  aes_encrypt_blocks_bitsliced(schedule.round_keys, schedule.rounds, 1, in, out);
}

void aes_ctr_xor(const AesKeySchedule& schedule, uint8_t* counter, size_t length, const uint8_t* in, uint8_t* out) {
#if ZEQ_GCM_X86
  if (use_accelerated()) return aes_ctr_xor_ni(schedule, counter, length, in, out);
#endif
  aes_ctr_xor_bitsliced(schedule.round_keys, schedule.rounds, counter, length, in, out);
}

void gcm_seal(const AesKeySchedule& schedule, size_t nonce_length, const uint8_t* nonce, size_t aad_length,
              const uint8_t* aad, size_t plaintext_length, const uint8_t* plaintext, size_t ciphertext_capacity,
              uint8_t* ciphertext, size_t tag_capacity, uint8_t* tag) {
  require(nonce_length >= kGcmNonceLength, "gcm_seal: nonce shorter than 12 bytes");
  require(ciphertext_capacity >= plaintext_length, "gcm_seal: ciphertext buffer shorter than the plaintext");
  require(tag_capacity >= kGcmTagLength, "gcm_seal: tag buffer shorter than 16 bytes");
  uint8_t h[16], j0[16], counter[16];
  gcm_prepare(schedule, nonce, h, j0);
  std::memcpy(counter, j0, 16);
  // Steps a copy, since gcm_tag still needs j0 unchanged.
  increment32(counter);
  aes_ctr_xor(schedule, counter, plaintext_length, plaintext, ciphertext);
  // Has to follow the encryption, because the hash runs over the ciphertext just written.
  gcm_tag(schedule, h, j0, aad_length, aad, plaintext_length, ciphertext, tag);
  platform::wipe_secret(h, sizeof h);
}

bool gcm_open(const AesKeySchedule& schedule, size_t nonce_length, const uint8_t* nonce, size_t aad_length,
              const uint8_t* aad, size_t ciphertext_length, const uint8_t* ciphertext, size_t tag_length,
              const uint8_t* tag, size_t plaintext_capacity, uint8_t* plaintext) {
  require(nonce_length >= kGcmNonceLength, "gcm_open: nonce shorter than 12 bytes");
  require(plaintext_capacity >= ciphertext_length, "gcm_open: plaintext buffer shorter than the ciphertext");
  require(tag_length >= kGcmTagLength, "gcm_open: tag shorter than 16 bytes");
  uint8_t h[16], j0[16], expected[16];
  gcm_prepare(schedule, nonce, h, j0);
  // Must come before decryption: with a shared buffer, decrypting would overwrite the ciphertext
  // being hashed.
  gcm_tag(schedule, h, j0, aad_length, aad, ciphertext_length, ciphertext, expected);
  platform::wipe_secret(h, sizeof h);
  uint8_t diff = 0;
  // Differences are ORed together, so diff is zero only if all 16 bytes agree.
  for (int i = 0; i < 16; ++i) diff |= expected[i] ^ tag[i];
  platform::wipe_secret(expected, sizeof expected);
  if (diff != 0) return false;
  // The tag is finished, so j0 itself can now serve as the message counter.
  increment32(j0);
  aes_ctr_xor(schedule, j0, ciphertext_length, ciphertext, plaintext);
  return true;
}

}  // namespace zeq
