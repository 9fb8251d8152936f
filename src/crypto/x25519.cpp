#include "crypto/x25519.h"

#include <cstring>

#include "core/invariant.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

void require(bool condition, const char* text) {
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

using Wide = unsigned __int128;

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

// 2p limb by limb: added before a subtraction so that no limb goes below
// zero, given a subtrahend whose limbs are below 2^52 - 38.
constexpr uint64_t kTwoP0 = 2 * (kMask51 - 18);
constexpr uint64_t kTwoP = 2 * kMask51;

inline uint64_t low(Wide x) { return static_cast<uint64_t>(x); }

// Five 128-bit column sums back to limbs of 51 bits (limb 1 may keep a few
// more). What leaves the top limb is a multiple of 2^255, which is 19
// modulo the prime. Every column sum stays below 2^110, so the carry out of
// the top, times 19, fits a word.
inline void carry_columns(Fe25519& r, Wide t0, Wide t1, Wide t2, Wide t3, Wide t4) {
  t1 += low(t0 >> 51);
  t2 += low(t1 >> 51);
  t3 += low(t2 >> 51);
  t4 += low(t3 >> 51);
  uint64_t r0 = (low(t0) & kMask51) + 19 * low(t4 >> 51);
  r.limb[1] = (low(t1) & kMask51) + (r0 >> 51);
  r.limb[0] = r0 & kMask51;
  r.limb[2] = low(t2) & kMask51;
  r.limb[3] = low(t3) & kMask51;
  r.limb[4] = low(t4) & kMask51;
}

inline void fe_mul(Fe25519& r, const Fe25519& f, const Fe25519& g) {
  const uint64_t a0 = f.limb[0], a1 = f.limb[1], a2 = f.limb[2], a3 = f.limb[3], a4 = f.limb[4];
  const uint64_t b0 = g.limb[0], b1 = g.limb[1], b2 = g.limb[2], b3 = g.limb[3], b4 = g.limb[4];
  const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  const Wide t0 = Wide{a0} * b0 + Wide{a1} * b4_19 + Wide{a2} * b3_19 + Wide{a3} * b2_19 + Wide{a4} * b1_19;
  const Wide t1 = Wide{a0} * b1 + Wide{a1} * b0 + Wide{a2} * b4_19 + Wide{a3} * b3_19 + Wide{a4} * b2_19;
  const Wide t2 = Wide{a0} * b2 + Wide{a1} * b1 + Wide{a2} * b0 + Wide{a3} * b4_19 + Wide{a4} * b3_19;
  const Wide t3 = Wide{a0} * b3 + Wide{a1} * b2 + Wide{a2} * b1 + Wide{a3} * b0 + Wide{a4} * b4_19;
  const Wide t4 = Wide{a0} * b4 + Wide{a1} * b3 + Wide{a2} * b2 + Wide{a3} * b1 + Wide{a4} * b0;
  carry_columns(r, t0, t1, t2, t3, t4);
}

// fe_mul(r, a, a) with each cross product taken once and doubled.
inline void fe_square(Fe25519& r, const Fe25519& f) {
  const uint64_t a0 = f.limb[0], a1 = f.limb[1], a2 = f.limb[2], a3 = f.limb[3], a4 = f.limb[4];
  const uint64_t d0 = 2 * a0, d1 = 2 * a1, a3_19 = 19 * a3, a4_19 = 19 * a4;
  const Wide t0 = Wide{a0} * a0 + Wide{d1} * a4_19 + Wide{2 * a2} * a3_19;
  const Wide t1 = Wide{d0} * a1 + Wide{2 * a2} * a4_19 + Wide{a3} * a3_19;
  const Wide t2 = Wide{d0} * a2 + Wide{a1} * a1 + Wide{2 * a3} * a4_19;
  const Wide t3 = Wide{d0} * a3 + Wide{d1} * a2 + Wide{a4} * a4_19;
  const Wide t4 = Wide{d0} * a4 + Wide{d1} * a3 + Wide{a2} * a2;
  carry_columns(r, t0, t1, t2, t3, t4);
}

// r = a squared n times.
void fe_square_times(Fe25519& r, const Fe25519& a, int n) {
  fe_square(r, a);
  for (int i = 1; i < n; ++i) fe_square(r, r);
}

inline void fe_add(Fe25519& r, const Fe25519& a, const Fe25519& b) {
  for (int i = 0; i < 5; ++i) r.limb[i] = a.limb[i] + b.limb[i];
}

// a - b + 2p, for a b straight out of a multiplication or squaring.
inline void fe_sub(Fe25519& r, const Fe25519& a, const Fe25519& b) {
  r.limb[0] = a.limb[0] + kTwoP0 - b.limb[0];
  for (int i = 1; i < 5; ++i) r.limb[i] = a.limb[i] + kTwoP - b.limb[i];
}

// The product with a constant below 2^32, limb by limb.
inline void fe_mul_small(Fe25519& r, const Fe25519& a, uint32_t small) {
  carry_columns(r, Wide{a.limb[0]} * small, Wide{a.limb[1]} * small, Wide{a.limb[2]} * small, Wide{a.limb[3]} * small,
                Wide{a.limb[4]} * small);
}

// Exchanges a and b when bit is 1, leaves them when it is 0, with the same
// operations either way.
inline void fe_swap(Fe25519& a, Fe25519& b, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    const uint64_t t = mask & (a.limb[i] ^ b.limb[i]);
    a.limb[i] ^= t;
    b.limb[i] ^= t;
  }
}

