#include "core/decimal_arith.h"

#include <cmath>
#include <limits>

namespace zeq {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kTenPow15 = 1000000000000000ull;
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
constexpr Pow10Wide kPow10 = make_pow10();  // 10^0 to 10^38

constexpr Decimal64 signed_zero(uint32_t sign) { return sign ? kDecimal64NegativeZero : kDecimal64Zero; }
constexpr Decimal64 signed_infinity(uint32_t sign) {
  return sign ? kDecimal64NegativeInfinity : kDecimal64Infinity;
}

struct Parts {
  uint32_t sign;
  int32_t exponent;  // biased
  uint64_t coefficient;
};

Parts unpack(Decimal64 d) {
  return Parts{decimal64_sign(d), decimal64_biased_exponent(d), decimal64_coefficient(d)};
}

Decimal64 pack(uint32_t sign, int64_t biased, u128 m) {
  if (m == 0) return signed_zero(sign);
  // Exponents far outside the format round to zero or overflow alike.
  if (biased > 4000) biased = 4000;
  if (biased < -4000) biased = -4000;
  uint64_t words[2] = {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
  return decimal64_from_int128(sign, static_cast<int32_t>(biased), words);
}

}  // namespace

Decimal64 decimal_negate(Decimal64 a) {
  if (decimal64_is_nan(a)) return kDecimal64NaN;
  return a ^ (1ull << 63);
}

Decimal64 decimal_add(Decimal64 a, Decimal64 b) {
  if (decimal64_is_nan(a) || decimal64_is_nan(b)) return kDecimal64NaN;
  const bool a_inf = decimal64_is_infinite(a);
  const bool b_inf = decimal64_is_infinite(b);
  if (a_inf && b_inf) {
    return decimal64_sign(a) == decimal64_sign(b) ? signed_infinity(decimal64_sign(a)) : kDecimal64NaN;
  }
  if (a_inf) return signed_infinity(decimal64_sign(a));
  if (b_inf) return signed_infinity(decimal64_sign(b));
  const Parts pa = unpack(a);
  const Parts pb = unpack(b);
  if (pa.coefficient == 0 && pb.coefficient == 0) return (pa.sign && pb.sign) ? kDecimal64NegativeZero : kDecimal64Zero;
  if (pa.coefficient == 0) return pack(pb.sign, pb.exponent, pb.coefficient);
  if (pb.coefficient == 0) return pack(pa.sign, pa.exponent, pa.coefficient);
  const Parts& h = pa.exponent >= pb.exponent ? pa : pb;
  const Parts& l = pa.exponent >= pb.exponent ? pb : pa;
  const uint32_t hd = decimal_digit_count(h.coefficient);
  const uint32_t ld = decimal_digit_count(l.coefficient);
  const int64_t d = (int64_t{h.exponent} + hd) - (int64_t{l.exponent} + ld);
  if (d <= 18) {
    // At most 34 digits once aligned.
    const u128 hm = static_cast<u128>(h.coefficient) * kPow10[static_cast<uint32_t>(h.exponent - l.exponent)];
    const u128 lm = l.coefficient;
    if (h.sign == l.sign) return pack(h.sign, l.exponent, hm + lm);
    if (hm == lm) return kDecimal64Zero;
    return hm > lm ? pack(h.sign, l.exponent, hm - lm) : pack(l.sign, l.exponent, lm - hm);
  }
  // L lies wholly below the rounding digits: it only makes the result sticky.
  u128 m = static_cast<u128>(h.coefficient) * kPow10[18 - hd];
  if (h.sign == l.sign) ++m;
  else --m;
  return pack(h.sign, int64_t{h.exponent} + hd - 18, m);
}

Decimal64 decimal_sub(Decimal64 a, Decimal64 b) { return decimal_add(a, decimal_negate(b)); }

Decimal64 decimal_mul(Decimal64 a, Decimal64 b) {
  if (decimal64_is_nan(a) || decimal64_is_nan(b)) return kDecimal64NaN;
  const uint32_t sign = decimal64_sign(a) ^ decimal64_sign(b);
  const bool a_inf = decimal64_is_infinite(a);
  const bool b_inf = decimal64_is_infinite(b);
  if (a_inf || b_inf) {
    if ((!a_inf && decimal64_coefficient(a) == 0) || (!b_inf && decimal64_coefficient(b) == 0)) return kDecimal64NaN;
    return signed_infinity(sign);
  }
  const Parts pa = unpack(a);
  const Parts pb = unpack(b);
  if (pa.coefficient == 0 || pb.coefficient == 0) return signed_zero(sign);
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
  if (pb.coefficient == 0) return pa.coefficient == 0 ? kDecimal64NaN : signed_infinity(sign);
  if (pa.coefficient == 0) return signed_zero(sign);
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
    if (last > 5 || (last == 5 && ((qs & 1) != 0 || r != 0))) ++qs;
  } else {
    qs = static_cast<uint64_t>(q);
    const u128 twice = static_cast<u128>(r) * 2;
    if (twice > pb.coefficient || (twice == pb.coefficient && (qs & 1) != 0)) ++qs;
  }
  if (qs >= kTenPow16) {
    qs = kTenPow15;
    ++dropped;
  }
  return pack(sign, int64_t{pa.exponent} - pb.exponent - k + dropped + kDecimal64Bias, qs);
}

