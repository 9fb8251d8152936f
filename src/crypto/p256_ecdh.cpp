#include "crypto/p256_ecdh.h"

#include <cstring>

#include "crypto/ecdsa.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Elements are little-endian limbs, always reduced below p, kept as a·R mod p
// with R = 2^256.
struct Fe {
  u64 v[4];
};

// Projective (X : Y : Z), affine (X/Z, Y/Z); infinity is (0 : 1 : 0).
struct Point {
  Fe x, y, z;
};

constexpr u64 kP[4] = {0xffffffffffffffffULL, 0x00000000ffffffffULL, 0x0000000000000000ULL, 0xffffffff00000001ULL};
constexpr u64 kN[4] = {0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL, 0xffffffff00000000ULL};
constexpr u64 kR2[4] = {0x0000000000000003ULL, 0xfffffffbffffffffULL, 0xfffffffffffffffeULL, 0x00000004fffffffdULL};
constexpr u64 kOne[4] = {1, 0, 0, 0};
constexpr u64 kB[4] = {0x3bce3c3e27d2604bULL, 0x651d06b0cc53b0f6ULL, 0xb3ebbd55769886bcULL, 0x5ac635d8aa3a93e7ULL};
constexpr u64 kGx[4] = {0xf4a13945d898c296ULL, 0x77037d812deb33a0ULL, 0xf8bce6e563a440f2ULL, 0x6b17d1f2e12c4247ULL};
constexpr u64 kGy[4] = {0xcbb6406837bf51f5ULL, 0x2bce33576b315eceULL, 0x8ee7eb4a7c0f9e16ULL, 0x4fe342e2fe1a7f9bULL};

// r = a - b over four limbs; the borrow out (0 or 1).
u64 sub4(u64 r[4], const u64 a[4], const u64 b[4]) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<u64>(d);
    borrow = static_cast<u64>(d >> 64) & 1;
  }
  return borrow;
}

