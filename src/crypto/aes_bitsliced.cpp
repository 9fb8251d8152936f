#include "crypto/aes_bitsliced.h"

#include <cstring>

#include "platform/wipe.h"

namespace zeq {
namespace {

// Plane j holds bit j of 128 state bytes, eight blocks: a plane is a pair
// of 64-bit words (a GCC/Clang vector, two SSE2 lanes where there are any),
// word w for blocks 4w..4w+3. In a word, byte (row r, column c) of its block
// b sits at bit 16b + 4r + c. A row is then one nibble of each 16-bit lane,
// which turns ShiftRows into a rotation inside nibbles and the column walk
// of MixColumns into a rotation of each lane.
typedef uint64_t Word __attribute__((vector_size(16)));
constexpr size_t kBlocksPerBatch = 8;
constexpr uint64_t kLanes = 0x0001000100010001ull;

using Planes = Word[8];

// The 8x8 bit matrix in x (row k = byte k, column j = bit j) transposed:
// byte j of the result holds bit j of every input byte. Its own inverse.
inline uint64_t transpose8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  return x ^ t ^ (t << 28);
}

// Eight bytes at a time: row r of blocks 2m and 2m + 1 (columns 0..3 of each)
// go through one transpose, whose byte j then holds plane j's nibbles for
// the two blocks.
void load_planes(size_t count, const uint8_t* in, Planes q) {
  uint8_t blocks[16 * kBlocksPerBatch] = {};
  std::memcpy(blocks, in, 16 * count);
  uint64_t words[2][8] = {};
  for (unsigned w = 0; w < 2; ++w) {
    for (unsigned m = 0; m < 2; ++m) {
      for (unsigned r = 0; r < 4; ++r) {
        uint64_t x = 0;
        for (unsigned k = 0; k < 8; ++k) {
          x |= static_cast<uint64_t>(blocks[64 * w + 32 * m + 16 * (k >> 2) + 4 * (k & 3) + r]) << (8 * k);
        }
        x = transpose8(x);
        for (unsigned j = 0; j < 8; ++j) {
          const uint64_t t = (x >> (8 * j)) & 0xFF;
          words[w][j] |= (t & 0xF) << (32 * m + 4 * r) | (t >> 4) << (32 * m + 16 + 4 * r);
        }
      }
    }
  }
  for (int j = 0; j < 8; ++j) q[j] = Word{words[0][j], words[1][j]};
  platform::wipe_secret(blocks, sizeof blocks);
  platform::wipe_secret(words, sizeof words);
}

void store_planes(size_t count, const Planes q, uint8_t* out) {
  uint8_t blocks[16 * kBlocksPerBatch];
  for (unsigned w = 0; w < 2; ++w) {
    for (unsigned m = 0; m < 2; ++m) {
      for (unsigned r = 0; r < 4; ++r) {
        uint64_t x = 0;
        for (unsigned j = 0; j < 8; ++j) {
          const uint64_t v = q[j][w];
          const uint64_t t = ((v >> (32 * m + 4 * r)) & 0xF) | ((v >> (32 * m + 16 + 4 * r)) & 0xF) << 4;
          x |= t << (8 * j);
        }
        x = transpose8(x);
        for (unsigned k = 0; k < 8; ++k) {
          blocks[64 * w + 32 * m + 16 * (k >> 2) + 4 * (k & 3) + r] = static_cast<uint8_t>(x >> (8 * k));
        }
      }
    }
  }
  std::memcpy(out, blocks, 16 * count);
  platform::wipe_secret(blocks, sizeof blocks);
}

// The product modulo x^8 + x^4 + x^3 + x + 1: schoolbook on the planes, then
// each term of degree 8..14 folded down as x^k = x^(k-4) + x^(k-5) + x^(k-7)
// + x^(k-8), from the top so that folds landing above 7 are folded again.
inline void gf_mul(const Planes a, const Planes b, Planes out) {
  Word p[15] = {};
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) p[i + j] ^= a[i] & b[j];
  }
