// Elliptic-curve Diffie-Hellman on P-256 (secp256r1) for the TLS client's
// second key share.
//
// Constant time with respect to the private scalar: field elements are four
// 64-bit limbs in Montgomery form with masked reductions, points use the
// complete projective formulas for a = -3 (no special case for doubling or
// infinity), and the scalar drives a fixed 256-step Montgomery ladder whose
// swaps are masks. The peer's point is public and is checked openly. Pure
// functions over their arguments and the stack; any thread. Working values
// are wiped before returning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr size_t kP256ScalarLength = 32;
inline constexpr size_t kP256PointLength = 65;   // 0x04, X, Y (uncompressed)
inline constexpr size_t kP256SharedLength = 32;  // the shared point's X

// True when the 32 big-endian bytes are a valid private scalar (1 .. n-1);
// a caller drawing random bytes draws again on false.
bool p256_scalar_valid(const uint8_t scalar[kP256ScalarLength]);

// The uncompressed public point scalar·G. False, nothing written, for a
// scalar outside 1 .. n-1.
bool p256_public_key(const uint8_t scalar[kP256ScalarLength], uint8_t out[kP256PointLength]);

// The X coordinate of scalar·peer. False, nothing written, when the scalar is
// out of range or the peer's point is not an uncompressed point on the curve
// (any other length, a coordinate at or above p, off the curve).
bool p256_ecdh(const uint8_t scalar[kP256ScalarLength], size_t peer_length, const uint8_t* peer,
               uint8_t out[kP256SharedLength]);

}  // namespace zeq