// r = mask ? a : b, mask all ones or zero.
void select4(u64 r[4], u64 mask, const u64 a[4], const u64 b[4]) {
  for (int i = 0; i < 4; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// value (with a fifth limb `top`, 0 or 1) minus p when that stays >= 0; the
// value is below 2p.
void reduce_once(Fe& r, const u64 value[4], u64 top) {
  u64 less[4];
  const u64 borrow = sub4(less, value, kP);
  const u64 keep = 0 - ((top ^ 1) & borrow);  // the value was already below p
  select4(r.v, keep, value, less);
}

void fe_add(Fe& r, const Fe& a, const Fe& b) {
  u64 sum[4];
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a.v[i]) + b.v[i] + carry;
    sum[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  reduce_once(r, sum, carry);
}

void fe_sub(Fe& r, const Fe& a, const Fe& b) {
  u64 diff[4];
  const u64 mask = 0 - sub4(diff, a.v, b.v);
  u64 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(diff[i]) + (kP[i] & mask) + carry;
    r.v[i] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
}

// Montgomery product a·b/R mod p. Since p = -1 mod 2^64, each step's
// quotient digit is the low limb itself.
void fe_mul(Fe& r, const Fe& a, const Fe& b) {
  u64 t[6] = {};
  for (int i = 0; i < 4; ++i) {
    u128 c = 0;
    for (int j = 0; j < 4; ++j) {
      c = static_cast<u128>(a.v[j]) * b.v[i] + t[j] + (c >> 64);
      t[j] = static_cast<u64>(c);
    }
    c = static_cast<u128>(t[4]) + (c >> 64);
    t[4] = static_cast<u64>(c);
    t[5] = static_cast<u64>(c >> 64);
    const u64 m = t[0];
    c = static_cast<u128>(m) * kP[0] + t[0];
    for (int j = 1; j < 4; ++j) {
      c = static_cast<u128>(m) * kP[j] + t[j] + (c >> 64);
      t[j - 1] = static_cast<u64>(c);
    }
    c = static_cast<u128>(t[4]) + (c >> 64);
    t[3] = static_cast<u64>(c);
    t[4] = t[5] + static_cast<u64>(c >> 64);
  }
  reduce_once(r, t, t[4]);
  platform::wipe_secret(t, sizeof t);
}

Fe fe_from(const u64 limbs[4]) {
  Fe plain;
  std::memcpy(plain.v, limbs, sizeof plain.v);
  Fe r2;
  std::memcpy(r2.v, kR2, sizeof r2.v);
  Fe out;
  fe_mul(out, plain, r2);
  return out;
}

// Out of Montgomery form, as plain limbs.
void fe_to_limbs(u64 out[4], const Fe& a) {
  Fe one;
  std::memcpy(one.v, kOne, sizeof one.v);
  Fe plain;
  fe_mul(plain, a, one);
  std::memcpy(out, plain.v, sizeof plain.v);
}

// a^(p-2): the exponent is public, so its bits may steer the loop.
void fe_invert(Fe& r, const Fe& a) {
  u64 e[4];
  const u64 two[4] = {2, 0, 0, 0};
  sub4(e, kP, two);
  Fe acc = fe_from(kOne);
  for (int i = 255; i >= 0; --i) {
    fe_mul(acc, acc, acc);
    if ((e[i / 64] >> (i % 64)) & 1) fe_mul(acc, acc, a);
  }
  r = acc;
}

// Complete addition for a = -3 (Renes, Costello and Batina, 2016,
// algorithm 4): correct for doubling and for infinity on either side.
void point_add(Point& out, const Point& p1, const Point& p2, const Fe& b) {
  Fe t0, t1, t2, t3, t4, x3, y3, z3;
  fe_mul(t0, p1.x, p2.x);
  fe_mul(t1, p1.y, p2.y);
  fe_mul(t2, p1.z, p2.z);
  fe_add(t3, p1.x, p1.y);
  fe_add(t4, p2.x, p2.y);
  fe_mul(t3, t3, t4);
  fe_add(t4, t0, t1);
  fe_sub(t3, t3, t4);
  fe_add(t4, p1.y, p1.z);
  fe_add(x3, p2.y, p2.z);
  fe_mul(t4, t4, x3);
  fe_add(x3, t1, t2);
  fe_sub(t4, t4, x3);
  fe_add(x3, p1.x, p1.z);
  fe_add(y3, p2.x, p2.z);
  fe_mul(x3, x3, y3);
  fe_add(y3, t0, t2);
  fe_sub(y3, x3, y3);
  fe_mul(z3, b, t2);
  fe_sub(x3, y3, z3);
  fe_add(z3, x3, x3);
  fe_add(x3, x3, z3);
  fe_sub(z3, t1, x3);
  fe_add(x3, t1, x3);
  fe_mul(y3, b, y3);
  fe_add(t1, t2, t2);
  fe_add(t2, t1, t2);
  fe_sub(y3, y3, t2);
  fe_sub(y3, y3, t0);
  fe_add(t1, y3, y3);
  fe_add(y3, t1, y3);
  fe_add(t1, t0, t0);
  fe_add(t0, t1, t0);
  fe_sub(t0, t0, t2);
  fe_mul(t1, t4, y3);
  fe_mul(t2, t0, y3);
  fe_mul(y3, x3, z3);
  fe_add(y3, y3, t2);
  fe_mul(x3, t3, x3);
  fe_sub(x3, x3, t1);
  fe_mul(z3, t4, z3);
  fe_mul(t1, t3, t0);
  fe_add(z3, z3, t1);
  out.x = x3;
  out.y = y3;
  out.z = z3;
  Fe* temps[] = {&t0, &t1, &t2, &t3, &t4, &x3, &y3, &z3};
  for (Fe* t : temps) platform::wipe_secret(t, sizeof *t);
}

void point_swap(Point& a, Point& b, u64 mask) {
  Fe* pa[] = {&a.x, &a.y, &a.z};
  Fe* pb[] = {&b.x, &b.y, &b.z};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 4; ++i) {
      const u64 d = (pa[k]->v[i] ^ pb[k]->v[i]) & mask;
      pa[k]->v[i] ^= d;
      pb[k]->v[i] ^= d;
    }
  }
}

