// The double-to-decimal conversion by its definition, through the C++
// library alone: the fewest digits after the point (0 to 15, tried in
// turn) whose correctly rounded text reads back as the double, else 16
// significant digits; the coefficient padded to 16 digits. Every faster
// version must agree with it word for word.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/decimal64.h"

namespace zeq::oracle {
namespace {

struct Rounded {
  uint64_t digits = 0;  // p + 1 significant digits
  int32_t x10 = 0;      // exponent of the leading one
};

// a (positive, finite) correctly rounded to p + 1 significant digits.
Rounded round_to(double a, uint32_t p) {
  char text[48];
  const std::to_chars_result printed = std::to_chars(text, text + sizeof text, a, std::chars_format::scientific,
                                                     static_cast<int>(p));
  Rounded r;
  const char* c = text;
  for (; c < printed.ptr && *c != 'e'; ++c) {
    if (*c >= '0' && *c <= '9') r.digits = r.digits * 10 + static_cast<uint64_t>(*c - '0');
  }
  std::from_chars(c + 1 + (c[1] == '+' ? 1 : 0), printed.ptr, r.x10);
  return r;
}

bool reads_back(const Rounded& r, uint32_t p, double a) {
  char text[48];
  const int n = std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(r.digits),
                              r.x10 - static_cast<int32_t>(p));
  double back = 0;
  // Past the double range the text does not read back, whatever strtod says.
  if (std::from_chars(text, text + n, back).ec != std::errc{}) return false;
  return back == a;
}

Decimal64 from_double(double x) {
  if (std::isnan(x)) return kDecimal64NaN;
  const bool negative = std::signbit(x);
  if (std::isinf(x)) return negative ? kDecimal64NegativeInfinity : kDecimal64Infinity;
  if (x == 0.0) return kDecimal64Zero;
  const double a = std::fabs(x);
  // Tried in turn, taking nothing for granted about which precisions read
  // back; when none does, the last one tried (16 digits) stands.
  Rounded found;
  for (uint32_t p = 0; p <= 15; ++p) {
    found = round_to(a, p);
    if (reads_back(found, p, a)) break;
  }
  uint64_t m = found.digits;
  while (m < 1000000000000000ull) m *= 10;
  const int64_t biased = int64_t{found.x10} + kDecimal64Bias - 15;
  const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
  if (biased < 0) return negative ? kDecimal64NegativeZero : kDecimal64Zero;
  if (biased > kDecimal64MaxBiasedExponent) return negative ? kDecimal64NegativeInfinity : kDecimal64Infinity;
  const uint64_t e = static_cast<uint64_t>(biased);
  constexpr uint64_t kSmallLimit = uint64_t{1} << 53;
  if (m < kSmallLimit) return sign | (e << 53) | m;
  return sign | 0x6000000000000000ull | (e << 50) | (m - kSmallLimit);
}

}  // namespace
}  // namespace zeq::oracle
