#include "crypto/ecdsa.h"

namespace zeq {
namespace {

constexpr uint8_t hex_digit(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); }

constexpr void from_hex(const char* hex, uint32_t length, uint8_t* out) {
  for (uint32_t i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
}

// value - 2 for a value of at least 2.
constexpr void minus_two(const uint8_t* value, uint32_t length, uint8_t* out) {
  int borrow = 2;
  for (uint32_t i = length; i-- > 0;) {
    const int d = value[i] - borrow;
    out[i] = static_cast<uint8_t>(d & 0xFF);
    borrow = d < 0 ? 1 : 0;
  }
}

constexpr EcCurve make_curve(uint32_t length, const char* p, const char* n, const char* b, const char* gx,
                             const char* gy) {
  EcCurve curve{};
  curve.length = length;
  from_hex(p, length, curve.p);
  from_hex(n, length, curve.n);
  from_hex(b, length, curve.b);
  from_hex(gx, length, curve.gx);
  from_hex(gy, length, curve.gy);
  minus_two(curve.p, length, curve.p_minus_2);
  minus_two(curve.n, length, curve.n_minus_2);
  return curve;
}

constexpr EcCurve kP256 = make_curve(32, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
                                     "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
                                     "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
                                     "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
                                     "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

constexpr EcCurve kP384 =
    make_curve(48, "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
               "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
               "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
               "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
               "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f");

void set_infinity(EcJacobianPoint& point) {
  const uint8_t one = 1;
  bigint_from_bytes(point.x, 1, &one);
  bigint_from_bytes(point.y, 1, &one);
  bigint_from_bytes(point.z, 0, nullptr);
}

// 2·a mod p.
void twice(const BigInt& a, const BigInt& p, BigInt& result) { bigint_add_mod(a, a, p, result); }

}  // namespace

const EcCurve& ec_curve(int curve_flag) { return curve_flag == 0 ? kP256 : kP384; }

void ec_double(const EcJacobianPoint& point, const BigInt& p, EcJacobianPoint& result) {
  if (point.z.used == 0) {
    set_infinity(result);
    return;
  }
  BigInt delta, gamma, beta, alpha, t, u;
  bigint_mul_mod(point.z, point.z, p, delta);
  bigint_mul_mod(point.y, point.y, p, gamma);
  bigint_mul_mod(point.x, gamma, p, beta);
  bigint_sub_mod(point.x, delta, p, t);
  bigint_add_mod(point.x, delta, p, u);
  bigint_mul_mod(t, u, p, alpha);
  bigint_add_mod(alpha, alpha, p, t);
  bigint_add_mod(t, alpha, p, alpha);  // α = 3·(X - δ)·(X + δ)
  // Z3 = (Y + Z)² - γ - δ, written before X and Y because result may be point.
  bigint_add_mod(point.y, point.z, p, t);
  bigint_mul_mod(t, t, p, t);
  bigint_sub_mod(t, gamma, p, t);
  BigInt z3;
  bigint_sub_mod(t, delta, p, z3);
  // X3 = α² - 8β
  twice(beta, p, beta);
  twice(beta, p, beta);  // 4β
  bigint_mul_mod(alpha, alpha, p, t);
  bigint_sub_mod(t, beta, p, t);
  BigInt x3;
  bigint_sub_mod(t, beta, p, x3);
  // Y3 = α·(4β - X3) - 8γ²
  bigint_sub_mod(beta, x3, p, t);
  bigint_mul_mod(alpha, t, p, t);
  bigint_mul_mod(gamma, gamma, p, u);
  twice(u, p, u);
  twice(u, p, u);
  twice(u, p, u);
  bigint_sub_mod(t, u, p, result.y);
  result.x = x3;
  result.z = z3;
  if (result.z.used == 0) set_infinity(result);
}

void ec_add(const EcJacobianPoint& a, const EcJacobianPoint& b, const BigInt& p, EcJacobianPoint& result) {
  if (a.z.used == 0) {
    if (&result != &b) result = b;
    return;
  }
  if (b.z.used == 0) {
    if (&result != &a) result = a;
    return;
  }
  BigInt z1z1, z2z2, u1, u2, s1, s2, h, t;
  bigint_mul_mod(a.z, a.z, p, z1z1);
  bigint_mul_mod(b.z, b.z, p, z2z2);
  bigint_mul_mod(a.x, z2z2, p, u1);
  bigint_mul_mod(b.x, z1z1, p, u2);
  bigint_mul_mod(a.y, b.z, p, t);
  bigint_mul_mod(t, z2z2, p, s1);
  bigint_mul_mod(b.y, a.z, p, t);
  bigint_mul_mod(t, z1z1, p, s2);
  bigint_sub_mod(u2, u1, p, h);
  if (h.used == 0) {
    if (bigint_compare(s1, s2) == 0) {
      ec_double(a, p, result);
    } else {
      set_infinity(result);
    }
    return;
  }
  BigInt i, j, r, v;
  twice(h, p, t);
  bigint_mul_mod(t, t, p, i);  // I = (2H)²
  bigint_mul_mod(h, i, p, j);
  bigint_sub_mod(s2, s1, p, t);
  twice(t, p, r);
  bigint_mul_mod(u1, i, p, v);
  // Z3 = ((Z1 + Z2)² - Z1Z1 - Z2Z2)·H, before result may overwrite a or b.
  BigInt z3;
  bigint_add_mod(a.z, b.z, p, t);
  bigint_mul_mod(t, t, p, t);
  bigint_sub_mod(t, z1z1, p, t);
  bigint_sub_mod(t, z2z2, p, t);
  bigint_mul_mod(t, h, p, z3);
  // X3 = r² - J - 2V
  BigInt x3;
  bigint_mul_mod(r, r, p, t);
  bigint_sub_mod(t, j, p, t);
  twice(v, p, x3);
  bigint_sub_mod(t, x3, p, x3);
  // Y3 = r·(V - X3) - 2·S1·J
  bigint_sub_mod(v, x3, p, t);
  bigint_mul_mod(r, t, p, t);
  bigint_mul_mod(s1, j, p, u1);
  twice(u1, p, u1);
  bigint_sub_mod(t, u1, p, result.y);
  result.x = x3;
  result.z = z3;
  if (result.z.used == 0) set_infinity(result);
}

void ec_scalar_mul(uint64_t scalar_count, const uint8_t* scalar, const EcJacobianPoint& point, const BigInt& p,
                   EcJacobianPoint& result) {
  EcJacobianPoint acc;
  set_infinity(acc);
  uint64_t i = 0;
  while (i < scalar_count && scalar[i] == 0) ++i;
  if (i < scalar_count) {
    int bit = 31 - __builtin_clz(scalar[i]);
    for (; i < scalar_count; ++i, bit = 7) {
      for (; bit >= 0; --bit) {
        ec_double(acc, p, acc);
        if ((scalar[i] >> bit) & 1) ec_add(acc, point, p, acc);
      }
    }
  }
  result = acc;
}

bool ec_affine_x(const EcJacobianPoint& point, const EcCurve& curve, BigInt& x) {
  if (point.z.used == 0) return false;
  BigInt p, z_inverse;
  bigint_from_bytes(p, curve.length, curve.p);
  bigint_modexp(point.z, curve.length, curve.p_minus_2, p, z_inverse);
  bigint_mul_mod(z_inverse, z_inverse, p, z_inverse);
  bigint_mul_mod(point.x, z_inverse, p, x);
  return true;
}

bool ec_point_on_curve(int curve_flag, uint64_t x_length, const uint8_t* x, uint64_t y_length, const uint8_t* y) {
  const EcCurve& curve = ec_curve(curve_flag);
  BigInt p, b, px, py;
  bigint_from_bytes(p, curve.length, curve.p);
  bigint_from_bytes(b, curve.length, curve.b);
  if (!bigint_from_bytes(px, x_length, x) || !bigint_from_bytes(py, y_length, y)) return false;
  if (bigint_compare(px, p) >= 0 || bigint_compare(py, p) >= 0) return false;
  BigInt left, right, t;
  bigint_mul_mod(py, py, p, left);
  bigint_mul_mod(px, px, p, t);
  bigint_mul_mod(t, px, p, right);  // x³
  twice(px, p, t);
  bigint_add_mod(t, px, p, t);  // 3x
  bigint_sub_mod(right, t, p, right);
  bigint_add_mod(right, b, p, right);
  return bigint_compare(left, right) == 0;
}

bool ecdsa_verify(int curve_flag, uint64_t qx_length, const uint8_t* qx, uint64_t qy_length, const uint8_t* qy,
                  uint64_t r_length, const uint8_t* r, uint64_t s_length, const uint8_t* s, uint64_t hash_length,
                  const uint8_t* hash) {
  const EcCurve& curve = ec_curve(curve_flag);
  const uint32_t length = curve.length;
  BigInt p, n, rv, sv;
  bigint_from_bytes(p, length, curve.p);
  bigint_from_bytes(n, length, curve.n);
  if (!bigint_from_bytes(rv, r_length, r) || !bigint_from_bytes(sv, s_length, s)) return false;
  if (rv.used == 0 || sv.used == 0 || bigint_compare(rv, n) >= 0 || bigint_compare(sv, n) >= 0) return false;

  BigInt e, w, u1, u2;
  bigint_from_bytes(e, hash_length < length ? hash_length : length, hash);
  bigint_mod(e, n, e);
  bigint_modexp(sv, length, curve.n_minus_2, n, w);
  bigint_mul_mod(e, w, n, u1);
  bigint_mul_mod(rv, w, n, u2);

  EcJacobianPoint q;
  if (!bigint_from_bytes(q.x, qx_length, qx) || !bigint_from_bytes(q.y, qy_length, qy)) return false;
  if (bigint_compare(q.x, p) >= 0 || bigint_compare(q.y, p) >= 0) return false;
  const uint8_t one = 1;
  bigint_from_bytes(q.z, 1, &one);
  EcJacobianPoint g;
  bigint_from_bytes(g.x, length, curve.gx);
  bigint_from_bytes(g.y, length, curve.gy);
  g.z = q.z;

  uint8_t u1_bytes[48];
  uint8_t u2_bytes[48];
  bigint_to_bytes(u1, length, u1_bytes);
  bigint_to_bytes(u2, length, u2_bytes);
  EcJacobianPoint a, b;
  ec_scalar_mul(length, u1_bytes, g, p, a);
  ec_scalar_mul(length, u2_bytes, q, p, b);
  ec_add(a, b, p, a);
  BigInt x;
  if (!ec_affine_x(a, curve, x)) return false;
  bigint_mod(x, n, x);
  return bigint_compare(x, rv) == 0;
}

}  // namespace zeq