void limbs_from_bytes(u64 out[4], const uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    u64 limb = 0;
    for (int j = 0; j < 8; ++j) limb = limb << 8 | bytes[(3 - i) * 8 + j];
    out[i] = limb;
  }
}

void limbs_to_bytes(uint8_t* out, const u64 limbs[4]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = static_cast<uint8_t>(limbs[i] >> (56 - 8 * j));
}

// The affine coordinates of scalar·base as big-endian bytes; false for the
// point at infinity (which a valid scalar and a point of order n never give).
bool scalar_mul(const uint8_t* scalar, const u64 base_x[4], const u64 base_y[4], uint8_t* out_x, uint8_t* out_y) {
  const Fe b = fe_from(kB);
  Point r0{};
  r0.y = fe_from(kOne);
  Point r1{fe_from(base_x), fe_from(base_y), fe_from(kOne)};
  for (int i = 255; i >= 0; --i) {
    const u64 mask = 0 - static_cast<u64>((scalar[31 - i / 8] >> (i % 8)) & 1);
    point_swap(r0, r1, mask);
    point_add(r1, r0, r1, b);
    point_add(r0, r0, r0, b);
    point_swap(r0, r1, mask);
  }
  u64 z[4];
  fe_to_limbs(z, r0.z);
  const bool finite = (z[0] | z[1] | z[2] | z[3]) != 0;
  Fe zinv, ax, ay;
  fe_invert(zinv, r0.z);
  fe_mul(ax, r0.x, zinv);
  fe_mul(ay, r0.y, zinv);
  u64 limbs[4];
  fe_to_limbs(limbs, ax);
  if (finite) limbs_to_bytes(out_x, limbs);
  if (out_y != nullptr) {
    fe_to_limbs(limbs, ay);
    if (finite) limbs_to_bytes(out_y, limbs);
  }
  platform::wipe_secret(&r0, sizeof r0);
  platform::wipe_secret(&r1, sizeof r1);
  platform::wipe_secret(&zinv, sizeof zinv);
  platform::wipe_secret(&ax, sizeof ax);
  platform::wipe_secret(&ay, sizeof ay);
  platform::wipe_secret(limbs, sizeof limbs);
  return finite;
}

}  // namespace

bool p256_scalar_valid(const uint8_t scalar[kP256ScalarLength]) {
  u64 k[4];
  limbs_from_bytes(k, scalar);
  u64 diff[4];
  const u64 below_n = sub4(diff, k, kN);
  const u64 nonzero = (k[0] | k[1] | k[2] | k[3]) != 0;
  platform::wipe_secret(k, sizeof k);
  platform::wipe_secret(diff, sizeof diff);
  return (below_n & nonzero) != 0;
}

bool p256_public_key(const uint8_t scalar[kP256ScalarLength], uint8_t out[kP256PointLength]) {
  if (!p256_scalar_valid(scalar)) return false;
  uint8_t point[kP256PointLength];
  point[0] = 0x04;
  const bool ok = scalar_mul(scalar, kGx, kGy, point + 1, point + 33);
  if (ok) std::memcpy(out, point, sizeof point);
  return ok;
}

bool p256_ecdh(const uint8_t scalar[kP256ScalarLength], size_t peer_length, const uint8_t* peer,
               uint8_t out[kP256SharedLength]) {
  if (!p256_scalar_valid(scalar)) return false;
  if (peer_length != kP256PointLength || peer[0] != 0x04) return false;
  if (!ec_point_on_curve(0, 32, peer + 1, 32, peer + 33)) return false;
  u64 px[4], py[4];
  limbs_from_bytes(px, peer + 1);
  limbs_from_bytes(py, peer + 33);
  uint8_t shared[kP256SharedLength];
  const bool ok = scalar_mul(scalar, px, py, shared, nullptr);
  if (ok) std::memcpy(out, shared, sizeof shared);
  platform::wipe_secret(shared, sizeof shared);
  return ok;
}

}  // namespace zeq
