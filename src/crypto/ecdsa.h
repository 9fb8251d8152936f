// The NIST prime curves P-256 and P-384 (FIPS 186-4; SEC 2 secp256r1 and
// secp384r1) in Jacobian coordinates, ECDSA signature verification on them,
// and the check that a public point lies on one of them.
//
// A Jacobian point (X, Y, Z) stands for the affine (X/Z², Y/Z³); Z = 0 is the
// point at infinity, always written as (1, 1, 0). Coordinates are kept
// reduced below p: the operations require it of their inputs and keep it.
// The curve coefficient a is -3 on both curves.
//
// Verification handles public values only, so nothing runs in constant time.
// Every integer lives in caller storage (several dozen BigInts of stack for
// one verification); any thread.
#pragma once

#include <cstdint>

#include "crypto/bigint.h"

namespace zeq {

struct EcJacobianPoint {
  BigInt x;
  BigInt y;
  BigInt z;
};

// One curve's constants, big-endian in `length` bytes (32 or 48).
struct EcCurve {
  uint32_t length;
  uint8_t p[48];
  uint8_t n[48];
  uint8_t b[48];
  uint8_t gx[48];
  uint8_t gy[48];
  uint8_t p_minus_2[48];  // the exponents of inversion by Fermat's little theorem
  uint8_t n_minus_2[48];
};

// P-256 for flag 0, P-384 for any other flag.
const EcCurve& ec_curve(int curve_flag);

void ec_double(const EcJacobianPoint& point, const BigInt& p, EcJacobianPoint& result);

// Handles infinity on either side, equal and opposite points.
void ec_add(const EcJacobianPoint& a, const EcJacobianPoint& b, const BigInt& p, EcJacobianPoint& result);

// scalar·point, the scalar as big-endian bytes (left-to-right double-and-add).
void ec_scalar_mul(uint64_t scalar_count, const uint8_t* scalar, const EcJacobianPoint& point, const BigInt& p,
                   EcJacobianPoint& result);

// False for infinity; otherwise x = X/Z² mod p and true.
bool ec_affine_x(const EcJacobianPoint& point, const EcCurve& curve, BigInt& x);

// True when x < p, y < p and y² = x³ - 3x + b (mod p).
bool ec_point_on_curve(int curve_flag, uint64_t x_length, const uint8_t* x, uint64_t y_length, const uint8_t* y);

// True when (r, s) is a valid ECDSA signature (FIPS 186-4 6.4.2) of the hash
// under the public point Q = (Qx, Qy). The hash is cut to its leftmost curve
// length bytes; components of any length are read whole and must then pass
// the range checks. Q is not tested against the curve equation.
bool ecdsa_verify(int curve_flag, uint64_t qx_length, const uint8_t* qx, uint64_t qy_length, const uint8_t* qy,
                  uint64_t r_length, const uint8_t* r, uint64_t s_length, const uint8_t* s, uint64_t hash_length,
                  const uint8_t* hash);

}  // namespace zeq