#pragma GCC unroll 7
  for (int k = 14; k >= 8; --k) {
    p[k - 4] ^= p[k];
    p[k - 5] ^= p[k];
    p[k - 7] ^= p[k];
    p[k - 8] ^= p[k];
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) out[j] = p[j];
}

// Squaring is linear over GF(2): a_i moves to x^(2i), and x^8, x^10, x^12,
// x^14 reduce to x^4+x^3+x+1, x^6+x^5+x^3+x^2, x^7+x^5+x^3+x+1 and
// x^7+x^4+x^3+x. In place.
inline void gf_square(Planes a) {
  const Word a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7];
  a[0] = a0 ^ a4 ^ a6;
  a[1] = a4 ^ a6 ^ a7;
  a[2] = a1 ^ a5;
  a[3] = a4 ^ a5 ^ a6 ^ a7;
  a[4] = a2 ^ a4 ^ a7;
  a[5] = a5 ^ a6;
  a[6] = a3 ^ a5;
  a[7] = a6 ^ a7;
}

// x^254, the inverse (0 for 0), then the affine map with constant 0x63.
void sub_bytes(Planes q) {
  Planes x2, x3, x12, x14, x15;
  std::memcpy(x2, q, sizeof x2);
  gf_square(x2);
  gf_mul(x2, q, x3);
  std::memcpy(x12, x3, sizeof x12);
  gf_square(x12);
  gf_square(x12);
  gf_mul(x12, x2, x14);
  gf_mul(x12, x3, x15);
  for (int i = 0; i < 4; ++i) gf_square(x15);  // x^240
  Planes inv;
  gf_mul(x15, x14, inv);
  for (int i = 0; i < 8; ++i) {
    q[i] = inv[i] ^ inv[(i + 4) & 7] ^ inv[(i + 5) & 7] ^ inv[(i + 6) & 7] ^ inv[(i + 7) & 7];
  }
  q[0] = ~q[0];
  q[1] = ~q[1];
  q[5] = ~q[5];
  q[6] = ~q[6];
  platform::wipe_secret(x2, sizeof x2);
  platform::wipe_secret(x3, sizeof x3);
  platform::wipe_secret(x12, sizeof x12);
  platform::wipe_secret(x14, sizeof x14);
  platform::wipe_secret(x15, sizeof x15);
  platform::wipe_secret(inv, sizeof inv);
}

// Row r moves left by r columns: new column c takes old column c + r.
inline Word shift_rows_plane(Word x) {
  Word out = x & (0x000F * kLanes);
  for (unsigned r = 1; r < 4; ++r) {
    const uint64_t keep_low = ((0xFu >> r) << (4 * r)) * kLanes;
    const uint64_t wrap_high = (((0xFu << (4 - r)) & 0xFu) << (4 * r)) * kLanes;
    out |= ((x >> r) & keep_low) | ((x << (4 - r)) & wrap_high);
  }
  return out;
}

// Each 16-bit lane turned so that row r's place holds row r + 1 (or r + 2).
inline Word next_row(Word x) { return ((x >> 4) & (0x0FFF * kLanes)) | ((x << 12) & (0xF000 * kLanes)); }
inline Word row_after_next(Word x) { return ((x >> 8) & (0x00FF * kLanes)) | ((x << 8) & (0xFF00 * kLanes)); }

// a'_r = 2 (a_r + a_(r+1)) + a_(r+1) + a_(r+2) + a_(r+3).
void mix_columns(Planes q) {
  Word n1[8], rest[8], d[8];
  for (int j = 0; j < 8; ++j) {
    n1[j] = next_row(q[j]);
    const Word n2 = row_after_next(q[j]);
    rest[j] = n1[j] ^ n2 ^ next_row(n2);
    d[j] = q[j] ^ n1[j];
  }
  q[0] = d[7] ^ rest[0];
  q[1] = d[0] ^ d[7] ^ rest[1];
  q[2] = d[1] ^ rest[2];
  q[3] = d[2] ^ d[7] ^ rest[3];
  q[4] = d[3] ^ d[7] ^ rest[4];
  q[5] = d[4] ^ rest[5];
  q[6] = d[5] ^ rest[6];
  q[7] = d[6] ^ rest[7];
  platform::wipe_secret(n1, sizeof n1);
  platform::wipe_secret(rest, sizeof rest);
  platform::wipe_secret(d, sizeof d);
}

