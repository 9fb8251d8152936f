#include "core/decimal64.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zeq {
namespace {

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

uint32_t digit_count128(u128 n) {
  if ((n >> 64) == 0) return full_digit_count(static_cast<uint64_t>(n));
  // Above 2^64: at least 20 digits, at most 39.
  uint32_t d = 20;
  u128 p = static_cast<u128>(kPow10[19]) * 10u;
  while (d < 39 && n >= p) {
    p *= 10u;
    ++d;
  }
  return d;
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

// Bounded text output: keeps one byte for the NUL, drops what does not fit.
struct TextSink {
  char* buf;
  uint32_t limit;  // capacity - 1
  uint32_t len = 0;

  void put(char c) {
    if (len < limit) buf[len++] = c;
  }
  void put(const char* text, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) put(text[i]);
  }
  void repeat(char c, uint64_t n) {
    while (n-- > 0 && len < limit) buf[len++] = c;
  }
  uint32_t finish() {
    buf[len] = '\0';
    return len;
  }
};

// Writes `n` digits as a number with `fraction` digits after the point
// (fraction >= 1), "0." and leading zeros when there are too few digits.
void put_scaled(TextSink& sink, const char* digits, uint32_t n, uint64_t fraction) {
  if (n > fraction) {
    const uint32_t whole = n - static_cast<uint32_t>(fraction);
    sink.put(digits, whole);
    sink.put('.');
    sink.put(digits + whole, n - whole);
  } else {
    sink.put("0.", 2);
    sink.repeat('0', fraction - n);
    sink.put(digits, n);
  }
}

// "nan", "inf" or "-inf" for a special word.
void put_special(TextSink& sink, Decimal64 d) {
  if (decimal64_is_nan(d)) {
    sink.put("nan", 3);
  } else {
    if (decimal64_sign(d)) sink.put('-');
    sink.put("inf", 3);
  }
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

}  // namespace

Decimal64 decimal64_from_int128(uint32_t sign, int32_t biased_exponent, uint64_t coefficient[2]) {
  sign &= 1;
  const uint64_t lo = coefficient[0];
  const uint64_t hi = coefficient[1];
  int64_t e = biased_exponent;
  if (hi == 0 && lo <= kDecimal64MaxCoefficient && e >= 0 && e < kExponentLimit) {
    return lo == 0 ? signed_zero(sign) : encode(sign, e, lo);
  }
  u128 m = (static_cast<u128>(hi) << 64) | lo;
  if (m == 0) return signed_zero(sign);

  // Digits to drop: enough to fit 16 digits and to lift the exponent to 0.
  // Both are dropped in one step so that the value is rounded only once.
  const uint32_t digits = digit_count128(m);
  int64_t drop = digits > 16 ? digits - 16 : 0;
  if (e + drop < 0) drop = -e;
  uint64_t q;
  if (drop > 0) {
    if (drop > digits) return signed_zero(sign);  // below a tenth of the smallest step
    bool sticky = false;
    int64_t left = drop;
    while (left > 1) {
      const uint32_t k = static_cast<uint32_t>(left - 1 < 19 ? left - 1 : 19);
      if ((m >> 64) == 0) {
        const uint64_t small = static_cast<uint64_t>(m);
        sticky |= small % kPow10[k] != 0;
        m = small / kPow10[k];
      } else {
        sticky |= m % kPow10[k] != 0;
        m /= kPow10[k];
      }
      left -= k;
    }
    const uint64_t rest = static_cast<uint64_t>(m);  // at most 17 digits now
    const uint64_t r = rest % 10;
    q = rest / 10;
    if (r > 5 || (r == 5 && (sticky || (q & 1) != 0))) ++q;
    e += drop;
    if (q == 0) return signed_zero(sign);
    if (q > kDecimal64MaxCoefficient) {  // 9999999999999999 carried to 10^16
      q = kTenPow15;
      ++e;
    }
  } else {
    q = static_cast<uint64_t>(m);
  }

  if (e >= kExponentLimit) {
    // Too large an exponent: pad the coefficient with zeros while it has room.
    if (q >= kTenPow15) return signed_infinity(sign);
    while (e >= kExponentLimit && q < kTenPow15) {
      q *= 10;
      --e;
    }
    if (e >= kExponentLimit) return signed_infinity(sign);
  }
  return encode(sign, e, q);
}

Decimal64 decimal64_from_parts_wide(uint32_t sign, uint64_t coefficient, int32_t exponent) {
  sign &= 1;
  if (coefficient == 0) return signed_zero(sign);
  // The common case, encoded as it stands without the wide road's call.
  const int64_t biased = int64_t{exponent} + kDecimal64Bias;
  if (coefficient <= kDecimal64MaxCoefficient && biased >= 0 && biased < kExponentLimit) {
    return encode(sign, biased, coefficient);
  }
  if (exponent > 1100) return signed_infinity(sign);
  if (exponent < -1100) return signed_zero(sign);
  uint64_t wide[2] = {coefficient, 0};
  return decimal64_from_int128(sign, exponent + kDecimal64Bias, wide);
}

int32_t decimal64_compare_parts(uint64_t m1, int32_t e1, uint64_t m2, int32_t e2) {
  if (m1 == 0 || m2 == 0) return static_cast<int32_t>(m1 != 0) - static_cast<int32_t>(m2 != 0);
  const int64_t top1 = static_cast<int64_t>(e1) + full_digit_count(m1);
  const int64_t top2 = static_cast<int64_t>(e2) + full_digit_count(m2);
  if (top1 != top2) return top1 > top2 ? 1 : -1;
  // Same leading position: the exponents differ by less than 20 digits.
  u128 a = m1;
  u128 b = m2;
  if (e1 > e2) a *= kPow10[e1 - e2];
  else if (e2 > e1) b *= kPow10[e2 - e1];
  return a == b ? 0 : (a > b ? 1 : -1);
}

int32_t decimal64_compare(Decimal64 a, Decimal64 b) {
  const bool a_nan = decimal64_is_nan(a);
  const bool b_nan = decimal64_is_nan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a == b) return 0;
  const uint32_t sa = decimal64_sign(a);
  const uint32_t sb = decimal64_sign(b);
  const bool a_inf = decimal64_is_infinite(a);
  const bool b_inf = decimal64_is_infinite(b);
  // Infinities of one sign are equal whatever their ignored low bits, so
  // that the order stays total for words read from a damaged page.
  if (a_inf && b_inf && sa == sb) return 0;
  if (a_inf) return sa ? -1 : 1;
  if (b_inf) return sb ? 1 : -1;
  const uint64_t ma = decimal64_coefficient(a);
  const uint64_t mb = decimal64_coefficient(b);
  if (ma == 0 && mb == 0) return 0;
  if (ma == 0) return sb ? 1 : -1;
  if (mb == 0 || sa != sb) return sa ? -1 : 1;
  const int32_t k = decimal64_compare_parts(ma, decimal64_biased_exponent(a), mb, decimal64_biased_exponent(b));
  return sa ? -k : k;
}