void fe_set_small(Fe25519& r, uint64_t value) {
  std::memset(&r, 0, sizeof r);
  r.limb[0] = value;
}

// z^(p-2) = z^(2^255 - 21) by a fixed addition chain: runs of squarings
// build z^(2^k - 1) for k = 5, 10, 20, 40, 50, 100, 200, 250, and
// 5 more squarings times z^11 finish it (254 squarings, 11 products).
void fe_invert(Fe25519& r, const Fe25519& z) {
  Fe25519 z2, z9, z11, run5, run10, run20, run50, run100, t;
  fe_square(z2, z);
  fe_square_times(t, z2, 2);
  fe_mul(z9, t, z);
  fe_mul(z11, z9, z2);
  fe_square(t, z11);
  fe_mul(run5, t, z9);
  fe_square_times(t, run5, 5);
  fe_mul(run10, t, run5);
  fe_square_times(t, run10, 10);
  fe_mul(run20, t, run10);
  fe_square_times(t, run20, 20);
  fe_mul(t, t, run20);
  fe_square_times(t, t, 10);
  fe_mul(run50, t, run10);
  fe_square_times(t, run50, 50);
  fe_mul(run100, t, run50);
  fe_square_times(t, run100, 100);
  fe_mul(t, t, run100);
  fe_square_times(t, t, 50);
  fe_mul(t, t, run50);
  fe_square_times(t, t, 5);
  fe_mul(r, t, z11);
  Fe25519* spent[] = {&z2, &z9, &z11, &run5, &run10, &run20, &run50, &run100, &t};
  for (Fe25519* f : spent) platform::wipe_secret(f, sizeof *f);
}

// Every value of the ladder lives here, so that one wipe clears them all.
struct Ladder {
  Fe25519 x1, x2, z2, x3, z3;
  Fe25519 a, aa, b, bb, e, c, d, da, cb, t;
  uint8_t k[32];
};

// (A - 2) / 4 for Curve25519's A = 486662.
constexpr uint32_t kA24 = 121665;

