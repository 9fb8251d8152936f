// Decimal64 arithmetic against the table that Python's decimal module wrote
// (tools/gen_decimal_arith_cases.py), and the edge cases named by value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/decimal_arith.h"

namespace zeq {
namespace {

// Reads the notation the tables use: one of three special words, or an optional minus, digits, an
// 'e' and an exponent, so "150e-2" gives coefficient 150 and exponent -2. The 'e' is required:
// without it find returns npos, e + 1 wraps to 0, and "15" would be read as 15e15.
Decimal64 dec(const std::string& s) {
  if (s == "nan") return kDecimal64NaN;
  if (s == "inf") return kDecimal64Infinity;
  if (s == "-inf") return kDecimal64NegativeInfinity;
  size_t i = 0;
  uint32_t sign = 0;
  if (s[0] == '-') {
    sign = 1;
    i = 1;
  }
  const size_t e = s.find('e');
  // The second argument of substr is a length, hence e - i: "-25e-1" has i = 1 and e = 3, which
  // takes the two digits "25".
  const uint64_t coef = std::stoull(s.substr(i, e - i));
  const int32_t exp = std::stoi(s.substr(e + 1));
  // A zero keeps its sign but loses its exponent, the same folding that exact_form applies on
  // output.
  if (coef == 0) return sign ? kDecimal64NegativeZero : kDecimal64Zero;
  return decimal64_from_parts(sign, coef, exp);
}

// Prints the coefficient as stored, without stripping trailing zeros, so 20e-1 and 2e0 give
// different text although they are equal in value.
std::string show(Decimal64 d) {
  if (decimal64_is_nan(d)) return "nan";
  if (decimal64_is_infinite(d)) return decimal64_sign(d) ? "-inf" : "inf";
  return std::string(decimal64_sign(d) ? "-" : "") + std::to_string(decimal64_coefficient(d)) + "e" +
         std::to_string(decimal64_biased_exponent(d) - kDecimal64Bias);
}

// The same sign, coefficient and exponent (specials by their canonical words).
std::string exact_form(Decimal64 d) {
  // The finite check keeps a special value from printing as a zero, whatever coefficient its word
  // yields.
  if (decimal64_coefficient(d) == 0 && decimal64_is_finite(d)) return decimal64_sign(d) ? "-0e0" : "0e0";
  return show(d);
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  return f;
}

// Skips the first character and decodes pairs of hex digits, so "x2e35" becomes ".5". The leading
// character lets an empty text still fill a field, which split would otherwise lose.
std::string unhex(const std::string& x) {
  std::string out;
  for (size_t i = 1; i + 1 < x.size(); i += 2) out.push_back(static_cast<char>(std::stoi(x.substr(i, 2), nullptr, 16)));
  return out;
}

// Each table line names an operation, its operands and the expected result. Both sides are reduced
// to text, so one comparison at the end of the loop serves all operations.
TEST(DecimalArithOracle, EveryCaseOfThePythonTable) {
  std::ifstream in(ZEQ_TEST_DATA_DIR "/decimal_arith_cases.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line);
    ASSERT_GE(f.size(), 3u) << line;
    std::string got, want;
    if (f[0] == "add" || f[0] == "mul" || f[0] == "rem") {
      const Decimal64 a = dec(f[1]), b = dec(f[2]);
      const Decimal64 r = f[0] == "add"   ? decimal_add(a, b)
                          : f[0] == "mul" ? decimal_mul(a, b)
                                          : decimal_remainder(a, b);
      got = exact_form(r);
      want = f[3];
    } else if (f[0] == "div") {
      const Decimal64 r = decimal_div(dec(f[1]), dec(f[2]));
      const Decimal64 w = dec(f[3]);
      got = show(r);
      want = f[3];
      // A quotient may carry another exponent than the table's, such as 50e-2 for 5e-1, so equal
      // value is enough here. The sign is compared separately so that a zero of the wrong sign
      // cannot pass. Where the comparison does not report equality, as may happen for NaN, the
      // text from show still decides.
      if (decimal64_compare(r, w) == 0 && decimal64_sign(r) == decimal64_sign(w)) got = want;
    } else if (f[0] == "parse") {
      const std::string text = unhex(f[1]);
      Decimal64 r = 0;
      const bool ok = parse_decimal_text(text.data(), text.size(), &r);
      // A rejected text must also store the canonical NaN. Since r starts as 0, a parser that
      // leaves it untouched gives "false-but-not-nan" and fails the case.
      got = ok ? exact_form(r) : (r == kDecimal64NaN ? "false" : "false-but-not-nan");
      want = f[2];
    } else if (f[0] == "whole") {
      const WholePart w = decimal_whole_part(dec(f[1]));
      got = std::to_string(w.whole) + " " + exact_form(w.rest);
      want = f[2] + " " + f[3];
    } else if (f[0] == "scale") {
      got = std::to_string(scale_int_by_fraction(dec(f[1]), std::stoll(f[2])));
      want = f[3];
    } else {
      FAIL() << "unknown line: " << line;
    }
    ++cases;
    // The counter rises only on a mismatch, because && stops early. Every failure is counted, but
    // only the first 200 are printed.
    if (got != want && ++failures <= 200) ADD_FAILURE() << line << "\n  got " << got;
  }
  EXPECT_EQ(failures, 0);
  // Keeps an empty or truncated table from passing with no failures.
  EXPECT_GT(cases, 5000);
}

struct Edge {
  const char* a;
  char op;
  const char* b;
  const char* want;  // exact form
};

TEST(DecimalArith, EdgesByValue) {
  // Coefficients hold 16 digits and ties go to even: 1e0 + 5e-16 stays at 1000000000000000e-15,
  // while 1000000000000001e-15 + 5e-16 rises to ...002e-15. A remainder takes the sign of the
  // dividend, and its exponent shows in the expected text: 7 % 2.5 is 20e-1, not 2e0.
  const Edge edges[] = {
      {"1e0", '+', "-1e0", "0e0"},
      {"-0e0", '+', "-0e0", "-0e0"},
      {"-0e0", '+', "0e0", "0e0"},
      {"0e0", '+', "150e-2", "150e-2"},
      {"1e16", '+', "1e0", "1000000000000000e1"},
      {"9999999999999999e0", '+', "1e0", "1000000000000000e1"},
      {"1e0", '+', "5e-16", "1000000000000000e-15"},
      {"1000000000000001e-15", '+', "5e-16", "1000000000000002e-15"},
      {"1e0", '+', "1e-40", "1000000000000000e-15"},
      {"1e0", '-', "1e-40", "1000000000000000e-15"},
      {"9999999999999999e0", '*', "9999999999999999e0", "9999999999999998e16"},
      {"-5e0", '*', "0e0", "-0e0"},
      {"inf", '*', "0e0", "nan"},
      {"inf", '*', "-2e0", "-inf"},
      {"1e0", '/', "3e0", "3333333333333333e-16"},
      {"2e0", '/', "3e0", "6666666666666667e-16"},
      {"1e0", '/', "0e0", "inf"},
      {"-1e0", '/', "0e0", "-inf"},
      {"0e0", '/', "0e0", "nan"},
      {"1e0", '/', "inf", "0e0"},
      {"-1e0", '/', "inf", "-0e0"},
      {"7e0", '%', "25e-1", "20e-1"},
      {"15e-1", '%', "10e0", "15e-1"},
      {"1e0", '%', "25e-1", "10e-1"},
      {"-7e0", '%', "2e0", "-1e0"},
      {"5e0", '%', "0e0", "nan"},
      {"5e0", '%', "inf", "5e0"},
      {"nan", '-', "nan", "nan"},
  };
  for (const Edge& e : edges) {
    const Decimal64 a = dec(e.a), b = dec(e.b);
    Decimal64 r = 0;
    switch (e.op) {
      case '+': r = decimal_add(a, b); break;
      case '-': r = decimal_sub(a, b); break;
      case '*': r = decimal_mul(a, b); break;
      case '/': r = decimal_div(a, b); break;
      default: r = decimal_remainder(a, b); break;
    }
    EXPECT_EQ(exact_form(r), e.want) << e.a << " " << e.op << " " << e.b;
    if (decimal64_is_nan(r)) {
      // exact_form prints any NaN as "nan", so the word itself is compared to require the
      // canonical one.
      EXPECT_EQ(r, kDecimal64NaN);
    }
  }
  EXPECT_EQ(decimal_negate(kDecimal64NaN), kDecimal64NaN);
}

// Digits past the sixteenth round: 12345678901234567 becomes 1234567890123457e1. An exponent out
// of range still parses, to infinity or zero, whereas malformed text, a leading space and the word
// "inf" are rejected.
TEST(DecimalArith, ParseEdges) {
  struct P {
    const char* text;
    const char* want;
  } cases[] = {
      {"12345678901234567", "1234567890123457e1"},
      {"0.1234567890123456789", "1234567890123457e-16"},
      {"2.5", "25e-1"},
      {"-0", "-0e0"},
      {"1e1101", "inf"},
      {"1e-1200", "0e0"},
      {"5.", "5e0"},
      {".5", "5e-1"},
      {"1e", "false"},
      {"+", "false"},
      {".", "false"},
      {"1.2.3", "false"},
      {"inf", "false"},
      {" 1", "false"},
      {"1e999999999999999999999", "inf"},
  };
  for (const P& p : cases) {
    Decimal64 r = 0;
    const bool ok = parse_decimal_text(p.text, std::strlen(p.text), &r);
    EXPECT_EQ(ok ? exact_form(r) : std::string("false"), p.want) << p.text;
    if (!ok) {
      EXPECT_EQ(r, kDecimal64NaN);
    }
  }
}

// A positive value splits into integer and fraction, 12.75 into 12 and 75e-2. A negative one gives
// whole 0 and comes back unchanged as the rest.
TEST(DecimalArith, WholePartAndScaling) {
  WholePart w = decimal_whole_part(dec("1275e-2"));
  EXPECT_EQ(w.whole, 12u);
  EXPECT_EQ(exact_form(w.rest), "75e-2");
  w = decimal_whole_part(dec("-3e0"));
  EXPECT_EQ(w.whole, 0u);
  EXPECT_EQ(exact_form(w.rest), "-3e0");
  // 2^64 and far beyond saturate instead of wrapping.
  EXPECT_EQ(decimal_whole_part(dec("1e300")).whole, UINT64_MAX);
  // This is 18446744073709560000, just 8384 above 2^64, so it tests saturation close to the limit.
  EXPECT_EQ(decimal_whole_part(dec("1844674407370956e4")).whole, UINT64_MAX);
  // Halves round away from zero: 1.5 to 2, -1.5 to -2 and 2.5 to 3. The last case tells this rule
  // from ties to even, which would give 2.
  EXPECT_EQ(scale_int_by_fraction(dec("5e-1"), 3), 2);
  EXPECT_EQ(scale_int_by_fraction(dec("5e-1"), -3), -2);
  EXPECT_EQ(scale_int_by_fraction(dec("25e-2"), 10), 3);
  // The magnitude of INT64_MIN is 2^63, which does not fit a positive int64_t, so negating it
  // first as a signed value would overflow.
  EXPECT_EQ(scale_int_by_fraction(dec("1e0"), INT64_MIN), INT64_MIN);
  EXPECT_EQ(scale_int_by_fraction(kDecimal64NaN, INT64_MAX), 0);
}

}  // namespace
}  // namespace zeq