uint32_t decimal_digit_count(uint64_t n) { return n > kDecimal64MaxCoefficient ? 17 : full_digit_count(n); }

void u128_divmod(uint64_t quotient[2], const uint64_t dividend[2], uint64_t divisor, uint64_t* remainder) {
  if (divisor == 0) {
    quotient[0] = quotient[1] = 0;
    if (remainder) *remainder = 0;
    return;
  }
  const u128 n = (static_cast<u128>(dividend[1]) << 64) | dividend[0];
  const u128 q = n / divisor;
  if (remainder) *remainder = static_cast<uint64_t>(n - q * divisor);
  quotient[0] = static_cast<uint64_t>(q);
  quotient[1] = static_cast<uint64_t>(q >> 64);
}

bool decimal64_to_int64(Decimal64 d, int64_t* out) {
  *out = 0;
  if (decimal64_is_special(d)) return false;
  uint64_t m = decimal64_coefficient(d);
  if (m == 0) return true;
  int32_t e = decimal64_biased_exponent(d) - kDecimal64Bias;
  while (e < 0 && m % 10 == 0) {
    m /= 10;
    ++e;
  }
  if (e < 0) return false;
  for (; e > 0; --e) {
    if (m > std::numeric_limits<uint64_t>::max() / 10) return false;
    m *= 10;
  }
  if (decimal64_sign(d)) {
    if (m > (1ull << 63)) return false;
    *out = static_cast<int64_t>(0 - m);  // two's complement; 2^63 gives INT64_MIN
  } else {
    if (m > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(m);
  }
  return true;
}

double decimal64_to_double(const Decimal64* d) {
  const Decimal64 v = *d;
  if (decimal64_is_nan(v)) return std::bit_cast<double>(0x7FF8000000000000ull);
  if (decimal64_is_infinite(v)) {
    return decimal64_sign(v) ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  const uint64_t m = decimal64_coefficient(v);
  if (m == 0) return 0.0;
  const double r = scaled_to_double(m, decimal64_biased_exponent(v) - kDecimal64Bias);
  return decimal64_sign(v) ? -r : r;
}

namespace {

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

// For a double of 1e-7 to 2^52 (every magnitude of everyday amounts and
// quotients) the answer of the general road, found exactly without printing.
// With 10^15 <= a x 10^s < 10^16, a x 10^s is a binary fraction of at most
// 127 bits, and so are the ends of the interval that reads back as a: off an
// exact power of two it is a +- half an ulp (ends in it for an even
// significand), under 2.3 units wide. Its shortest text is then its one
// 16-digit coefficient ending in a zero; without one, every text that reads
// back has 16 digits or more and the answer is a rounded to 16. False
// outside that range.
bool scaled_shortest(double a, uint64_t* m, int64_t* x10) {
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  const int32_t biased = static_cast<int32_t>(bits >> 52);  // a is positive
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (fraction == 0 || biased == 0 || biased >= 1075) return false;
  const uint64_t significand = fraction | (uint64_t{1} << 52);
  const int32_t k = 1075 - biased;  // a = significand / 2^k
  if (k > 126) return false;
  int32_t g = ((biased - 1023) * 78913) >> 18;  // the leading decimal position or one below
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int32_t s = 15 - g;
    if (s < 0 || s > 22) return false;
    // From the 64-bit table: a 128-bit one is read through the stack.
    const u128 scale = s <= 19 ? u128{kPow10[s]} : u128{kPow10[19]} * kPow10[s - 19];
    const u128 product = static_cast<u128>(significand) * scale;  // below 2^53 x 10^22 < 2^127
    const u128 q = product >> k;
    if (q >= kPow10[16]) {
      ++g;
      continue;
    }
    if (q < kPow10[15]) return false;
    const u128 one = u128{1} << k;
    const u128 r = product & (one - 1);
    const u128 half = one >> 1;
    uint64_t digits = static_cast<uint64_t>(q);
    if (r > half || (r == half && (digits & 1) != 0)) ++digits;
    // Rounded digits ending in a zero are the shortest whether or not they
    // read back: no other coefficient ending in one lies within reach.
    if (digits % 10 != 0) {
      // The ends in units of 2^-(k+1) of a digit: twice the scaled a, less
      // and plus 10^s.
      const bool ends_in = (significand & 1) == 0;
      const u128 mask = (one << 1) - 1;
      const u128 lower = (product << 1) - scale;
      const u128 upper = (product << 1) + scale;
      uint64_t first = static_cast<uint64_t>(lower >> (k + 1));
      if ((lower & mask) != 0 || !ends_in) ++first;
      uint64_t last = static_cast<uint64_t>(upper >> (k + 1));
      if ((upper & mask) == 0 && !ends_in) --last;
      const uint64_t round = last - last % 10;
      if (round >= first) digits = round;
    }
    if (digits == kPow10[16]) {
      digits = kPow10[15];
      ++g;
    }
    *m = digits;
    *x10 = g;
    return true;
  }
  return false;
}

}  // namespace

Decimal64 decimal64_from_double(double x) {
  if (std::isnan(x)) return kDecimal64NaN;
  const uint32_t sign = std::signbit(x) ? 1 : 0;
  if (std::isinf(x)) return signed_infinity(sign);
  if (x == 0.0) return kDecimal64Zero;
  const double a = std::fabs(x);

  uint64_t m;
  int64_t x10;
  const uint64_t bits = std::bit_cast<uint64_t>(a);
  const uint32_t binary_shift = 1075u - static_cast<uint32_t>(bits >> 52);  // a = significand / 2^shift
  const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  if (binary_shift <= 52 && (significand & ((uint64_t{1} << binary_shift) - 1)) == 0) {
    // Every integer below 2^53 is a double, so its shortest text is its digits.
    m = significand >> binary_shift;
    x10 = full_digit_count(m) - 1;
  } else if (scaled_shortest(a, &m, &x10) || few_places(a, &m, &x10) || shortest_digits(a, &m, &x10)) {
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

uint32_t decimal64_format(const Decimal64* d, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  TextSink sink{buffer, capacity - 1};
  const Decimal64 v = *d;
  if (decimal64_is_special(v)) {
    put_special(sink, v);
    return sink.finish();
  }
  uint64_t m = decimal64_coefficient(v);
  if (m == 0) {
    sink.put('0');
    return sink.finish();
  }
  int32_t e = decimal64_biased_exponent(v) - kDecimal64Bias;
  while (e < 0 && m % 10 == 0) {
    m /= 10;
    ++e;
  }
  if (decimal64_sign(v)) sink.put('-');
  char digits[20];
  const uint32_t n = write_digits(m, digits);
  if (e >= 0) {
    sink.put(digits, n);
    sink.repeat('0', static_cast<uint64_t>(e));
  } else {
    put_scaled(sink, digits, n, static_cast<uint64_t>(-e));
  }
  return sink.finish();
}

uint32_t decimal64_format_fixed(const Decimal64* d, int32_t decimals, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  TextSink sink{buffer, capacity - 1};
  const Decimal64 v = *d;
  if (decimal64_is_special(v)) {
    put_special(sink, v);
    return sink.finish();
  }
  const int32_t places = decimals < 0 ? 0 : (decimals > 16 ? 16 : decimals);
  uint64_t q = decimal64_coefficient(v);
  int32_t e = decimal64_biased_exponent(v) - kDecimal64Bias;
  if (e < -places && q != 0) {
    // Drop k digits, half to even on the exact remainder.
    const uint32_t k = static_cast<uint32_t>(-places - e);
    const uint32_t n = full_digit_count(q);  // at most 16
    if (k > n) {
      q = 0;  // below a tenth of the last place
    } else {
      const uint64_t p = kPow10[k];
      const uint64_t rem = q % p;
      const uint64_t half = p / 2;
      q /= p;
      if (rem > half || (rem == half && (q & 1) != 0)) ++q;
    }
  }
  if (e < -places) e = -places;
  if (q != 0 && decimal64_sign(v)) sink.put('-');
  char digits[20];
  const uint32_t n = write_digits(q, digits);
  if (e >= 0) {
    sink.put(digits, n);
    if (q != 0) sink.repeat('0', static_cast<uint64_t>(e));
    if (places > 0) {
      sink.put('.');
      sink.repeat('0', static_cast<uint64_t>(places));
    }
  } else {
    const uint32_t fraction = static_cast<uint32_t>(-e);
    put_scaled(sink, digits, n, fraction);
    sink.repeat('0', static_cast<uint64_t>(places) - fraction);
  }
  return sink.finish();
}

}  // namespace zeq