Decimal64 decimal_remainder(Decimal64 a, Decimal64 b) {
  if (decimal64_is_special(a) || decimal64_is_nan(b)) return kDecimal64NaN;
  if (decimal64_is_infinite(b)) return a;
  const Parts pa = unpack(a);
  const Parts pb = unpack(b);
  if (pb.coefficient == 0) return kDecimal64NaN;
  if (pa.coefficient == 0) return signed_zero(pa.sign);
  const int32_t ea = pa.exponent;
  const int32_t eb = pb.exponent;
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
      r = (r * kPow10[step]) % pb.coefficient;
      left -= static_cast<int32_t>(step);
    }
  }
  if (r == 0) return signed_zero(pa.sign);
  return pack(pa.sign, m, r);
}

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

WholePart decimal_whole_part(Decimal64 a) {
  WholePart out;
  if (decimal64_sign(a) != 0 || decimal64_is_special(a) || decimal64_coefficient(a) == 0) {
    out.rest = decimal_add(a, kDecimal64NegativeZero);
    return out;
  }
  uint64_t m = decimal64_coefficient(a);
  int32_t e = decimal64_biased_exponent(a) - kDecimal64Bias;
  while (m % 10 == 0) {
    m /= 10;
    ++e;
  }
  if (e >= 0) {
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
    out.rest = decimal_add(a, decimal_negate(pack(0, kDecimal64Bias, out.whole)));
  }
  return out;
}

int64_t scale_int_by_fraction(Decimal64 fraction, int64_t n) {
  if (n == 0) return 0;
  const bool negative = n < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (magnitude < kTenPow15) {
    const Decimal64 product = decimal_mul(fraction, pack(0, kDecimal64Bias, magnitude));
    const WholePart split = decimal_whole_part(product & ~(1ull << 63));
    uint64_t r = split.whole;
    if (decimal64_compare(split.rest, decimal64_from_parts(0, 5, -1)) >= 0 && r < UINT64_MAX) ++r;
    if (r > static_cast<uint64_t>(INT64_MAX)) return negative ? INT64_MIN : INT64_MAX;
    return negative ? -static_cast<int64_t>(r) : static_cast<int64_t>(r);
  }
  const double x = static_cast<double>(n) * decimal64_to_double(&fraction);
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return INT64_MAX;
  if (x <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

Decimal64 decimal_from_u64(uint64_t n) { return pack(0, kDecimal64Bias, n); }

}  // namespace zeq
