// Decimal64: the number of the query language and the stored form of number
// cells. A 64-bit word holds a sign, a coefficient M of at most 16 decimal
// digits and a biased exponent E (value = (-1)^sign x M x 10^(E - 398)):
//
//   bit 63          sign (1 = negative)
//   bits 62-61 != 11  small form: E in bits 62-53, M in bits 52-0 (M < 2^53)
//   bits 62-60 == 110 large form: E in bits 59-50, M = 2^53 + bits 49-0
//   bits 62-60 == 111 special: bit 59 clear = infinity, set = NaN
//
// The small form is IEEE 754 decimal64's binary-integer one; the large form and
// the special words are this system's own and must not be read as IEEE BID.
// One value has many words (1 x 10^0 and 10 x 10^-1); comparison and the
// formatters treat them alike. A large-form coefficient above 16 digits never
// comes from the encoder; readers treat it as zero, as comparison does.
//
// Everything here is a pure function on values: no allocation, no state, safe
// from any thread. Nothing reports an error: results out of range become
// infinities or zeros, text is cut at the buffer's capacity.
#pragma once

#include <cstdint>

namespace zeq {

using Decimal64 = uint64_t;

inline constexpr Decimal64 kDecimal64Zero = 0x31C0000000000000ull;  // 0 x 10^0
inline constexpr Decimal64 kDecimal64NegativeZero = 0xB1C0000000000000ull;
inline constexpr Decimal64 kDecimal64Infinity = 0x7000000000000000ull;
inline constexpr Decimal64 kDecimal64NegativeInfinity = 0xF000000000000000ull;
inline constexpr Decimal64 kDecimal64NaN = 0x7800000000000000ull;

inline constexpr int32_t kDecimal64Bias = 398;
inline constexpr int32_t kDecimal64MaxBiasedExponent = 767;
inline constexpr uint64_t kDecimal64MaxCoefficient = 9999999999999999ull;
// Enough for the canonical text of any word the encoder writes, with its NUL.
inline constexpr uint32_t kDecimal64TextCapacity = 402;

// ---- Decoding -------------------------------------------------------------

constexpr bool decimal64_is_special(Decimal64 d) { return ((d >> 60) & 7) == 7; }
constexpr bool decimal64_is_nan(Decimal64 d) { return ((d >> 59) & 15) == 15; }
constexpr bool decimal64_is_infinite(Decimal64 d) { return ((d >> 59) & 15) == 14; }
constexpr bool decimal64_is_finite(Decimal64 d) { return !decimal64_is_special(d); }
constexpr uint32_t decimal64_sign(Decimal64 d) { return static_cast<uint32_t>(d >> 63); }
constexpr bool decimal64_is_large_form(Decimal64 d) { return ((d >> 60) & 7) == 6; }

// Biased exponent of a finite word (0 to 1023; above 767 only in words the
// encoder never writes).
constexpr int32_t decimal64_biased_exponent(Decimal64 d) {
  return static_cast<int32_t>(decimal64_is_large_form(d) ? (d >> 50) & 0x3FF : (d >> 53) & 0x3FF);
}

// Coefficient of a finite word; 0 for a large-form coefficient above 16 digits.
constexpr uint64_t decimal64_coefficient(Decimal64 d) {
  if (!decimal64_is_large_form(d)) return d & ((1ull << 53) - 1);
  uint64_t m = (1ull << 53) + (d & ((1ull << 50) - 1));
  return m > kDecimal64MaxCoefficient ? 0 : m;
}

constexpr bool decimal64_is_zero(Decimal64 d) { return decimal64_is_finite(d) && decimal64_coefficient(d) == 0; }

// ---- Encoding -------------------------------------------------------------

// Rounds sign x coefficient x 10^(biased_exponent - 398) into a word, half to
// even, once. The coefficient is 128 bits, coefficient[0] the low word; the
// words may serve as scratch, so callers must not rely on them afterwards. Too
// large gives a signed infinity, too small a signed zero; a zero coefficient
// gives the signed zero of exponent 0.
Decimal64 decimal64_from_int128(uint32_t sign, int32_t biased_exponent, uint64_t coefficient[2]);

// sign x coefficient x 10^exponent (unbiased), rounded as above.
Decimal64 decimal64_from_parts_wide(uint32_t sign, uint64_t coefficient, int32_t exponent);

// The same. A parsed number nearly always fits as it stands; that case is
// inline, as every parsed cell meets it.
inline Decimal64 decimal64_from_parts(uint32_t sign, uint64_t coefficient, int32_t exponent) {
  const int64_t biased = int64_t{exponent} + kDecimal64Bias;
  if (coefficient - 1 < kDecimal64MaxCoefficient && static_cast<uint64_t>(biased) <= kDecimal64MaxBiasedExponent) {
    const uint64_t s = static_cast<uint64_t>(sign & 1) << 63;
    const uint64_t e = static_cast<uint64_t>(biased);
    if (coefficient < (1ull << 53)) return s | (e << 53) | coefficient;
    return s | 0x6000000000000000ull | (e << 50) | (coefficient - (1ull << 53));
  }
  return decimal64_from_parts_wide(sign, coefficient, exponent);
}

// ---- Ordering -------------------------------------------------------------

// Total order, -1, 0 or 1: -infinity < negatives < zeros (all equal) <
// positives < +infinity < NaN (all NaNs equal).
int32_t decimal64_compare(Decimal64 a, Decimal64 b);

// Order of the magnitudes m1 x 10^e1 and m2 x 10^e2 (any biased exponents).
int32_t decimal64_compare_parts(uint64_t m1, int32_t e1, uint64_t m2, int32_t e2);

// Decimal digits of n: 1 (also for 0) to 16, and 17 for anything larger.
uint32_t decimal_digit_count(uint64_t n);

// quotient = dividend / divisor, remainder (when wanted) = dividend % divisor,
// words low first. A zero divisor gives quotient 0 and remainder 0.
void u128_divmod(uint64_t quotient[2], const uint64_t dividend[2], uint64_t divisor, uint64_t* remainder);

// ---- Conversions ----------------------------------------------------------

// Exact whole-number conversion; false (and *out = 0) for specials, a
// fraction or a value outside the int64 range.
bool decimal64_to_int64(Decimal64 d, int64_t* out);

// Correctly rounded double of the value; NaN is the quiet NaN, every zero +0.0.
double decimal64_to_double(const Decimal64* d);

// The shortest decimal (at most 16 digits) that reads back as x, with its
// coefficient padded to 16 digits; when none reads back, x rounded to 16 digits.
Decimal64 decimal64_from_double(double x);

// ---- Text -----------------------------------------------------------------

// Canonical plain text: "nan", "inf", "-inf", "0", else the digits without
// exponent notation or trailing fraction zeros ("1.5", "123", "0.0000001").
// Writes at most capacity - 1 characters and a NUL; returns the characters
// written (0, and nothing written, without a buffer or capacity).
uint32_t decimal64_format(const Decimal64* d, char* buffer, uint32_t capacity);

// Text with exactly `decimals` (clamped to 0..16) fraction digits, rounded half
// to even on the exact value; no "-" on a value that rounds to zero. NaN and
// infinities as decimal64_format. Cut and returned as decimal64_format.
uint32_t decimal64_format_fixed(const Decimal64* d, int32_t decimals, char* buffer, uint32_t capacity);

}  // namespace zeq
