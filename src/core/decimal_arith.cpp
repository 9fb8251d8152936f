/*
 * Does Decimal64 arithmetic, reads decimal text, and splits or scales whole numbers. The
 * arithmetic settles NaN, infinities and zeros first, then unpacks finite words into sign, biased
 * exponent and coefficient and works on those in 128-bit integers. Results go back through pack,
 * which encodes what already fits, rounds half to even when up to 19 digits must go, and leaves
 * the remaining cases to decimal64_from_int128. Subtraction, the whole-part split and the scaling
 * are built on the basic operations, so a change to pack or decimal_add reaches them too.
 */
#include "core/decimal_arith.h"

#include <cmath>
#include <limits>

namespace zeq {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kTenPow15 = 1000000000000000ull;
// The first coefficient too long for the format. A round-up that lands here is rewritten as 10^15
// with the exponent one higher, which is the same value.
constexpr uint64_t kTenPow16 = 10000000000000000ull;

struct Pow10Wide {
  u128 v[39];
  constexpr u128 operator[](uint32_t i) const { return v[i]; }
};
constexpr Pow10Wide make_pow10() {
  Pow10Wide t{};
  t.v[0] = 1;
  for (uint32_t i = 1; i < 39; ++i) t.v[i] = t.v[i - 1] * 10;
  return t;
}
// 10^38 is the largest power of ten below 2^128, so the table cannot grow.
constexpr Pow10Wide kPow10 = make_pow10();  // 10^0 to 10^38

constexpr Decimal64 signed_zero(uint32_t sign) { return sign ? kDecimal64NegativeZero : kDecimal64Zero; }
constexpr Decimal64 signed_infinity(uint32_t sign) { return sign ? kDecimal64NegativeInfinity : kDecimal64Infinity; }

struct Parts {
  uint32_t sign;
  int32_t exponent;  // biased
  uint64_t coefficient;
};

// Meaningful for finite words only; callers return for infinities and NaN before unpacking.
Parts unpack(Decimal64 d) { return Parts{decimal64_sign(d), decimal64_biased_exponent(d), decimal64_coefficient(d)}; }

constexpr uint64_t kSmallLimit = 1ull << 53;
constexpr int64_t kMaxExponent = kDecimal64MaxBiasedExponent;

struct Pow10Narrow {
  uint64_t v[20];
  constexpr uint64_t operator[](uint32_t i) const { return v[i]; }
};
constexpr Pow10Narrow make_pow10_narrow() {
  Pow10Narrow t{};
  t.v[0] = 1;
  for (uint32_t i = 1; i < 20; ++i) t.v[i] = t.v[i - 1] * 10;
  return t;
}
// 10^19 is the largest power of ten below 2^64.
constexpr Pow10Narrow kPow10Narrow = make_pow10_narrow();  // 10^0 to 10^19

// Preconditions: biased exponent 0..767, coefficient 1 to 16 digits.
constexpr Decimal64 encode(uint32_t sign, int64_t biased, uint64_t m) {
  const uint64_t s = static_cast<uint64_t>(sign) << 63;
  const uint64_t e = static_cast<uint64_t>(biased);
  if (m < kSmallLimit) return s | (e << 53) | m;
  // The 50 bits left suffice: the largest coefficient, 9999999999999999, less 2^53 is
  // 992800745259007, below 2^50.
  return s | 0x6000000000000000ull | (e << 50) | (m - kSmallLimit);
}

// 1 (also for 0) to 20.
inline uint32_t digits64(uint64_t n) {
  // 1233/4096 is just under log10(2), so the bit length gives the digit count or one less, and the
  // table settles which. 999 and 1000 both have 10 bits and t = 3; only 1000 reaches 10^3 and
  // becomes 4.
  const uint32_t bits = 64 - static_cast<uint32_t>(__builtin_clzll(n | 1));
  const uint32_t t = (bits * 1233) >> 12;  // the digit count or one less
  return t + (n >= kPow10Narrow[t] ? 1 : 0);
}

// 1 to 39.
inline uint32_t digits128(u128 m) {
  const uint64_t hi = static_cast<uint64_t>(m >> 64);
  if (hi == 0) return digits64(static_cast<uint64_t>(m));
  // At most 128 bits, which gives t = 38, the last index of kPow10.
  const uint32_t bits = 128 - static_cast<uint32_t>(__builtin_clzll(hi));
  const uint32_t t = (bits * 1233) >> 12;
  return t + (m >= kPow10[t] ? 1 : 0);
}

// hi:lo divided by d; the quotient must fit 64 bits (hi < d).
inline uint64_t divide_narrow(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rest) {
#if defined(__x86_64__)
  uint64_t q, r;
  // divq raises a processor fault when the quotient overflows 64 bits, so hi < d is a hard
  // precondition. pack meets it because its quotient has 16 digits.
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  *rest = r;
  return q;
#else
  const u128 n = (static_cast<u128>(hi) << 64) | lo;
  *rest = static_cast<uint64_t>(n % d);
  return static_cast<uint64_t>(n / d);
#endif
}

Decimal64 pack_general(uint32_t sign, int64_t biased, u128 m) {
  // Exponents far outside the format round to zero or overflow alike.
  if (biased > 4000) biased = 4000;
  if (biased < -4000) biased = -4000;
  // A local copy, since decimal64_from_int128 may overwrite the words it is given. The clamp above
  // also makes the exponent fit int32_t.
  uint64_t words[2] = {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
  return decimal64_from_int128(sign, static_cast<int32_t>(biased), words);
}

// decimal64_from_int128's rounding, with a short road for results inside the
// exponent range that need at most 19 digits dropped.
Decimal64 pack(uint32_t sign, int64_t biased, u128 m) {
  if (m <= kDecimal64MaxCoefficient && biased >= 0 && biased <= kMaxExponent) {
    return m == 0 ? signed_zero(sign) : encode(sign, biased, static_cast<uint64_t>(m));
  }
  if (m == 0) return signed_zero(sign);
  const uint32_t digits = digits128(m);
  const int64_t drop = digits > 16 ? digits - 16 : 0;
  // With nothing to drop, the exponent must be out of range, as the first test failed. A final
  // exponent below 0 or above the maximum also needs the general rounding.
  if (drop == 0 || drop > 19 || biased + drop < 0 || biased + drop > kMaxExponent) {
    return pack_general(sign, biased, m);
  }
  const uint64_t p = kPow10Narrow[static_cast<uint32_t>(drop)];
  uint64_t rest = 0;
  uint64_t q = divide_narrow(static_cast<uint64_t>(m >> 64), static_cast<uint64_t>(m), p, &rest);
  // Exact, as p is at least 10. For 12345678901234565 one digit goes: rest = 5 equals half and q =
  // 1234567890123456 is even, so q stays.
  const uint64_t half = p / 2;
  if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  int64_t e = biased + drop;
  if (q > kDecimal64MaxCoefficient) {
    q = kTenPow15;
    // The range test above did not count this carry, so the exponent can pass the maximum only
    // here.
    if (++e > kMaxExponent) return signed_infinity(sign);
  }
  return encode(sign, e, q);
}

}  // namespace

Decimal64 decimal_negate(Decimal64 a) {
  // Any NaN word becomes the one canonical NaN instead of having its sign flipped.
  if (decimal64_is_nan(a)) return kDecimal64NaN;
  return a ^ (1ull << 63);
}

// Aligns both operands to the lower exponent and adds exactly, so that pack does the only
// rounding. Opposite infinities give NaN, and finite operands that cancel give +0.
Decimal64 decimal_add(Decimal64 a, Decimal64 b) {
  if (decimal64_is_special(a) || decimal64_is_special(b)) {
    if (decimal64_is_nan(a) || decimal64_is_nan(b)) return kDecimal64NaN;
    const bool a_inf = decimal64_is_infinite(a);
    const bool b_inf = decimal64_is_infinite(b);
    if (a_inf && b_inf) {
      return decimal64_sign(a) == decimal64_sign(b) ? signed_infinity(decimal64_sign(a)) : kDecimal64NaN;
    }
    return signed_infinity(decimal64_sign(a_inf ? a : b));
  }
  const Parts pa = unpack(a);
  const Parts pb = unpack(b);
  if (pa.coefficient == 0 || pb.coefficient == 0) {
    if (pa.coefficient == 0 && pb.coefficient == 0) {
      // A sum of zeros is negative only if both are, which makes -0 the neutral element: x + -0
      // keeps the sign even of a zero x. decimal_whole_part relies on this.
      return (pa.sign && pb.sign) ? kDecimal64NegativeZero : kDecimal64Zero;
    }
    const Parts& other = pa.coefficient == 0 ? pb : pa;
    return pack(other.sign, other.exponent, other.coefficient);
  }
  const bool a_high = pa.exponent >= pb.exponent;
  const Parts& h = a_high ? pa : pb;
  const Parts& l = a_high ? pb : pa;
  const uint32_t shift = static_cast<uint32_t>(h.exponent - l.exponent);
  if (shift == 0) {
    // One exponent: the common case of amounts.
    if (h.sign == l.sign) return pack(h.sign, l.exponent, static_cast<u128>(h.coefficient) + l.coefficient);
    if (h.coefficient == l.coefficient) return kDecimal64Zero;
    return h.coefficient > l.coefficient ? pack(h.sign, l.exponent, h.coefficient - l.coefficient)
                                         : pack(l.sign, l.exponent, l.coefficient - h.coefficient);
  }
  const uint32_t hd = digits64(h.coefficient);
  const uint32_t ld = digits64(l.coefficient);
  // Distance between the leading digit positions of the two values. Up to 18, the scaled h has at
  // most 18 + ld = 34 digits; a carry makes 35, so pack drops at most 19.
  const int64_t d = (int64_t{h.exponent} + hd) - (int64_t{l.exponent} + ld);
  if (d <= 18) {
    // At most 34 digits once aligned.
    const u128 hm = shift < 20 ? static_cast<u128>(h.coefficient) * kPow10Narrow[shift]
                               : static_cast<u128>(h.coefficient) * kPow10[shift];
    const u128 lm = l.coefficient;
    if (h.sign == l.sign) return pack(h.sign, l.exponent, hm + lm);
    if (hm == lm) return kDecimal64Zero;
    return hm > lm ? pack(h.sign, l.exponent, hm - lm) : pack(l.sign, l.exponent, lm - hm);
  }
  // L lies wholly below the rounding digits: it only makes the result sticky.
  uint64_t m = h.coefficient * kPow10Narrow[18 - hd];
  // h now has 18 digits, the last two zero, and l is below a tenth of the last unit. One unit up
  // or down stands for it and cannot create a false tie. For 1 + 10^-30, m = 10^17 + 1 rounds back
  // to 1.
  if (h.sign == l.sign) ++m;
  else --m;
  return pack(h.sign, int64_t{h.exponent} + hd - 18, m);
}

// Equal finite nonzero operands give +0, and infinity minus itself gives NaN, both through
// decimal_add.
Decimal64 decimal_sub(Decimal64 a, Decimal64 b) { return decimal_add(a, decimal_negate(b)); }

Decimal64 decimal_mul(Decimal64 a, Decimal64 b) {
  if (decimal64_is_nan(a) || decimal64_is_nan(b)) return kDecimal64NaN;
  const uint32_t sign = decimal64_sign(a) ^ decimal64_sign(b);
  const bool a_inf = decimal64_is_infinite(a);
  const bool b_inf = decimal64_is_infinite(b);
  if (a_inf || b_inf) {
    // Infinity times zero is NaN. The coefficient is read only from the operand that is not
    // infinite.
    if ((!a_inf && decimal64_coefficient(a) == 0) || (!b_inf && decimal64_coefficient(b) == 0)) return kDecimal64NaN;
    return signed_infinity(sign);
  }
  const Parts pa = unpack(a);
  const Parts pb = unpack(b);
  if (pa.coefficient == 0 || pb.coefficient == 0) return signed_zero(sign);
  // Each exponent carries the bias, so one bias is taken off the sum. The product has at most 32
  // digits and fits u128 exactly.
  return pack(sign, int64_t{pa.exponent} + pb.exponent - kDecimal64Bias,
              static_cast<u128>(pa.coefficient) * pb.coefficient);
}

Decimal64 decimal_div(Decimal64 a, Decimal64 b) {
  const bool a_inf = decimal64_is_infinite(a);
  const bool b_inf = decimal64_is_infinite(b);
  if (decimal64_is_nan(a) || decimal64_is_nan(b) || (a_inf && b_inf)) return kDecimal64NaN;
  const uint32_t sign = decimal64_sign(a) ^ decimal64_sign(b);
  if (a_inf) return signed_infinity(sign);
  if (b_inf) return signed_zero(sign);
  const Parts pa = unpack(a);
  const Parts pb = unpack(b);
  // Zero over zero is NaN; any other finite value over zero is an infinity with the combined sign.
  if (pb.coefficient == 0) return pa.coefficient == 0 ? kDecimal64NaN : signed_infinity(sign);
  if (pa.coefficient == 0) return signed_zero(sign);
  // Scales the dividend to 16 digits more than the divisor, so the quotient has 16 or 17 digits.
  // For 2/3, k = 16, q = 6666666666666666 and r = 2.
  int32_t k = static_cast<int32_t>(decimal_digit_count(pb.coefficient)) -
              static_cast<int32_t>(decimal_digit_count(pa.coefficient)) + 16;
  u128 n = static_cast<u128>(pa.coefficient) * kPow10[static_cast<uint32_t>(k)];
  u128 q = n / pb.coefficient;
  uint64_t r = static_cast<uint64_t>(n % pb.coefficient);
  if (q < kTenPow15) {
    ++k;
    n *= 10;
    q = n / pb.coefficient;
    r = static_cast<uint64_t>(n % pb.coefficient);
  }
  int64_t dropped = 0;
  uint64_t qs;
  if (q >= kTenPow16) {
    const uint64_t last = static_cast<uint64_t>(q % 10);
    qs = static_cast<uint64_t>(q / 10);
    dropped = 1;
    // Seventeen digits: the last one decides the rounding, and a nonzero r means a 5 is above the
    // tie. For 2/1, q = 2 x 10^16 becomes 2 x 10^15 with dropped = 1.
    if (last > 5 || (last == 5 && ((qs & 1) != 0 || r != 0))) ++qs;
  } else {
    qs = static_cast<uint64_t>(q);
    // Sixteen digits: comparing twice the remainder with the divisor tells which side of half it
    // is on. For 2/3, 4 > 3 rounds up to 6666666666666667.
    const u128 twice = static_cast<u128>(r) * 2;
    if (twice > pb.coefficient || (twice == pb.coefficient && (qs & 1) != 0)) ++qs;
  }
  if (qs >= kTenPow16) {
    qs = kTenPow15;
    ++dropped;
  }
  return pack(sign, int64_t{pa.exponent} - pb.exponent - k + dropped + kDecimal64Bias, qs);
}

// Remainder of the division truncated toward zero, so it takes the sign of a: -7 by 3 gives -1. It
// is computed exactly on integers. For 7.5 by 2, 75 % 20 = 15 at exponent -1 is 1.5.
Decimal64 decimal_remainder(Decimal64 a, Decimal64 b) {
  if (decimal64_is_special(a) || decimal64_is_nan(b)) return kDecimal64NaN;
  if (decimal64_is_infinite(b)) return a;
  const Parts pa = unpack(a);
  const Parts pb = unpack(b);
  if (pb.coefficient == 0) return kDecimal64NaN;
  if (pa.coefficient == 0) return signed_zero(pa.sign);
  const int32_t ea = pa.exponent;
  const int32_t eb = pb.exponent;
  // b is then at least 10^17 units of a's exponent, more than any 16-digit coefficient. This also
  // bounds the table index and keeps the products below 10^32.
  if (eb - ea > 16) return a;
  if (eb > ea && static_cast<u128>(pb.coefficient) * kPow10[static_cast<uint32_t>(eb - ea)] > pa.coefficient) return a;
  if (eb == ea && pa.coefficient < pb.coefficient) return a;
  const int32_t m = ea < eb ? ea : eb;
  u128 r;
  if (eb > ea) {
    r = pa.coefficient % (static_cast<u128>(pb.coefficient) * kPow10[static_cast<uint32_t>(eb - ea)]);
  } else {
    // a's coefficient scaled up, reduced modulo b's at every step of up to 19 digits.
    r = pa.coefficient % pb.coefficient;
    int32_t left = ea - eb;
    while (left > 0) {
      const uint32_t step = left > 19 ? 19 : static_cast<uint32_t>(left);
      // r stays below 10^16, so r times 10^19 fits u128. For 10^20 by 7, r goes from 1 to 3 after
      // 19 digits and to 2 after the last.
      r = (r * kPow10[step]) % pb.coefficient;
      left -= static_cast<int32_t>(step);
    }
  }
  if (r == 0) return signed_zero(pa.sign);
  return pack(pa.sign, m, r);
}

// Accepts an optional sign, digits with an optional point, and an optional exponent, over the
// whole length; ".5" and "5." pass, "." does not. Blanks and words such as "nan" are refused. out
// must not be null, and it holds NaN whenever the result is false.
bool parse_decimal_text(const char* text, size_t length, Decimal64* out) {
  *out = kDecimal64NaN;
  if (text == nullptr || length == 0) return false;
  size_t i = 0;
  uint32_t sign = 0;
  if (text[0] == '-' || text[0] == '+') {
    sign = text[0] == '-' ? 1 : 0;
    ++i;
    if (i == length) return false;
  }
  uint64_t coefficient = 0;
  uint32_t held = 0;  // significant digits in the coefficient
  int64_t exponent = 0;
  int round_digit = -1;
  bool sticky = false;
  bool any_digit = false;
  // Only the first dropped digit and whether a nonzero one follows matter for half-even rounding,
  // so text of any length needs no more storage.
  auto drop = [&](int digit) {
    if (round_digit < 0) round_digit = digit;
    else if (digit != 0) sticky = true;
  };
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    const int digit = text[i] - '0';
    any_digit = true;
    if (held == 0 && digit == 0) {
      // a leading zero
    } else if (held < 16) {
      coefficient = coefficient * 10 + static_cast<uint64_t>(digit);
      ++held;
    } else {
      // A whole digit that is not kept still multiplies the value by ten. A dropped fraction digit
      // below changes no exponent.
      ++exponent;
      drop(digit);
    }
    ++i;
  }
  if (i < length && text[i] == '.') {
    ++i;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      const int digit = text[i] - '0';
      any_digit = true;
      if (held == 0 && digit == 0) {
        // A zero after the point but before the first significant digit only moves the exponent:
        // "0.05" ends as 5 with exponent -2.
        --exponent;
      } else if (held < 16) {
        coefficient = coefficient * 10 + static_cast<uint64_t>(digit);
        ++held;
        --exponent;
      } else {
        drop(digit);
      }
      ++i;
    }
  }
  if (!any_digit) return false;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) {
      negative = text[i] == '-';
      ++i;
    }
    int64_t value = 0;
    bool exponent_digit = false;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      // Stops growing at six digits, so a long exponent cannot overflow; the remaining digits are
      // still consumed and checked.
      if (value < 100000) value = value * 10 + (text[i] - '0');
      exponent_digit = true;
      ++i;
    }
    if (!exponent_digit) return false;
    exponent += negative ? -value : value;
  }
  if (i != length) return false;
  if (round_digit > 5 || (round_digit == 5 && (sticky || (coefficient & 1) != 0))) {
    ++coefficient;
    if (coefficient >= kTenPow16) {
      coefficient /= 10;
      ++exponent;
    }
  }
  // Tested before the exponent, so "0e999999" is zero and not infinity; "-0" keeps its sign.
  if (coefficient == 0) {
    *out = signed_zero(sign);
    return true;
  }
  if (exponent >= 1101) {
    *out = signed_infinity(sign);
    return true;
  }
  if (exponent < -1100) {
    *out = signed_zero(sign);
    return true;
  }
  *out = pack(sign, exponent + kDecimal64Bias, coefficient);
  return true;
}

