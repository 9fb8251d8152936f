// The double-to-decimal conversion as it stood before its fast path: the
// reference every faster version must agree with word for word.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "core/decimal64.h"

namespace zeq::oracle {
namespace {

using zeq::Decimal64;
using zeq::kDecimal64Bias;
using zeq::kDecimal64MaxBiasedExponent;
__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kSmallLimit = 1ull << 53;
constexpr uint64_t kTenPow15 = 1000000000000000ull;
constexpr int64_t kExponentLimit = kDecimal64MaxBiasedExponent + 1;

struct Pow10Table {
  uint64_t v[20];
  constexpr uint64_t operator[](uint32_t i) const { return v[i]; }
};
constexpr Pow10Table make_pow10() {
  Pow10Table t{};
  t.v[0] = 1;
  for (uint32_t i = 1; i < 20; ++i) t.v[i] = t.v[i - 1] * 10;
  return t;
}
constexpr Pow10Table kPow10 = make_pow10();  // 10^0 to 10^19
static_assert(kPow10[19] == 10000000000000000000ull);

// Every power up to 10^22 is exact in a double.
constexpr double kPow10Double[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr Decimal64 signed_zero(uint32_t sign) { return sign ? kDecimal64NegativeZero : kDecimal64Zero; }
constexpr Decimal64 signed_infinity(uint32_t sign) { return sign ? kDecimal64NegativeInfinity : kDecimal64Infinity; }

// Preconditions: biased exponent 0..767, coefficient at most 16 digits.
constexpr Decimal64 encode(uint32_t sign, int64_t biased, uint64_t m) {
  const uint64_t s = static_cast<uint64_t>(sign) << 63;
  const uint64_t e = static_cast<uint64_t>(biased);
  if (m < kSmallLimit) return s | (e << 53) | m;
  return s | 0x6000000000000000ull | (e << 50) | (m - kSmallLimit);
}
static_assert(encode(0, 398, 9999999999999999ull) == 0x663B86F26FC0FFFFull);
static_assert(encode(0, 398, 0) == kDecimal64Zero);

// 1 (also for 0) to 20.
uint32_t full_digit_count(uint64_t n) {
  // bits x 1233/4096 (just above log10 2) is the digit count or one less.
  const uint32_t bits = 64 - static_cast<uint32_t>(std::countl_zero(n | 1));
  const uint32_t t = (bits * 1233) >> 12;
  return n == 0 ? 1 : t + (n >= kPow10[t] ? 1 : 0);
}

// Writes the digits of n, most significant first; returns how many (1..20).
uint32_t write_digits(uint64_t n, char out[20]) {
  char tmp[20];
  uint32_t count = 0;
  do {
    tmp[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (uint32_t i = 0; i < count; ++i) out[i] = tmp[count - 1 - i];
  return count;
}

// The double nearest to m x 10^e (m > 0).
double scaled_to_double(uint64_t m, int32_t e) {
  // Trailing zeros moved into the exponent may bring the value into the exact
  // range: 16-digit coefficients from padded doubles mostly end in zeros.
  while ((m >= kSmallLimit || e < -22) && m % 10 == 0) {
    m /= 10;
    ++e;
  }
  if (m < kSmallLimit && e >= -22 && e <= 22) {
    // Both operands are exact, so one rounding gives the nearest double.
    const double r = static_cast<double>(m);
    return e >= 0 ? r * kPow10Double[e] : r / kPow10Double[-e];
  }
  // "<digits>e<exponent>" has no decimal point, so no locale can misread it.
  char text[40];
  uint32_t n = write_digits(m, text);
  text[n++] = 'e';
  text[n++] = e < 0 ? '-' : '+';
  n += write_digits(static_cast<uint64_t>(e < 0 ? -static_cast<int64_t>(e) : e), text + n);
  // Correctly rounded like strtod; past the double range it leaves the value
  // alone, where strtod gives infinity or zero.
  double r = 0;
  if (std::from_chars(text, text + n, r).ec == std::errc::result_out_of_range) {
    return e > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return r;
}

// A positive double rounded half to even to p + 1 significant digits, as
// "%.*e" with precision p prints it: the digits (10^p <= digits < 10^(p+1))
// and the decimal exponent of the leading one.
struct RoundedDigits {
  uint32_t p = 0;
  uint64_t digits = 0;
  int32_t x10 = 0;
};

struct Pow10Wide {
  u128 v[39];
};
constexpr Pow10Wide make_pow10_wide() {
  Pow10Wide t{};
  t.v[0] = 1;
  for (uint32_t i = 1; i < 39; ++i) t.v[i] = t.v[i - 1] * 10u;
  return t;
}
constexpr Pow10Wide kPow10Wide = make_pow10_wide();  // 10^0 to 10^38

uint32_t bit_length(u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - static_cast<uint32_t>(std::countl_zero(hi));
  const uint64_t lo = static_cast<uint64_t>(v);
  return lo == 0 ? 0 : 64 - static_cast<uint32_t>(std::countl_zero(lo));
}

// Exact integer rounding while a x 10^s fits a 128-bit fraction (about 1e-22
// to 1e38 at 16 digits, wider at fewer); false outside, for the C library.
bool round_exactly(double a, uint32_t p, RoundedDigits* out) {
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  const int32_t biased = static_cast<int32_t>((bits >> 52) & 0x7FF);
  uint64_t m = bits & ((1ull << 52) - 1);
  int32_t k = -1074;
  if (biased != 0) {
    m |= 1ull << 52;
    k = biased - 1075;
  }
  const int32_t tz = std::countr_zero(m);
  m >>= tz;
  k += tz;  // a = m x 2^k with m odd
  // floor(log2 a) x log10 2 is the leading decimal position or one below it.
  const int32_t log2a = k + static_cast<int32_t>(bit_length(m)) - 1;
  int32_t g = (log2a * 78913) >> 18;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int32_t s = static_cast<int32_t>(p) - g;  // a x 10^s has p + 1 whole digits
    if (s > 38 || s < -38) return false;
    u128 num = m;
    u128 den = 1;
    if (s >= 0) {
      const u128 scale = kPow10Wide.v[s];
      if (bit_length(num) + bit_length(scale) > 127) return false;
      num *= scale;
    } else {
      den = kPow10Wide.v[-s];
    }
    if (k >= 0) {
      if (bit_length(num) + static_cast<uint32_t>(k) > 127) return false;
      num <<= k;
    } else {
      if (bit_length(den) + static_cast<uint32_t>(-k) > 127) return false;
      den <<= -k;
    }
    u128 q;
    u128 r;
    if (s >= 0 && k < 0) {  // the denominator is a power of two
      q = num >> -k;
      r = num & (den - 1);
    } else {
      q = num / den;
      r = num % den;
    }
    if (q >= kPow10[p + 1]) {
      ++g;
      continue;
    }
    if (q < kPow10[p]) {
      --g;
      continue;
    }
    uint64_t digits = static_cast<uint64_t>(q);
    const u128 twice = r << 1;  // r < den < 2^127
    if (twice > den || (twice == den && (digits & 1) != 0)) ++digits;
    if (digits == kPow10[p + 1]) {
      digits = kPow10[p];
      ++g;
    }
    *out = RoundedDigits{p, digits, g};
    return true;
  }
  return false;
}

// The same through the library's printing ("%.*e" in the C locale).
RoundedDigits round_by_printing(double a, uint32_t p) {
  char text[48];
  const std::to_chars_result printed = std::to_chars(text, text + sizeof text - 1, a, std::chars_format::scientific,
                                                     static_cast<int>(p));
  *printed.ptr = '\0';
  // Digits before the 'e' (whatever the locale's point), then the exponent.
  RoundedDigits r{p, 0, 0};
  const char* c = text;
  for (; *c != '\0' && *c != 'e' && *c != 'E'; ++c) {
    if (*c >= '0' && *c <= '9') r.digits = r.digits * 10 + static_cast<uint64_t>(*c - '0');
  }
  bool negative = false;
  if (*c != '\0') ++c;
  if (*c == '-' || *c == '+') negative = *c++ == '-';
  int32_t exponent = 0;
  for (; *c >= '0' && *c <= '9'; ++c) exponent = exponent * 10 + (*c - '0');
  r.x10 = negative ? -exponent : exponent;
  return r;
}

RoundedDigits round_digits(double a, uint32_t p) {
  RoundedDigits r;
  if (round_exactly(a, p, &r)) return r;
  return round_by_printing(a, p);
}

// Whether the correctly rounded double of the digits is a.
bool reads_back(const RoundedDigits& r, double a) {
  return scaled_to_double(r.digits, r.x10 - static_cast<int32_t>(r.p)) == a;
}

// Amounts and measures mostly hold one to four decimal places. Below
// 2^49 / 10^q a double's spacing is under an eighth of 10^-q, so at most one
// decimal of q places reads back as it: when one does, the smallest q that
// works gives the shortest text, the same the bisection below would find.
bool few_places(double a, uint64_t* m, int64_t* x10) {
  constexpr double kScale[] = {10.0, 100.0, 1000.0, 10000.0};
  constexpr double kLimit[] = {562949953421312.0 / 10.0, 562949953421312.0 / 100.0, 562949953421312.0 / 1000.0,
                               562949953421312.0 / 10000.0};
  for (int32_t q = 0; q < 4; ++q) {
    if (a >= kLimit[q]) return false;
    const double r = std::round(a * kScale[q]);
    if (r < 1.0) continue;
    // Both operands are exact, so the quotient is the correctly rounded double.
    if (r / kScale[q] != a) continue;
    const uint64_t digits = static_cast<uint64_t>(r);
    *m = digits;
    *x10 = static_cast<int64_t>(full_digit_count(digits)) - 2 - q;
    return true;
  }
  return false;
}

// The shortest text that reads back (the library's round-trip printing)
// gives the bisection's answer in one step. Off an exact power of two the
// interval that reads back is symmetric about a, so the correctly rounded
// text of any length at or past the shortest reads back too: the bisection
// settles on the shortest length, whose correctly rounded text is the
// shortest text itself (both pick the nearer of two, ties to even). At 17
// digits nothing shorter reads back and the bisection ends on 16.
bool shortest_digits(double a, uint64_t* m, int64_t* x10) {
  if ((std::bit_cast<uint64_t>(a) & ((uint64_t{1} << 52) - 1)) == 0) return false;
  char text[40];
  const std::to_chars_result printed = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific);
  if (printed.ec != std::errc{}) return false;
  uint64_t digits = 0;
  uint32_t count = 0;
  const char* c = text;
  for (; c < printed.ptr && *c != 'e'; ++c) {
    if (*c >= '0' && *c <= '9') {
      digits = digits * 10 + static_cast<uint64_t>(*c - '0');
      ++count;
    }
  }
  if (c == printed.ptr || count == 0 || count > 17) return false;
  ++c;
  bool negative = false;
  if (*c == '-' || *c == '+') negative = *c++ == '-';
  int64_t exponent = 0;
  for (; c < printed.ptr && *c >= '0' && *c <= '9'; ++c) exponent = exponent * 10 + (*c - '0');
  if (negative) exponent = -exponent;
  if (count == 17) {
    // Seventeen digits are the correctly rounded ones, within half a unit of
    // the last of a: unless that digit is a 5, a lies on the same side of the
    // sixteen-digit midpoint as they do.
    const uint64_t last = digits % 10;
    if (last == 5) {
      const RoundedDigits r = round_digits(a, 15);
      *m = r.digits;
      *x10 = r.x10;
      return true;
    }
    digits = digits / 10 + (last > 5 ? 1 : 0);
    if (digits == kPow10[16]) {
      digits = kPow10[15];
      ++exponent;
    }
  }
  *m = digits;
  *x10 = exponent;
  return true;
}

Decimal64 from_double(double x) {
  if (std::isnan(x)) return kDecimal64NaN;
  const uint32_t sign = std::signbit(x) ? 1 : 0;
  if (std::isinf(x)) return signed_infinity(sign);
  if (x == 0.0) return kDecimal64Zero;
  const double a = std::fabs(x);

  uint64_t m;
  int64_t x10;
  if (a < 9007199254740992.0 && a == std::floor(a)) {
    // Every integer below 2^53 is a double, so its shortest text is its digits.
    m = static_cast<uint64_t>(a);
    x10 = full_digit_count(m) - 1;
  } else if (few_places(a, &m, &x10) || shortest_digits(a, &m, &x10)) {
  } else {
    // Bisection for the fewest digits after the point whose correctly rounded
    // text reads back exactly; 16 digits when none does.
    uint32_t lo = 0;
    uint32_t hi = 15;
    RoundedDigits found;
    bool have = false;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      const RoundedDigits r = round_digits(a, mid);
      if (reads_back(r, a)) {
        hi = mid;
        found = r;
        have = true;
      } else {
        lo = mid + 1;
      }
    }
    // The bisection ends on its last success, when it had one.
    if (!have) found = round_digits(a, lo);
    m = found.digits;
    x10 = found.x10;
  }
  while (m < kTenPow15) m *= 10;
  const int64_t biased = x10 + kDecimal64Bias - 15;
  if (biased < 0) return signed_zero(sign);
  if (biased >= kExponentLimit) return signed_infinity(sign);
  return encode(sign, biased, m);
}

}  // namespace
}  // namespace zeq::oracle