struct KeyPlanes {
  Word k[15][8];
  int rounds;
};

void expand_key_planes(const uint8_t* round_keys, int rounds, KeyPlanes& kp) {
  kp.rounds = rounds;
  for (int r = 0; r <= rounds; ++r) {
    load_planes(1, round_keys + 16 * r, kp.k[r]);
    for (int j = 0; j < 8; ++j) {
      const uint64_t v = kp.k[r][j][0] * kLanes;  // the same key in every block
      kp.k[r][j] = Word{v, v};
    }
  }
}

void encrypt_planes(const KeyPlanes& kp, Planes q) {
  for (int j = 0; j < 8; ++j) q[j] ^= kp.k[0][j];
  for (int r = 1; r <= kp.rounds; ++r) {
    sub_bytes(q);
    for (int j = 0; j < 8; ++j) q[j] = shift_rows_plane(q[j]);
    if (r != kp.rounds) mix_columns(q);
    for (int j = 0; j < 8; ++j) q[j] ^= kp.k[r][j];
  }
}

void increment32(uint8_t* counter) {
  for (int i = 15; i >= 12; --i) {
    if (++counter[i] != 0) break;
  }
}

}  // namespace

void aes_sub_bytes_ct(uint8_t* bytes4) {
  Planes q;
  for (int j = 0; j < 8; ++j) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= static_cast<uint64_t>((bytes4[i] >> j) & 1) << i;
    q[j] = Word{v, 0};
  }
  sub_bytes(q);
  for (unsigned i = 0; i < 4; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 8; ++j) v |= static_cast<unsigned>((q[j][0] >> i) & 1) << j;
    bytes4[i] = static_cast<uint8_t>(v);
  }
  platform::wipe_secret(q, sizeof q);
}

void aes_encrypt_blocks_bitsliced(const uint8_t* round_keys, int rounds, size_t count, const uint8_t* in,
                                  uint8_t* out) {
  KeyPlanes kp;
  expand_key_planes(round_keys, rounds, kp);
  Planes q;
  while (count != 0) {
    const size_t n = count < kBlocksPerBatch ? count : kBlocksPerBatch;
    load_planes(n, in, q);
    encrypt_planes(kp, q);
    store_planes(n, q, out);
    in += 16 * n;
    out += 16 * n;
    count -= n;
  }
  platform::wipe_secret(q, sizeof q);
  platform::wipe_secret(&kp, sizeof kp);
}

void aes_ctr_xor_bitsliced(const uint8_t* round_keys, int rounds, uint8_t* counter, size_t length, const uint8_t* in,
                           uint8_t* out) {
  KeyPlanes kp;
  expand_key_planes(round_keys, rounds, kp);
  uint8_t stream[16 * kBlocksPerBatch];
  Planes q;
  while (length != 0) {
    const size_t blocks = (length + 15) / 16;
    const size_t n = blocks < kBlocksPerBatch ? blocks : kBlocksPerBatch;
    for (size_t b = 0; b < n; ++b) {
      std::memcpy(stream + 16 * b, counter, 16);
      increment32(counter);
    }
    load_planes(n, stream, q);
    encrypt_planes(kp, q);
    store_planes(n, q, stream);
    const size_t take = length < 16 * n ? length : 16 * n;
    for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ stream[i];
    in += take;
    out += take;
    length -= take;
  }
  platform::wipe_secret(stream, sizeof stream);
  platform::wipe_secret(q, sizeof q);
  platform::wipe_secret(&kp, sizeof kp);
}

}  // namespace zeq