// Splits a positive finite value into a uint64_t whole and the rest: 12.75 gives 12 and 0.75.
// Negatives, zeros and specials go entirely into rest.
WholePart decimal_whole_part(Decimal64 a) {
  WholePart out;
  if (decimal64_sign(a) != 0 || decimal64_is_special(a) || decimal64_coefficient(a) == 0) {
    out.rest = decimal_add(a, kDecimal64NegativeZero);
    return out;
  }
  uint64_t m = decimal64_coefficient(a);
  int32_t e = decimal64_biased_exponent(a) - kDecimal64Bias;
  // Without trailing zeros, e >= 0 holds exactly when the value is whole: 1500 x 10^-2 becomes 15
  // x 10^0. The loop ends because m is not zero.
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  if (e >= 0) {
    // Even m = 1 would be 10^20 here, above the uint64_t maximum, so whole saturates.
    if (e > 19) {
      out.whole = std::numeric_limits<uint64_t>::max();
    } else {
      const u128 w = static_cast<u128>(m) * kPow10[static_cast<uint32_t>(e)];
      out.whole = w > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                           : static_cast<uint64_t>(w);
    }
  } else if (e >= -19) {
    out.whole = static_cast<uint64_t>(m / kPow10[static_cast<uint32_t>(-e)]);
  }
  if (out.whole == 0) {
    out.rest = decimal_add(a, kDecimal64NegativeZero);
  } else {
    // For a saturated whole, pack rounds the subtracted maximum to 16 digits, and the excess stays
    // in rest.
    out.rest = decimal_add(a, decimal_negate(pack(0, kDecimal64Bias, out.whole)));
  }
  return out;
}

