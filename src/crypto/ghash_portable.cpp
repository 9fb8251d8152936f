#include "crypto/ghash_portable.h"

#include <cstring>

#include "platform/wipe.h"

namespace zeq {
namespace {

// A field element as two words, bytes 0..7 in hi, big-endian: the top bit of
// hi is the coefficient of x^0 and the low bit of lo that of x^127.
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

// The carry-less product of two 32-bit words. Each operand is split into
// four parts whose set bits are four places apart; a product of two parts
// gathers at most eight terms in any place, so its sum never reaches the
// next place of the same residue and the parity of each place survives.
uint64_t clmul32(uint32_t x, uint32_t y) {
  const uint64_t x0 = x & 0x11111111u, x1 = x & 0x22222222u, x2 = x & 0x44444444u, x3 = x & 0x88888888u;
  const uint64_t y0 = y & 0x11111111u, y1 = y & 0x22222222u, y2 = y & 0x44444444u, y3 = y & 0x88888888u;
  const uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
  const uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
  const uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
  const uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
  return (z0 & 0x1111111111111111ull) | (z1 & 0x2222222222222222ull) | (z2 & 0x4444444444444444ull) |
         (z3 & 0x8888888888888888ull);
}

// 64 x 64 -> 128 bits by Karatsuba over the halves.
void clmul64(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo) {
  const uint32_t a0 = static_cast<uint32_t>(a), a1 = static_cast<uint32_t>(a >> 32);
  const uint32_t b0 = static_cast<uint32_t>(b), b1 = static_cast<uint32_t>(b >> 32);
  const uint64_t l = clmul32(a0, b0), h = clmul32(a1, b1);
  const uint64_t m = clmul32(a0 ^ a1, b0 ^ b1) ^ l ^ h;
  lo = l ^ (m << 32);
  hi = h ^ (m >> 32);
}

// The product of two elements. As integers in the bit order above, the
// carry-less product holds x^k at bit 254 - k; one place left makes the top
// 128 bits the terms below x^128 in the same order, and the low 128 bits L
// those from x^128 up, which fold back as L * (1 + x + x^2 + x^7). In this
// order a multiple by x^k is a right shift by k; what falls off the low end
// is of degree 128 or more once again and is folded a second time, after
// which nothing overflows.
Gf128 gf_mul(const Gf128& a, const Gf128& b) {
  uint64_t l_hi, l_lo, h_hi, h_lo, m_hi, m_lo;
  clmul64(a.lo, b.lo, l_hi, l_lo);
  clmul64(a.hi, b.hi, h_hi, h_lo);
  clmul64(a.hi ^ a.lo, b.hi ^ b.lo, m_hi, m_lo);
  m_hi ^= l_hi ^ h_hi;
  m_lo ^= l_lo ^ h_lo;
  // 256-bit product p3:p2:p1:p0 = H << 128 ^ M << 64 ^ L.
  const uint64_t p0 = l_lo, p1 = l_hi ^ m_lo, p2 = h_lo ^ m_hi, p3 = h_hi;
  const uint64_t w3 = p3 << 1 | p2 >> 63, w2 = p2 << 1 | p1 >> 63;
  const uint64_t w1 = p1 << 1 | p0 >> 63, w0 = p0 << 1;
  uint64_t spill = (w0 << 63) ^ (w0 << 62) ^ (w0 << 57);
  spill ^= (spill >> 1) ^ (spill >> 2) ^ (spill >> 7);
  Gf128 r;
  r.hi = w3 ^ w1 ^ (w1 >> 1) ^ (w1 >> 2) ^ (w1 >> 7) ^ spill;
  r.lo = w2 ^ w0 ^ (w0 >> 1 | w1 << 63) ^ (w0 >> 2 | w1 << 62) ^ (w0 >> 7 | w1 << 57);
  return r;
}

void ghash_block(Gf128& y, const Gf128& h, const uint8_t* block) {
  y.hi ^= load_be64(block);
  y.lo ^= load_be64(block + 8);
  y = gf_mul(y, h);
}

void ghash_bytes(Gf128& y, const Gf128& h, size_t length, const uint8_t* bytes) {
  for (; length >= 16; length -= 16, bytes += 16) ghash_block(y, h, bytes);
  if (length != 0) {
    uint8_t last[16] = {};
    std::memcpy(last, bytes, length);
    ghash_block(y, h, last);
    platform::wipe_secret(last, sizeof last);
  }
}

}  // namespace

void ghash_portable(const uint8_t* h_bytes, size_t aad_length, const uint8_t* aad, size_t ct_length, const uint8_t* ct,
                    uint8_t* out) {
  Gf128 h{load_be64(h_bytes), load_be64(h_bytes + 8)};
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
  platform::wipe_secret(&h, sizeof h);
}

}  // namespace zeq
