#include "crypto/aes_gcm.h"

#include <array>
#include <cstring>

#include "core/invariant.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// Always on, also in release builds: the alternative is reading or writing
// past a caller's buffer.
void require(bool condition, const char* text) {
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

constexpr uint8_t gf8_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// The FIPS 197 S-box, computed from its definition (inverse in GF(2^8), then
// the affine map) so that no entry can be mistyped.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> box{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    if (x != 0) {
      // x^254 is the inverse in the multiplicative group of order 255.
      uint8_t p = 1, base = static_cast<uint8_t>(x);
      for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) p = gf8_mul(p, base);
        base = gf8_mul(base, base);
      }
      inv = p;
    }
    box[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return box;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7c && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ (0x1B & static_cast<uint8_t>(-(x >> 7))));
}

void aes_add_round_key(uint8_t* state, const uint8_t* round_key) {
  for (int i = 0; i < 16; ++i) state[i] ^= round_key[i];
}

// The state is column-major (byte r + 4c is row r, column c); row r turns
// left by r places.
void aes_sub_shift(uint8_t* s) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) t[r + 4 * c] = kSbox[s[r + 4 * ((c + r) & 3)]];
  }
  std::memcpy(s, t, 16);
}

void aes_mix_columns(uint8_t* s) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* col = s + 4 * c;
    uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
    uint8_t all = a0 ^ a1 ^ a2 ^ a3;
    col[0] = a0 ^ all ^ xtime(a0 ^ a1);
    col[1] = a1 ^ all ^ xtime(a1 ^ a2);
    col[2] = a2 ^ all ^ xtime(a2 ^ a3);
    col[3] = a3 ^ all ^ xtime(a3 ^ a0);
  }
}

// A GF(2^128) element in the bit order of SP 800-38D: hi holds bytes 0..7,
// and its top bit is the coefficient of x^0.
struct Gf128 {
  uint64_t hi, lo;
};

uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

Gf128 load_block(const uint8_t* p) { return {load_be64(p), load_be64(p + 8)}; }

// Algorithm 1 of SP 800-38D; every step is masked, so the time does not depend
// on either operand.
Gf128 gf128_mul(Gf128 x, Gf128 y) {
  Gf128 z{0, 0}, v = y;
  for (int i = 0; i < 128; ++i) {
    uint64_t word = i < 64 ? x.hi : x.lo;
    uint64_t bit_mask = -((word >> (63 - (i & 63))) & 1);
    z.hi ^= v.hi & bit_mask;
    z.lo ^= v.lo & bit_mask;
    uint64_t carry_mask = -(v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (0xE100000000000000ull & carry_mask);
  }
  return z;
}

void ghash_block(Gf128& y, const Gf128& h, const uint8_t* block) {
  Gf128 b = load_block(block);
  y.hi ^= b.hi;
  y.lo ^= b.lo;
  y = gf128_mul(y, h);
}

void ghash_bytes(Gf128& y, const Gf128& h, size_t length, const uint8_t* bytes) {
  for (; length >= 16; length -= 16, bytes += 16) ghash_block(y, h, bytes);
  if (length != 0) {
    uint8_t last[16] = {};
    std::memcpy(last, bytes, length);
    ghash_block(y, h, last);
  }
}

void ghash(const Gf128& h, size_t aad_length, const uint8_t* aad, size_t ct_length, const uint8_t* ct,
           uint8_t* out) {
  Gf128 y{0, 0};
  ghash_bytes(y, h, aad_length, aad);
  ghash_bytes(y, h, ct_length, ct);
  uint8_t lengths[16];
  store_be64(lengths, static_cast<uint64_t>(aad_length) * 8);
  store_be64(lengths + 8, static_cast<uint64_t>(ct_length) * 8);
  ghash_block(y, h, lengths);
  store_be64(out, y.hi);
  store_be64(out + 8, y.lo);
  platform::wipe_secret(&y, sizeof y);
}

void increment32(uint8_t* counter) {
  for (int i = 15; i >= 12; --i) {
    if (++counter[i] != 0) break;
  }
}

// H = AES(K, 0) and the pre-counter block J0 = nonce || 00 00 00 01.
void gcm_prepare(const AesKeySchedule& schedule, const uint8_t* nonce, Gf128& h, uint8_t* j0) {
  uint8_t h_bytes[16] = {};
  aes_encrypt_block(schedule, h_bytes, h_bytes);
  h = load_block(h_bytes);
  platform::wipe_secret(h_bytes, sizeof h_bytes);
  std::memcpy(j0, nonce, kGcmNonceLength);
  j0[12] = 0;
  j0[13] = 0;
  j0[14] = 0;
  j0[15] = 1;
}

// The expected tag: AES(K, J0) XOR GHASH(aad, ciphertext).
void gcm_tag(const AesKeySchedule& schedule, const Gf128& h, const uint8_t* j0, size_t aad_length,
             const uint8_t* aad, size_t ct_length, const uint8_t* ct, uint8_t* tag) {
  uint8_t s[16], mask[16];
  ghash(h, aad_length, aad, ct_length, ct, s);
  aes_encrypt_block(schedule, j0, mask);
  for (int i = 0; i < 16; ++i) tag[i] = mask[i] ^ s[i];
  platform::wipe_secret(s, sizeof s);
  platform::wipe_secret(mask, sizeof mask);
}

}  // namespace