int64_t scale_int_by_fraction(Decimal64 fraction, int64_t n) {
  if (n == 0) return 0;
  const bool negative = n < 0;
  // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude does not fit int64_t.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (magnitude < kTenPow15) {
    const Decimal64 product = decimal_mul(fraction, pack(0, kDecimal64Bias, magnitude));
    const WholePart split = decimal_whole_part(product & ~(1ull << 63));
    uint64_t r = split.whole;
    // Halves move away from zero: 0.5 of 5 is 3, and of -5 is -3. The UINT64_MAX test keeps a
    // saturated whole from wrapping to 0.
    if (decimal64_compare(split.rest, decimal64_from_parts(0, 5, -1)) >= 0 && r < UINT64_MAX) ++r;
    if (r > static_cast<uint64_t>(INT64_MAX)) return negative ? INT64_MIN : INT64_MAX;
    return negative ? -static_cast<int64_t>(r) : static_cast<int64_t>(r);
  }
  const double x = static_cast<double>(n) * decimal64_to_double(&fraction);
  if (std::isnan(x)) return 0;
  // The literal rounds to 2^63 as a double, hence >= and not >. Both bounds must come before the
  // cast, which is undefined for values outside int64_t.
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

// Exact up to 16 digits, rounded half to even beyond: 18446744073709551615 becomes
// 1844674407370955 x 10^4.
Decimal64 decimal_from_u64(uint64_t n) { return pack(0, kDecimal64Bias, n); }

}  // namespace zeq