// One differential addition and doubling of RFC 7748 section 5. Every
// subtraction's second operand comes straight from a product, as fe_sub
// requires, and every product's operands stay below 2^54 per limb.
void ladder_step(Ladder& l) {
  fe_add(l.a, l.x2, l.z2);
  fe_square(l.aa, l.a);
  fe_sub(l.b, l.x2, l.z2);
  fe_square(l.bb, l.b);
  fe_sub(l.e, l.aa, l.bb);
  fe_add(l.c, l.x3, l.z3);
  fe_sub(l.d, l.x3, l.z3);
  fe_mul(l.da, l.d, l.a);
  fe_mul(l.cb, l.c, l.b);
  fe_add(l.t, l.da, l.cb);
  fe_square(l.x3, l.t);
  fe_sub(l.t, l.da, l.cb);
  fe_square(l.t, l.t);
  fe_mul(l.z3, l.x1, l.t);
  fe_mul(l.x2, l.aa, l.bb);
  fe_mul_small(l.t, l.e, kA24);
  fe_add(l.t, l.aa, l.t);
  fe_mul(l.z2, l.e, l.t);
}

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void fe25519_unpack(Fe25519& element, size_t capacity, const uint8_t* bytes) {
  require(capacity >= 32, "fe25519_unpack: fewer than 32 bytes");
  const uint64_t w0 = load_le64(bytes), w1 = load_le64(bytes + 8), w2 = load_le64(bytes + 16),
                 w3 = load_le64(bytes + 24);
  element.limb[0] = w0 & kMask51;
  element.limb[1] = (w0 >> 51 | w1 << 13) & kMask51;
  element.limb[2] = (w1 >> 38 | w2 << 26) & kMask51;
  element.limb[3] = (w2 >> 25 | w3 << 39) & kMask51;
  element.limb[4] = (w3 >> 12) & kMask51;  // bit 255 dropped
}

void fe25519_mul(Fe25519& r, const Fe25519& a, const Fe25519& b) { fe_mul(r, a, b); }

void fe25519_pack(size_t capacity, uint8_t* out, const Fe25519& element) {
  require(capacity >= 32, "fe25519_pack: fewer than 32 bytes");
  uint64_t t[5];
  std::memcpy(t, element.limb, sizeof t);
  // Two carry passes, each taking every limb's carry before adding any, so
  // that even limbs at 2^64 - 1 cannot overflow: limbs end at most 2^51
  // (limb 0 at most 2^51 + 19), a value below 2p.
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t c[5];
    for (int i = 0; i < 5; ++i) {
      c[i] = t[i] >> 51;
      t[i] &= kMask51;
    }
    t[0] += 19 * c[4];
    for (int i = 1; i < 5; ++i) t[i] += c[i - 1];
  }
  // q = 1 exactly when the value is at least p (value + 19 reaches 2^255);
  // adding 19q and dropping bit 255 then subtracts qp, with no branch.
  uint64_t q = (t[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (t[i] + q) >> 51;
  t[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 51;
    t[i] &= kMask51;
  }
  t[4] &= kMask51;
  store_le64(out, t[0] | t[1] << 51);
  store_le64(out + 8, t[1] >> 13 | t[2] << 38);
  store_le64(out + 16, t[2] >> 26 | t[3] << 25);
  store_le64(out + 24, t[3] >> 39 | t[4] << 12);
  platform::wipe_secret(t, sizeof t);
}

bool x25519(size_t out_capacity, uint8_t* out, size_t scalar_length, const uint8_t* scalar, size_t u_length,
            const uint8_t* u) {
  if (out_capacity < 32 || scalar_length < 32 || u_length < 32) return false;
  Ladder l;
  std::memcpy(l.k, scalar, 32);
  l.k[0] &= 0xf8;
  l.k[31] &= 0x7f;
  l.k[31] |= 0x40;
  fe25519_unpack(l.x1, 32, u);
  fe_set_small(l.x2, 1);
  fe_set_small(l.z2, 0);
  l.x3 = l.x1;
  fe_set_small(l.z3, 1);
  // The pair is swapped only when the bit differs from the previous one:
  // the same masked swap of every step, one per bit instead of two.
  uint64_t swapped = 0;
  for (int pos = 254; pos >= 0; --pos) {
    const uint64_t bit = (l.k[pos >> 3] >> (pos & 7)) & 1;
    fe_swap(l.x2, l.x3, swapped ^ bit);
    fe_swap(l.z2, l.z3, swapped ^ bit);
    swapped = bit;
    ladder_step(l);
  }
  fe_swap(l.x2, l.x3, swapped);
  fe_swap(l.z2, l.z3, swapped);
  fe_invert(l.t, l.z2);
  fe_mul(l.t, l.x2, l.t);
  fe25519_pack(32, out, l.t);
  platform::wipe_secret(&l, sizeof l);
  platform::wipe_secret(&swapped, sizeof swapped);
  uint8_t any = 0;
  for (int i = 0; i < 32; ++i) any |= out[i];
  return any != 0;
}

}  // namespace zeq