bool aes_expand_key(AesKeySchedule& schedule, size_t key_length, const uint8_t* key) {
  if (key_length != 16 && key_length != 32) return false;
  const size_t nk = key_length / 4;
  const int rounds = static_cast<int>(nk) + 6;
  const size_t words = 4 * static_cast<size_t>(rounds + 1);
  uint8_t* w = schedule.round_keys;
  std::memcpy(w, key, key_length);
  for (size_t i = nk; i < words; ++i) {
    uint8_t t[4];
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      uint8_t first = t[0];
      t[0] = kSbox[t[1]] ^ kRcon[i / nk - 1];
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
    } else if (nk > 6 && i % nk == 4) {
      for (auto& b : t) b = kSbox[b];
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = w[4 * (i - nk) + j] ^ t[j];
    platform::wipe_secret(t, sizeof t);
  }
  schedule.rounds = rounds;
  return true;
}

void aes_encrypt_block(const AesKeySchedule& schedule, const uint8_t* in, uint8_t* out) {
  uint8_t s[16];
  std::memcpy(s, in, 16);
  aes_add_round_key(s, schedule.round_keys);
  for (int round = 1; round < schedule.rounds; ++round) {
    aes_sub_shift(s);
    aes_mix_columns(s);
    aes_add_round_key(s, schedule.round_keys + 16 * round);
  }
  aes_sub_shift(s);
  aes_add_round_key(s, schedule.round_keys + 16 * schedule.rounds);
  std::memcpy(out, s, 16);
  platform::wipe_secret(s, sizeof s);
}

void aes_ctr_xor(const AesKeySchedule& schedule, uint8_t* counter, size_t length, const uint8_t* in, uint8_t* out) {
  uint8_t stream[16];
  while (length != 0) {
    aes_encrypt_block(schedule, counter, stream);
    increment32(counter);
    size_t n = length < 16 ? length : 16;
    for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
    in += n;
    out += n;
    length -= n;
  }
  platform::wipe_secret(stream, sizeof stream);
}

void gcm_seal(const AesKeySchedule& schedule, size_t nonce_length, const uint8_t* nonce, size_t aad_length,
              const uint8_t* aad, size_t plaintext_length, const uint8_t* plaintext, size_t ciphertext_capacity,
              uint8_t* ciphertext, size_t tag_capacity, uint8_t* tag) {
  require(nonce_length >= kGcmNonceLength, "gcm_seal: nonce shorter than 12 bytes");
  require(ciphertext_capacity >= plaintext_length, "gcm_seal: ciphertext buffer shorter than the plaintext");
  require(tag_capacity >= kGcmTagLength, "gcm_seal: tag buffer shorter than 16 bytes");
  Gf128 h;
  uint8_t j0[16], counter[16];
  gcm_prepare(schedule, nonce, h, j0);
  std::memcpy(counter, j0, 16);
  increment32(counter);
  aes_ctr_xor(schedule, counter, plaintext_length, plaintext, ciphertext);
  gcm_tag(schedule, h, j0, aad_length, aad, plaintext_length, ciphertext, tag);
  platform::wipe_secret(&h, sizeof h);
}

bool gcm_open(const AesKeySchedule& schedule, size_t nonce_length, const uint8_t* nonce, size_t aad_length,
              const uint8_t* aad, size_t ciphertext_length, const uint8_t* ciphertext, size_t tag_length,
              const uint8_t* tag, size_t plaintext_capacity, uint8_t* plaintext) {
  require(nonce_length >= kGcmNonceLength, "gcm_open: nonce shorter than 12 bytes");
  require(plaintext_capacity >= ciphertext_length, "gcm_open: plaintext buffer shorter than the ciphertext");
  require(tag_length >= kGcmTagLength, "gcm_open: tag shorter than 16 bytes");
  Gf128 h;
  uint8_t j0[16], expected[16];
  gcm_prepare(schedule, nonce, h, j0);
  gcm_tag(schedule, h, j0, aad_length, aad, ciphertext_length, ciphertext, expected);
  platform::wipe_secret(&h, sizeof h);
  uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff |= expected[i] ^ tag[i];
  platform::wipe_secret(expected, sizeof expected);
  if (diff != 0) return false;
  increment32(j0);
  aes_ctr_xor(schedule, j0, ciphertext_length, ciphertext, plaintext);
  return true;
}

}  // namespace zeq
