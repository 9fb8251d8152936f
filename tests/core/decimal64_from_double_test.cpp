// decimal64_from_double word for word against the conversion it replaced
// (decimal64_double_oracle.h): every fast path must keep every answer.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/decimal64.h"
#include "decimal64_double_oracle.h"

namespace zeq {
namespace {

struct Mismatches {
  uint64_t checked = 0;
  int failures = 0;

  void check(double x) {
    ++checked;
    const Decimal64 got = decimal64_from_double(x);
    const Decimal64 want = oracle::from_double(x);
    if (got != want && failures++ < 20) {
      ADD_FAILURE() << std::hexfloat << x << " (0x" << std::hex << std::bit_cast<uint64_t>(x) << "): got 0x" << got
                    << " expected 0x" << want;
    }
  }
  // x, its negation and its neighbours on both sides.
  void around(double x) {
    for (double y : {x, std::nextafter(x, -INFINITY), std::nextafter(x, INFINITY)}) {
      check(y);
      check(-y);
    }
  }
};

TEST(Decimal64FromDouble, SpecialValuesAndEdgesOfTheRange) {
  Mismatches m;
  const double kMin = std::numeric_limits<double>::min();
  const double kMax = std::numeric_limits<double>::max();
  const double kTiny = std::numeric_limits<double>::denorm_min();
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kSignalling = std::numeric_limits<double>::signaling_NaN();
  const double kPayloadNaN = std::bit_cast<double>(0x7FF0000000000001ull);
  const double kAllOnes = std::bit_cast<double>(0xFFFFFFFFFFFFFFFFull);
  const double edges[] = {0.0,         -0.0,     kInf,  -kInf,     kNaN,      -kNaN,        kSignalling,
                          kPayloadNaN, kAllOnes, kTiny, 2 * kTiny, 3 * kTiny, kMin - kTiny, kMin,
                          kMax,        1.0,      0.5,   0.1,       1.0 / 3.0, 2.0 / 3.0};
  for (double x : edges) m.around(x);
  // Every subnormal exponent, and the top and bottom of the subnormal range.
  for (int i = 0; i < 52; ++i) m.around(std::ldexp(1.0, -1074 + i));
  for (uint64_t b = 1; b < 2000; ++b) {
    m.check(std::bit_cast<double>(b));
    m.check(std::bit_cast<double>(0x000FFFFFFFFFFFFFull - b));
  }
  EXPECT_EQ(m.failures, 0);
}

TEST(Decimal64FromDouble, IntegersPowersAndTheirNeighbours) {
  Mismatches m;
  // Integers around 2^53, where doubles stop holding every integer, and 10^16.
  for (double base : {9007199254740992.0, 1e16, 4503599627370496.0, 18014398509481984.0}) {
    for (int i = -3000; i <= 3000; ++i) m.check(base + i);
  }
  // Every power of two and of ten a double reaches, one ulp either side.
  for (int e = -1074; e <= 1023; ++e) m.around(std::ldexp(1.0, e));
  for (int e = -323; e <= 308; ++e) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "1e%d", e);
    double p = 0;
    std::from_chars(text, text + n, p);
    m.around(p);
    m.around(p * 5);
    m.around(p * 9.999999999999999);
  }
  // The edges of the exact product's range: 1e-7 and 2^52 and around them.
  for (double x : {1e-7, 9.999999999999999e-8, 1.0000000000000001e-7, 4503599627370495.5, 4503599627370496.5,
                   1e15 - 0.5, 1e15 + 0.125, 999999999999999.9, 9999999999999998.0}) {
    m.around(x);
  }
  EXPECT_EQ(m.failures, 0);
}

// Doubles exactly halfway between two 16-digit decimals: k / 2^n is
// k x 5^n / 10^n, so an odd k with k x 5^n of seventeen digits ends in a 5.
TEST(Decimal64FromDouble, HalfwayCasesOfTheSixteenDigitRounding) {
  std::mt19937_64 rng(77);
  Mismatches m;
  uint64_t ties_at_seventeen = 0;
  const int kCases = 400000;
  for (int i = 0; i < kCases; ++i) {
    const int n = 1 + static_cast<int>(rng() % 23);
    uint64_t five = 1;
    for (int j = 0; j < n; ++j) five *= 5;
    const uint64_t lo = (10000000000000000ull + five - 1) / five;
    const uint64_t hi = std::min<uint64_t>(100000000000000000ull / five, uint64_t{1} << 53);
    const uint64_t k = (lo + rng() % (hi - lo)) | 1;
    const double x = std::ldexp(static_cast<double>(k), -n);
    // Seventeen digits hold x exactly and end in a 5: a tie at sixteen.
    char text[40];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, 16);
    const char* e = static_cast<const char*>(std::memchr(text, 'e', static_cast<size_t>(r.ptr - text)));
    double back = 0;
    std::from_chars(text, r.ptr, back);
    ASSERT_TRUE(e != nullptr && e[-1] == '5' && back == x) << text;
    // Where no sixteen digits read back the tie goes to the fast path.
    const std::to_chars_result shortest = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific);
    if (std::memchr(text, 'e', static_cast<size_t>(shortest.ptr - text)) == text + 18) ++ties_at_seventeen;
    m.check(x);
    m.check(-x);
  }
  EXPECT_GT(ties_at_seventeen, kCases / 4u);
  EXPECT_EQ(m.failures, 0);
}

TEST(Decimal64FromDouble, RandomBitPatterns) {
  std::mt19937_64 rng(20261229);
  Mismatches m;
  for (int i = 0; i < 6000000; ++i) m.check(std::bit_cast<double>(rng()));
  // The same density over the magnitudes of everyday numbers, 1e-9 to 1e18.
  for (int i = 0; i < 6000000; ++i) {
    const uint64_t exponent = 993 + rng() % 90;
    m.check(std::bit_cast<double>((exponent << 52) | (rng() >> 12)));
  }
  EXPECT_EQ(m.failures, 0);
}

TEST(Decimal64FromDouble, QuotientsAndShortDecimals) {
  std::mt19937_64 rng(7);
  Mismatches m;
  for (int64_t k = -200000; k <= 200000; ++k) {
    m.check(static_cast<double>(k) / 7.0);
    m.check(static_cast<double>(k) / 3.0);
    m.check(static_cast<double>(k) / 100.0);
  }
  for (int i = 0; i < 3000000; ++i) {
    const double num = static_cast<double>(rng() % 10000000000ull) / std::pow(10.0, static_cast<double>(rng() % 8));
    const double den = static_cast<double>(1 + rng() % 997);
    m.check(num / den);
    m.check(num * (1.0 + std::ldexp(static_cast<double>(rng() % 64), -52)));
  }
  EXPECT_EQ(m.failures, 0);
}

}  // namespace
}  // namespace zeq
