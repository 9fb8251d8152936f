/*
 * Checks reading and printing of doubles against the C library, then checks that the numeric
 * locale has no effect on them. The first two tests take strtod and snprintf as the reference,
 * over chosen edge cases and seeded random values, and so need LC_NUMERIC to be the C locale while
 * they run. The last test compares with literal text instead, since the library's own results
 * would follow the comma locale. CommaLocale changes state shared by the whole process and puts it
 * back when its scope ends.
 */
#include "core/double_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace zeq {
namespace {

// Switches LC_NUMERIC to a decimal-comma locale for the scope; false when the
// machine has none.
struct CommaLocale {
  std::string saved;
  bool switched = false;
  CommaLocale() {
    const char* now = std::setlocale(LC_NUMERIC, nullptr);
    // Copied before the loop, because a later setlocale call may overwrite the string that this
    // pointer refers to.
    saved = now != nullptr ? now : "C";
    // A name that is not installed makes setlocale return null and leaves the locale as it was, so
    // trying several in turn is harmless.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_NUMERIC, name) != nullptr) {
        switched = true;
        return;
      }
    }
  }
  // Runs on every way out of the scope, including the early return of a skip or a failed ASSERT.
  ~CommaLocale() { std::setlocale(LC_NUMERIC, saved.c_str()); }
};

// Hexadecimal floating-point text is exact, so doubles that differ in the last bit print
// differently, and -0 differs from 0, which == would not show.
std::string bits(double d) {
  char t[32];
  std::snprintf(t, sizeof t, "%a", d);
  return t;
}

// Reads agree with strtod in the C locale: value bits and bytes taken.
TEST(DoubleText, ReadsAsStrtodInTheCLocale) {
  // Covers overflow, underflow, partial numbers and hex forms. In the long texts the exponent
  // decides the outcome: 400 ones with e-100 is about 1.1e299, and the final entry is 5e-313, a
  // subnormal, though its digits alone would underflow to zero.
  std::vector<std::string> texts = {"0",
                                    "1.5",
                                    "-2.25",
                                    "+3",
                                    "  7",
                                    "\t-8e3",
                                    "1e400",
                                    "-1e400",
                                    "1e-400",
                                    "-1e-400",
                                    "1.5e-400",
                                    "4.9e-324",
                                    "2e-324",
                                    "1e308",
                                    "1.7976931348623159e308",
                                    "0.000001",
                                    "12abc",
                                    "1.2.3",
                                    "inf",
                                    "-nan",
                                    "",
                                    "-",
                                    "+",
                                    "+-1",
                                    "--1",
                                    ".5",
                                    "5.",
                                    "e5",
                                    "1e",
                                    "1e+",
                                    "0x10",
                                    "0x1A",
                                    "-0x1p3",
                                    "0x.8",
                                    "0x",
                                    "0xg",
                                    "0X1P-2",
                                    "0x1p99999",
                                    "-0x1p-99999",
                                    std::string(400, '9'),
                                    "0." + std::string(400, '0') + "1",
                                    std::string(400, '1') + "e-100",
                                    "0.00" + std::string(330, '0') + "5e+20"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    char t[64];
    // Up to 17 digits with exponents from -380 to 379 cross both ends of the double range. The
    // draws are arguments of one call, whose evaluation order C++ leaves open, so another compiler
    // may build other texts from the same seed.
    std::snprintf(t, sizeof t, "%s%llue%d", rng() % 3 == 0 ? "-" : "",
                  static_cast<unsigned long long>(rng() % 100000000000000000ull), static_cast<int>(rng() % 760) - 380);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    char* end = nullptr;
    const double expected = std::strtod(t.c_str(), &end);
    // strtod leaves end at the start when it finds no number, so 0 means nothing was read; "1e"
    // counts 1 and "12abc" counts 2.
    const uint64_t expected_read = static_cast<uint64_t>(end - t.c_str());
    double got = -12345;
    const uint64_t read = double_from_text(t.data(), t.data() + t.size(), &got);
    EXPECT_EQ(read, expected_read) << t;
    // For a NaN only the byte count is compared, and when nothing was read the stored value is not
    // looked at.
    if (expected_read != 0 && !std::isnan(expected)) {
      EXPECT_EQ(bits(got), bits(expected)) << t;
    }
  }
}

TEST(DoubleText, PrintsAsPrintfInTheCLocale) {
  std::mt19937_64 rng(9);
  char ours[512];
  char theirs[512];
  for (int i = 0; i < 20000; ++i) {
    double d = 0;
    const uint64_t word = rng();
    // Random bits taken as a double reach infinities, subnormals and the whole exponent range,
    // which drawing from a numeric interval would hardly do.
    std::memcpy(&d, &word, sizeof d);
    if (std::isnan(d)) continue;
    const int p = static_cast<int>(rng() % 18);
    std::snprintf(theirs, sizeof theirs, "%.*g", p, d);
    ASSERT_GT(double_text_g(d, p, ours, sizeof ours), 0u);
    EXPECT_STREQ(ours, theirs) << p;
    // Dividing an integer by a power of two is exact here, so true ties occur, such as 2.5 printed
    // with no decimals.
    const double small = std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(rng() % 40));
    std::snprintf(theirs, sizeof theirs, "%.*f", p, small);
    ASSERT_GT(double_text_f(small, p, ours, sizeof ours), 0u);
    EXPECT_STREQ(ours, theirs) << p;
  }
  // "1.5" needs four bytes with its terminator. A capacity of 3 therefore returns 0, while 4
  // returns the length 3, terminator not counted.
  EXPECT_EQ(double_text_g(1.5, 6, ours, 3), 0u) << "too small a buffer";
  EXPECT_EQ(double_text_g(1.5, 6, ours, 4), 3u);
  EXPECT_STREQ(ours, "1.5");
  std::snprintf(theirs, sizeof theirs, "%.2f", 1e300);
  EXPECT_EQ(double_text_f(1e300, 2, ours, sizeof ours), std::strlen(theirs));
  EXPECT_STREQ(ours, theirs);
  // 301 digits, a point and 300 decimals make 602 characters, more than the 512 available; with 2
  // decimals the text is 304 long and fits.
  EXPECT_EQ(double_text_f(1e300, 300, ours, sizeof ours), 0u) << "past the buffer";
}

TEST(DoubleText, ACommaLocaleChangesNothing) {
  // Must stay alive for the whole test, as its destructor ends the comma locale.
  CommaLocale comma;
  if (!comma.switched)
    GTEST_SKIP()
        << "no locale with a decimal comma installed (Debian package locales, then localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  char text[64];
  ASSERT_EQ(double_text_g(1.5, 6, text, sizeof text), 3u);
  EXPECT_STREQ(text, "1.5");
  ASSERT_EQ(double_text_f(-0.25, 3, text, sizeof text), 6u);
  EXPECT_STREQ(text, "-0.250");
  double v = 0;
  const char with_point[] = "1.25";
  const char with_comma[] = "1,25";
  EXPECT_EQ(double_from_text(with_point, with_point + 4, &v), 4u);
  EXPECT_EQ(v, 1.25);
  // Only "1" is taken, where strtod under this locale would read all four characters as 1.25.
  EXPECT_EQ(double_from_text(with_comma, with_comma + 4, &v), 1u) << "a comma ends the number";
}

}  // namespace
}  // namespace zeq
