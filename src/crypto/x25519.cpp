#include "crypto/x25519.h"

#include <cstring>

#include "core/invariant.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

void require(bool condition, const char* text) {
  if (!condition) invariant_failed(text, __FILE__, __LINE__);
}

// One pass bringing every limb to 16 bits; what leaves the top limb is a
// multiple of 2^256, which is 38 modulo the prime. The arithmetic shift
// floors negative limbs, so a pass never branches on a value.
void carry(Fe25519& f) {
  for (int i = 0; i < 15; ++i) {
    int64_t c = f.limb[i] >> 16;
    f.limb[i] &= 0xffff;
    f.limb[i + 1] += c;
  }
  int64_t c = f.limb[15] >> 16;
  f.limb[15] &= 0xffff;
  f.limb[0] += 38 * c;
}

void fe_add(Fe25519& r, const Fe25519& a, const Fe25519& b) {
  for (int i = 0; i < 16; ++i) r.limb[i] = a.limb[i] + b.limb[i];
}

void fe_sub(Fe25519& r, const Fe25519& a, const Fe25519& b) {
  for (int i = 0; i < 16; ++i) r.limb[i] = a.limb[i] - b.limb[i];
}

// fe25519_mul(r, a, a) with each cross product taken once and doubled: the
// same sums in 136 products instead of 256.
void fe_square(Fe25519& r, const Fe25519& a) {
  int64_t t[31] = {};
  for (int i = 0; i < 16; ++i) {
    t[2 * i] += a.limb[i] * a.limb[i];
    int64_t twice = 2 * a.limb[i];
    for (int j = i + 1; j < 16; ++j) t[i + j] += twice * a.limb[j];
  }
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  for (int i = 0; i < 16; ++i) r.limb[i] = t[i];
  carry(r);
  carry(r);
}

// The product with a constant below 2^17, limb by limb.
void fe_mul_small(Fe25519& r, const Fe25519& a, int64_t small) {
  for (int i = 0; i < 16; ++i) r.limb[i] = a.limb[i] * small;
  carry(r);
  carry(r);
}

// Exchanges a and b when bit is 1, leaves them when it is 0, with the same
// operations either way.
void fe_swap(Fe25519& a, Fe25519& b, int64_t bit) {
  int64_t mask = -bit;
  for (int i = 0; i < 16; ++i) {
    int64_t t = mask & (a.limb[i] ^ b.limb[i]);
    a.limb[i] ^= t;
    b.limb[i] ^= t;
  }
}

void fe_set_small(Fe25519& r, int64_t value) {
  std::memset(&r, 0, sizeof r);
  r.limb[0] = value & 0xffff;
  r.limb[1] = value >> 16;
}

// z^(p-2) with p - 2 = 2^255 - 21: every exponent bit from 253 down is set
// except bits 4 and 2, so the chain is fixed.
void fe_invert(Fe25519& r, const Fe25519& z) {
  Fe25519 c = z;
  for (int bit = 253; bit >= 0; --bit) {
    fe_square(c, c);
    if (bit != 2 && bit != 4) fe25519_mul(c, c, z);
  }
  r = c;
  platform::wipe_secret(&c, sizeof c);
}

// Every value of the ladder lives here, so that one wipe clears them all.
struct Ladder {
  Fe25519 x1, x2, z2, x3, z3;
  Fe25519 a, aa, b, bb, e, c, d, da, cb, t;
  uint8_t k[32];
};

// (A - 2) / 4 for Curve25519's A = 486662.
constexpr int64_t kA24 = 121665;

// One differential addition and doubling of RFC 7748 section 5.
void ladder_step(Ladder& l) {
  fe_add(l.a, l.x2, l.z2);
  fe_square(l.aa, l.a);
  fe_sub(l.b, l.x2, l.z2);
  fe_square(l.bb, l.b);
  fe_sub(l.e, l.aa, l.bb);
  fe_add(l.c, l.x3, l.z3);
  fe_sub(l.d, l.x3, l.z3);
  fe25519_mul(l.da, l.d, l.a);
  fe25519_mul(l.cb, l.c, l.b);
  fe_add(l.t, l.da, l.cb);
  fe_square(l.x3, l.t);
  fe_sub(l.t, l.da, l.cb);
  fe_square(l.t, l.t);
  fe25519_mul(l.z3, l.x1, l.t);
  fe25519_mul(l.x2, l.aa, l.bb);
  fe_mul_small(l.t, l.e, kA24);
  fe_add(l.t, l.aa, l.t);
  fe25519_mul(l.z2, l.e, l.t);
}

}  // namespace

void fe25519_unpack(Fe25519& element, size_t capacity, const uint8_t* bytes) {
  require(capacity >= 32, "fe25519_unpack: fewer than 32 bytes");
  for (int i = 0; i < 16; ++i) element.limb[i] = bytes[2 * i] | int64_t{bytes[2 * i + 1]} << 8;
  element.limb[15] &= 0x7fff;
}

void fe25519_mul(Fe25519& r, const Fe25519& a, const Fe25519& b) {
  int64_t t[31] = {};
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) t[i + j] += a.limb[i] * b.limb[j];
  }
  for (int i = 0; i < 15; ++i) t[i] += 38 * t[i + 16];
  for (int i = 0; i < 16; ++i) r.limb[i] = t[i];
  carry(r);
  carry(r);
}

void fe25519_pack(size_t capacity, uint8_t* out, const Fe25519& element) {
  require(capacity >= 32, "fe25519_pack: fewer than 32 bytes");
  Fe25519 t = element, m;
  carry(t);
  carry(t);
  carry(t);
  // The value is now below 2^256 < 3p: two masked subtractions of p reduce it.
  for (int pass = 0; pass < 2; ++pass) {
    m.limb[0] = t.limb[0] - 0xffed;
    for (int i = 1; i < 15; ++i) {
      m.limb[i] = t.limb[i] - 0xffff - ((m.limb[i - 1] >> 16) & 1);
      m.limb[i - 1] &= 0xffff;
    }
    m.limb[15] = t.limb[15] - 0x7fff - ((m.limb[14] >> 16) & 1);
    m.limb[14] &= 0xffff;
    int64_t borrowed = (m.limb[15] >> 16) & 1;
    fe_swap(t, m, 1 - borrowed);
  }
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<uint8_t>(t.limb[i]);
    out[2 * i + 1] = static_cast<uint8_t>(t.limb[i] >> 8);
  }
  platform::wipe_secret(&t, sizeof t);
  platform::wipe_secret(&m, sizeof m);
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
  for (int pos = 254; pos >= 0; --pos) {
    int64_t bit = (l.k[pos >> 3] >> (pos & 7)) & 1;
    fe_swap(l.x2, l.x3, bit);
    fe_swap(l.z2, l.z3, bit);
    ladder_step(l);
    fe_swap(l.x2, l.x3, bit);
    fe_swap(l.z2, l.z3, bit);
  }
  fe_invert(l.t, l.z2);
  fe25519_mul(l.t, l.x2, l.t);
  fe25519_pack(32, out, l.t);
  platform::wipe_secret(&l, sizeof l);
  uint8_t any = 0;
  for (int i = 0; i < 32; ++i) any |= out[i];
  return any != 0;
}

}  // namespace zeq
