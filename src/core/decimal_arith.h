// Arithmetic on Decimal64 words: sum, product, quotient and truncated
// remainder rounded once to 16 digits half to even, the reading of number
// text, and two helpers that split a number into its whole part and scale an
// integer by a fraction.
//
// Pure functions on 64-bit words: no allocation, no state, no error record;
// safe from any thread. Edge outcomes are values: NaN for invalid
// combinations, signed infinities for overflow and for a nonzero number over
// zero, signed zeros for underflow. Callers that must refuse them (the
// language's operators) test the result.
//
// Invariants:
//  1. Every finite nonzero result is packed by decimal64_from_int128 from an
//     exact coefficient, or from a sticky one whose last digit is never 0, so
//     a result is rounded once.
//  2. Zeros produced here carry the exponent 0 (stored 398).
//  3. NaN results are always the positive word 0x7800000000000000.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decimal64.h"

namespace zeq {

Decimal64 decimal_add(Decimal64 a, Decimal64 b);
Decimal64 decimal_negate(Decimal64 a);  // sign bit flipped; NaN stays the positive NaN
Decimal64 decimal_sub(Decimal64 a, Decimal64 b);
Decimal64 decimal_mul(Decimal64 a, Decimal64 b);
Decimal64 decimal_div(Decimal64 dividend, Decimal64 divisor);
// The remainder of truncated division: its sign is the dividend's. NaN for a
// NaN or infinite dividend, a NaN divisor or a zero divisor; a when the
// divisor is infinite.
Decimal64 decimal_remainder(Decimal64 a, Decimal64 b);

// [+-]digits[.digits][(e|E)[+-]digits], or .digits; the whole text. False,
// and NaN in *out, for anything else (blanks, "inf", "nan", a lone sign or point).
bool parse_decimal_text(const char* text, size_t length, Decimal64* out);

struct WholePart {
  uint64_t whole = 0;
  Decimal64 rest = kDecimal64Zero;
};
// The whole part of a non-negative number and what remains. A negative
// number, a zero or a special value gives 0 and a canonical copy of itself.
// A whole part of 2^64 or more saturates at 2^64 - 1.
WholePart decimal_whole_part(Decimal64 a);

// The integer nearest to fraction x n, ties away from zero, with the sign of
// n (the fraction lies in 0..1 in every use). Results beyond the int64 range
// saturate.
int64_t scale_int_by_fraction(Decimal64 fraction, int64_t n);

// The number of an unsigned integer, exact up to 16 digits (rounded beyond).
Decimal64 decimal_from_u64(uint64_t n);

}  // namespace zeq
