// Fixed-capacity unsigned big integers for public-key verification.
//
// A BigInt holds up to 272 32-bit words (8704 bits), least significant word
// first. Invariants every operation keeps:
//   1. words at and above `used` are zero;
//   2. the word below `used` is non-zero (`used` is 0 for the value zero).
// A default-constructed BigInt is zero and so already keeps them. Results
// are written into caller storage and may be the same object as an operand;
// nothing is allocated.
//
// Capacity: a product must fit 272 words, so an exponentiation's modulus may
// have at most 136 words (4352 bits). Reaching a limit, dividing by zero or
// breaking an operation's stated precondition is a caller's fault and ends
// the process rather than write past an integer; callers that take sizes
// from the outside (RSA keys, curve points) check them first.
//
// Nothing here runs in constant time: only public values pass through.
// Pure functions over caller storage; any thread.
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr int kBigIntWords = 272;
inline constexpr uint64_t kBigIntBytes = kBigIntWords * 4;  // 1088
inline constexpr int kBigIntModulusWords = kBigIntWords / 2;

struct BigInt {
  uint32_t limbs[kBigIntWords] = {};
  int32_t used = 0;
};

// The big-endian bytes as a value. Leading zero bytes are skipped; false when
// more than 1088 bytes remain (the result is then zero).
bool bigint_from_bytes(BigInt& result, uint64_t count, const uint8_t* bytes);

// The value big-endian in exactly `length` bytes, zero-filled on the left;
// false (output unspecified) when it does not fit.
bool bigint_to_bytes(const BigInt& value, uint64_t length, uint8_t* out);

// -1, 0 or 1.
int bigint_compare(const BigInt& a, const BigInt& b);

// a + b.
void bigint_add(const BigInt& a, const BigInt& b, BigInt& result);

// a + b mod m for a, b < m.
void bigint_add_mod(const BigInt& a, const BigInt& b, const BigInt& m, BigInt& result);

// a - b mod m for a, b < m.
void bigint_sub_mod(const BigInt& a, const BigInt& b, const BigInt& m, BigInt& result);

// The full product a·b.
void bigint_mul(const BigInt& a, const BigInt& b, BigInt& result);

// a mod m, m non-zero.
void bigint_mod(const BigInt& a, const BigInt& m, BigInt& result);

// a·b mod m without a product in caller storage (the product must still fit).
void bigint_mul_mod(const BigInt& a, const BigInt& b, const BigInt& m, BigInt& result);

// base^exponent mod m, the exponent as big-endian bytes; an empty or all-zero
// exponent gives 1 mod m. m non-zero, of at most 136 words.
void bigint_modexp(const BigInt& base, uint64_t exponent_count, const uint8_t* exponent, const BigInt& m,
                   BigInt& result);

}  // namespace zeq
