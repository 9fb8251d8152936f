// X25519 (RFC 7748): the Diffie-Hellman function over Curve25519 that the
// TLS 1.3 client uses for its key share.
//
// Constant time with respect to the scalar: the Montgomery ladder runs a
// fixed 255 steps and swaps its points with masks, the inversion is a fixed
// addition chain, no table is indexed by anything secret, and the field
// arithmetic has no branch on a value. Pure functions over
// their arguments and the stack; any thread may call. Working values are
// wiped before returning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

inline constexpr size_t kX25519Length = 32;

// An element of GF(2^255 - 19): 5 limbs in radix 2^51, least significant
// first, so that a product is 25 word multiplies into 128-bit sums. Between
// operations a limb may exceed 51 bits (the ladder keeps every limb below
// 2^53).
struct Fe25519 {
  uint64_t limb[5];
};

// Writes X25519(scalar, u) (first 32 bytes of each used) and answers true.
// False with nothing written when any length is below 32; false after
// writing when the result is all zero (u of small order), which a TLS 1.3
// client must refuse.
bool x25519(size_t out_capacity, uint8_t* out, size_t scalar_length, const uint8_t* scalar, size_t u_length,
            const uint8_t* u);

// Little-endian bytes into limbs; the top bit of byte 31 is ignored and
// values at or above the prime are taken as they are. capacity >= 32.
void fe25519_unpack(Fe25519& element, size_t capacity, const uint8_t* bytes);
// Product modulo 2^255 - 19, limbs back to about 51 bits (not canonical),
// for operands whose limbs are below 2^53. r may alias a or b.
void fe25519_mul(Fe25519& r, const Fe25519& a, const Fe25519& b);
// The canonical encoding (fully reduced), 32 bytes, of any limbs.
// capacity >= 32.
void fe25519_pack(size_t capacity, uint8_t* out, const Fe25519& element);

}  // namespace zeq
