/*
 * Checks the 64-bit decimal type against a text table of precomputed cases, words written out by
 * hand, and the C library's own printing and parsing. A table test names a kind of case and
 * for_each_case hands it the matching rows; parse_value reads their tokens, word_of builds
 * operands from them and expect_word takes a result apart field by field. The table is loaded once
 * and shared by the tests. Other tests build words directly, some of which the encoder does not
 * write, to pin how the readers treat them. One test switches the process-wide numeric locale and
 * has to restore it for those that run later.
 */
#include "core/decimal64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zeq.h"

namespace zeq {
namespace {

// __extension__ keeps a pedantic build from warning about the 128-bit integer, which is not
// standard C++.
__extension__ typedef unsigned __int128 u128;

// ---- The oracle table (tools/gen_decimal_cases.py) -------------------------------

struct Case {
  // Counted from 1 with blank and comment lines included, so it matches the line an editor shows.
  int line;
  std::vector<std::string> fields;  // fields[0] is the kind
};

// Loaded on the first call and kept for the life of the process. If the file cannot be opened the
// loop ends at once and the table is empty, which for_each_case then reports as a kind without
// cases.
const std::vector<Case>& table() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    std::ifstream in(ZEQ_TEST_DATA_DIR "/decimal64_cases.txt");
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
      ++line;
      if (text.empty() || text[0] == '#') continue;
      Case c{line, {}};
      std::istringstream fields(text);
      // Splits at any run of whitespace, so a field is never empty and cannot contain a space.
      for (std::string f; fields >> f;) c.fields.push_back(f);
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

// Runs `check` on every case of one kind; the table must hold some.
void for_each_case(const char* kind, size_t fields, const std::function<void(const Case&)>& check) {
  size_t seen = 0;
  // HasFailure stays true once a check has failed, so this counts the failing case and every later
  // one, passing or not, and the loop stops at 41. A failure from an earlier call in the same test
  // counts as well.
  int since_failure = 0;
  for (const Case& c : table()) {
    if (c.fields[0] != kind) continue;
    // Stops at a row of the wrong width, which lets the checks index their fields without testing
    // the size.
    ASSERT_EQ(c.fields.size(), fields) << "line " << c.line;
    ++seen;
    // Adds the table line to each failure raised inside check, whose own messages know only the
    // tokens.
    SCOPED_TRACE("decimal64_cases.txt line " + std::to_string(c.line));
    check(c);
    // Enough to see a pattern without drowning it.
    if (::testing::Test::HasFailure() && ++since_failure > 40) FAIL() << "stopping after further cases";
  }
  // Without this a misspelt kind or an unread table would pass with nothing checked.
  EXPECT_GT(seen, 0u) << "no '" << kind << "' cases in the table";
}

// For coefficients beyond the 64 bits of std::stoull. Takes decimal digits only, with no sign and
// no overflow test; up to 2^128 - 1 fits.
u128 parse_u128(const std::string& s) {
  u128 v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// A value token as the table writes it: "nan", "inf", "-inf", [-]<coefficient>e<exponent>.
struct Expected {
  // Coefficient and exponent mean something for finite alone; sign also counts for infinite.
  enum Kind { nan, infinite, finite } kind;
  uint32_t sign = 0;
  uint64_t coefficient = 0;
  int32_t exponent = 0;
};

Expected parse_value(const std::string& t) {
  if (t == "nan") return {Expected::nan};
  if (t == "inf") return {Expected::infinite, 0};
  if (t == "-inf") return {Expected::infinite, 1};
  Expected v{Expected::finite};
  size_t at = 0;
  if (t[0] == '-') {
    // Kept apart from the number, so that "-0e0" and "0e0" stay different.
    v.sign = 1;
    at = 1;
  }
  const size_t e = t.find('e');
  // The start position skips the minus sign. For "-15e-3" it is 1 and the e is at 3, so two
  // characters give 15, and the rest gives the exponent -3.
  v.coefficient = std::stoull(t.substr(at, e - at));
  v.exponent = std::stoi(t.substr(e + 1));
  return v;
}

// The word of a token; finite tokens are exact, so the encoder adds nothing.
Decimal64 word_of(const std::string& t) {
  const Expected v = parse_value(t);
  if (v.kind == Expected::nan) return kDecimal64NaN;
  if (v.kind == Expected::infinite) return v.sign ? kDecimal64NegativeInfinity : kDecimal64Infinity;
  // The operands of the text, order and conversion tests therefore depend on the encoder, which
  // FromParts and ExactWords check separately.
  return decimal64_from_parts(v.sign, v.coefficient, v.exponent);
}

// For failure messages. The raw word comes first because different words can mean the same thing,
// such as NaNs that differ in their low bits.
std::string describe(Decimal64 d) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(d));
  if (decimal64_is_nan(d)) return std::string(hex) + " (nan)";
  if (decimal64_is_infinite(d)) return std::string(hex) + (decimal64_sign(d) ? " (-inf)" : " (inf)");
  // Shown without the bias: 0x31C0000000000001 is described as 1e0.
  return std::string(hex) + " (" + (decimal64_sign(d) ? "-" : "") + std::to_string(decimal64_coefficient(d)) + "e" +
         std::to_string(decimal64_biased_exponent(d) - kDecimal64Bias) + ")";
}

// The word must hold exactly the expected sign, coefficient and exponent, in
// the form its coefficient calls for; infinities and NaN are canonical words.
void expect_word(Decimal64 got, const std::string& token) {
  const Expected v = parse_value(token);
  switch (v.kind) {
    case Expected::nan: EXPECT_EQ(got, kDecimal64NaN) << describe(got) << " expected " << token; return;
    case Expected::infinite:
      EXPECT_EQ(got, v.sign ? kDecimal64NegativeInfinity : kDecimal64Infinity)
          << describe(got) << " expected " << token;
      return;
    case Expected::finite: break;
  }
  // Returns from expect_word only, so that the fields of an infinity or NaN are not compared; the
  // caller carries on.
  ASSERT_TRUE(decimal64_is_finite(got)) << describe(got) << " expected " << token;
  EXPECT_EQ(decimal64_sign(got), v.sign) << describe(got) << " expected " << token;
  EXPECT_EQ(decimal64_coefficient(got), v.coefficient) << describe(got) << " expected " << token;
  // The encoder stores zero with exponent 0, even after an underflow, so a zero result has to be
  // expected as 0e0.
  EXPECT_EQ(decimal64_biased_exponent(got) - kDecimal64Bias, v.exponent) << describe(got) << " expected " << token;
  // From 2^53 up a coefficient no longer fits the 53 bits of the small form, and below that the
  // large form cannot express it, so each coefficient has exactly one form.
  EXPECT_EQ(decimal64_is_large_form(got), v.coefficient >= (1ull << 53)) << describe(got);
}

uint64_t parse_hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

std::string format(Decimal64 d) {
  // The extra 300 bytes are for words the encoder does not write, such as the 641-character text
  // in OutOfRangeLargeFormExponentStaysBounded.
  char buf[kDecimal64TextCapacity + 300];
  const uint32_t n = decimal64_format(&d, buf, sizeof buf);
  // The returned length leaves out the terminator.
  EXPECT_EQ(n, std::strlen(buf));
  return std::string(buf, n);
}

std::string format_fixed(Decimal64 d, int32_t places) {
  // Has to hold the 658 characters that the out-of-range exponent test asks for.
  char buf[1024];
  const uint32_t n = decimal64_format_fixed(&d, places, buf, sizeof buf);
  EXPECT_EQ(n, std::strlen(buf));
  return std::string(buf, n);
}

TEST(Decimal64Oracle, RoundsWideCoefficientsOnce) {
  for_each_case("round", 5, [](const Case& c) {
    const u128 m = parse_u128(c.fields[3]);
    // Low half first: element 0 holds bits 0 to 63, element 1 bits 64 to 127.
    uint64_t wide[2] = {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
    // This function takes the biased exponent, ahead of the coefficient, while
    // decimal64_from_parts takes the plain exponent, after it. The table rows follow the same two
    // orders.
    const Decimal64 got = decimal64_from_int128(static_cast<uint32_t>(std::stoul(c.fields[1])),
                                                static_cast<int32_t>(std::stol(c.fields[2])), wide);
    expect_word(got, c.fields[4]);
  });
}

TEST(Decimal64Oracle, FromParts) {
  for_each_case("parts", 5, [](const Case& c) {
    const Decimal64 got = decimal64_from_parts(static_cast<uint32_t>(std::stoul(c.fields[1])), std::stoull(c.fields[2]),
                                               static_cast<int32_t>(std::stol(c.fields[3])));
    expect_word(got, c.fields[4]);
  });
}

// The inline common case and the out-of-line road answer alike at every edge
// of the common case: coefficient zero, 16 and 17 digits, the form boundary,
// the exponent range's ends and signs with high bits set.
TEST(Decimal64Parts, InlineCaseMatchesWideRoad) {
  const uint64_t coefficients[] = {0,
                                   1,
                                   7,
                                   (1ull << 53) - 1,
                                   1ull << 53,
                                   (1ull << 53) + 1,
                                   kDecimal64MaxCoefficient,
                                   kDecimal64MaxCoefficient + 1,
                                   ~0ull};
  // The storable exponents run from -398 to 369, but values a little outside may still fit: 1e370
  // can be held as 10e369. At 386 even a coefficient of 1 would need 18 digits, so every non-zero
  // one overflows.
  const int32_t exponents[] = {INT32_MIN, -1101, -1100, -415, -399, -398, -397, -1,       0,
                               1,         368,   369,   370,  386,  1100, 1101, INT32_MAX};
  const uint32_t signs[] = {0, 1, 2, 3, 0xFFFFFFFFu};
  for (const uint32_t sign : signs) {
    for (const uint64_t m : coefficients) {
      for (const int32_t e : exponents) {
        EXPECT_EQ(decimal64_from_parts(sign, m, e), decimal64_from_parts_wide(sign, m, e))
            << sign << " " << m << "e" << e;
      }
    }
  }
}

// The host's builders over the same Python-made table (its sign field is a
// bit: only the lowest counts): any non-zero sign argument is negative.
TEST(Decimal64Oracle, HostBuilders) {
  for_each_case("parts", 5, [](const Case& c) {
    // The table's sign is cut to its lowest bit, then negative rows pass -7 on odd lines and 2 on
    // even ones. The lowest bit of 2 is clear, so a builder that looked only at that bit would
    // fail here.
    const int sign = (std::stoul(c.fields[1]) & 1) != 0 ? (c.line % 2 != 0 ? -7 : 2) : 0;
    expect_word(zeq_decimal_from_parts(sign, std::stoull(c.fields[2]), static_cast<int32_t>(std::stol(c.fields[3]))),
                c.fields[4]);
  });
  // Field 3 of these rows, the bits of the way back, is left to FromDoubleAndBack.
  for_each_case("fromdbl", 4, [](const Case& c) {
    expect_word(zeq_decimal_from_double(std::bit_cast<double>(parse_hex(c.fields[1]))), c.fields[2]);
  });
}

TEST(Decimal64Oracle, CanonicalText) {
  for_each_case("fmt", 3, [](const Case& c) { EXPECT_EQ(format(word_of(c.fields[1])), c.fields[2]); });
}

TEST(Decimal64Oracle, FixedText) {
  for_each_case("fixed", 4, [](const Case& c) {
    EXPECT_EQ(format_fixed(word_of(c.fields[1]), std::stoi(c.fields[2])), c.fields[3]);
  });
}

TEST(Decimal64Oracle, TotalOrder) {
  for_each_case("cmp", 4, [](const Case& c) {
    const Decimal64 a = word_of(c.fields[1]);
    const Decimal64 b = word_of(c.fields[2]);
    const int32_t expected = std::stoi(c.fields[3]);
    EXPECT_EQ(decimal64_compare(a, b), expected);
    // Asked both ways round, so an answer that is right in one direction only is caught. The
    // results must be exactly -1, 0 or 1, not just of the right sign.
    EXPECT_EQ(decimal64_compare(b, a), -expected);
  });
}

TEST(Decimal64Oracle, ToInt64) {
  for_each_case("int", 3, [](const Case& c) {
    // Starts away from 0, so the failing rows prove that 0 is written and not merely left in
    // place.
    int64_t got = 12345;
    const bool ok = decimal64_to_int64(word_of(c.fields[1]), &got);
    if (c.fields[2] == "false") {
      EXPECT_FALSE(ok) << got;
      EXPECT_EQ(got, 0);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(got, std::stoll(c.fields[2]));
    }
  });
}

TEST(Decimal64Oracle, ToDoubleIsCorrectlyRounded) {
  for_each_case("todbl", 3, [](const Case& c) {
    const Decimal64 d = word_of(c.fields[1]);
    // Compared as bits, because == cannot tell -0.0 from 0.0 and is false for two NaNs.
    EXPECT_EQ(std::bit_cast<uint64_t>(decimal64_to_double(&d)), parse_hex(c.fields[2]));
  });
}

TEST(Decimal64Oracle, FromDoubleAndBack) {
  for_each_case("fromdbl", 4, [](const Case& c) {
    const double x = std::bit_cast<double>(parse_hex(c.fields[1]));
    const Decimal64 d = decimal64_from_double(x);
    expect_word(d, c.fields[2]);
    // The way back has its own expected field because it need not return the starting double: -0.0
    // becomes plain zero, and 16 digits are too few for some doubles, which need 17.
    EXPECT_EQ(std::bit_cast<uint64_t>(decimal64_to_double(&d)), parse_hex(c.fields[3]));
  });
}

// ---- Exact words of the layout ----------------------------------------------------

TEST(Decimal64Layout, ExactWords) {
  struct Row {
    uint32_t sign;
    uint64_t coefficient;
    int32_t exponent;
    Decimal64 word;
  };
  // Small form: the biased exponent starts at bit 53, so 1e0 is 398 << 53 = 0x31C0000000000000
  // plus 1. Large form: bits 62 and 61 are set, the exponent starts at bit 50 and the coefficient
  // is stored less 2^53, so 2^53 itself leaves the low 50 bits zero.
  const Row rows[] = {
      {0, 9999999999999999ull, 0, 0x663B86F26FC0FFFFull},    // large form: exponent in bits 59-50
      {0, 0, 0, kDecimal64Zero},                             // 0x31C0000000000000
      {1, 0, 77, kDecimal64NegativeZero},                    // 0xB1C0000000000000: exponent dropped
      {0, 1, 0, 0x31C0000000000001ull},                      // small form
      {0, (1ull << 53) - 1, 0, 0x31DFFFFFFFFFFFFFull},       // largest small-form coefficient
      {1, 1ull << 53, 0, 0xE638000000000000ull},             // smallest large-form coefficient
      {0, 1, -398, 0x0000000000000001ull},                   // smallest exponent
      {0, 9999999999999999ull, 369, 0x6BFF86F26FC0FFFFull},  // largest value
      {0, 1, 369, 0x5FE0000000000001ull},                    // largest exponent, small form
      {0, 1, 400, kDecimal64Infinity},                       // 0x7000000000000000
      {1, 1, 400, kDecimal64NegativeInfinity},               // 0xF000000000000000
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decimal64_from_parts(r.sign, r.coefficient, r.exponent), r.word)
        << r.coefficient << "e" << r.exponent << " got "
        << describe(decimal64_from_parts(r.sign, r.coefficient, r.exponent));
  }
  // Pinned to literals because the rows above and expect_word use these constants; otherwise a
  // wrong constant could agree with an equally wrong encoder.
  EXPECT_EQ(kDecimal64Zero, 0x31C0000000000000ull);
  EXPECT_EQ(kDecimal64NegativeZero, 0xB1C0000000000000ull);
  EXPECT_EQ(kDecimal64Infinity, 0x7000000000000000ull);
  EXPECT_EQ(kDecimal64NegativeInfinity, 0xF000000000000000ull);
  EXPECT_EQ(kDecimal64NaN, 0x7800000000000000ull);
  EXPECT_EQ(decimal64_from_double(std::numeric_limits<double>::quiet_NaN()), kDecimal64NaN);
  // A double's negative zero loses its sign, while a zero coefficient given to
  // decimal64_from_parts with sign 1 keeps it.
  EXPECT_EQ(decimal64_from_double(-0.0), kDecimal64Zero);
}

TEST(Decimal64Layout, SpecialWordsIgnoreTheirLowBits) {
  // The top bits alone decide: 0x70 to 0x77 in the first byte is an infinity, 0x78 to 0x7F a NaN,
  // and the same with bit 63 set. That bit matters for infinities, while a NaN reads the same with
  // or without it.
  const Decimal64 words[] = {0x7000000000000001ull, 0x77FFFFFFFFFFFFFFull, 0xF0000000DEADBEEFull,
                             0x7800000000000001ull, 0xF800000000000000ull, 0xFFFFFFFFFFFFFFFFull};
  const bool nan[] = {false, false, false, true, true, true};
  for (size_t i = 0; i < std::size(words); ++i) {
    const Decimal64 d = words[i];
    EXPECT_EQ(decimal64_is_nan(d), nan[i]) << describe(d);
    EXPECT_EQ(decimal64_is_infinite(d), !nan[i]) << describe(d);
    EXPECT_FALSE(decimal64_is_finite(d));
    const std::string text = nan[i] ? "nan" : (decimal64_sign(d) ? "-inf" : "inf");
    EXPECT_EQ(format(d), text);
    EXPECT_EQ(format_fixed(d, 3), text);
    int64_t v = 1;
    EXPECT_FALSE(decimal64_to_int64(d, &v));
    const double x = decimal64_to_double(&d);
    if (nan[i]) {
      // Each NaN word gives this one quiet NaN, so neither its sign nor its low bits carry over.
      EXPECT_EQ(std::bit_cast<uint64_t>(x), 0x7FF8000000000000ull);
    } else {
      EXPECT_TRUE(std::isinf(x));
      EXPECT_EQ(std::signbit(x), decimal64_sign(d) == 1);
    }
  }
}

// A large-form coefficient above 16 digits is never written; readers take it as zero.
TEST(Decimal64Layout, OversizedLargeFormCoefficientReadsAsZero) {
  // The coefficient works out at 10133099161583615, which has 17 digits: the 50 stored bits reach
  // a little beyond the largest permitted value, 9999999999999999.
  const Decimal64 oversized = 0x6000000000000000ull | (398ull << 50) | ((1ull << 50) - 1);  // M = 2^53 + 2^50 - 1
  const Decimal64 largest = decimal64_from_parts(0, 9999999999999999ull, 0);
  EXPECT_TRUE(decimal64_is_large_form(oversized));
  EXPECT_EQ(decimal64_coefficient(oversized), 0u);
  EXPECT_TRUE(decimal64_is_zero(oversized));
  EXPECT_EQ(decimal64_compare(oversized, kDecimal64Zero), 0);
  // Both words have the same exponent, so a comparison of the raw coefficients would answer 1
  // here; read as zero, the word sorts below.
  EXPECT_EQ(decimal64_compare(oversized, largest), -1);
  EXPECT_EQ(format(oversized), "0");
  EXPECT_EQ(format_fixed(oversized, 2), "0.00");
  EXPECT_EQ(decimal64_to_double(&oversized), 0.0);
  int64_t v = 7;
  EXPECT_TRUE(decimal64_to_int64(oversized, &v));
  EXPECT_EQ(v, 0);
}

// Large-form exponents 768-1023 never come from the encoder; a damaged page may
// still hold them, and every reader must stay within its buffer.
TEST(Decimal64Layout, OutOfRangeLargeFormExponentStaysBounded) {
  // The coefficient is 2^53 + 5 = 9007199254740997 and the exponent 1023 - 398 = 625, so the whole
  // text is 16 digits and 625 zeros.
  const Decimal64 d = 0x6000000000000000ull | (1023ull << 50) | 5;
  EXPECT_EQ(decimal64_biased_exponent(d), 1023);
  char small[16];
  // Sixteen bytes take fifteen characters and the terminator, so the last of the sixteen digits is
  // cut off as well as the zeros.
  EXPECT_EQ(decimal64_format(&d, small, sizeof small), 15u);
  EXPECT_EQ(std::string(small), "900719925474099");
  EXPECT_EQ(format(d).size(), 16u + 625u);
  // The last 17 are the point and the 16 places asked for.
  EXPECT_EQ(format_fixed(d, 16).size(), 16u + 625u + 17u);
  EXPECT_TRUE(std::isinf(decimal64_to_double(&d)));
  // The ends of the range leave the double range: infinity above, zero
  // (keeping the sign) below.
  const Decimal64 huge = decimal64_from_parts(0, 9999999999999999ull, 369);
  // About -1.2 x 10^-383, far under the smallest double of about 4.9 x 10^-324. The check below
  // compares bits because -0.0 == 0.0 would hide a lost sign.
  const Decimal64 tiny = decimal64_from_parts(1, 1234567890123457ull, -398);
  EXPECT_TRUE(std::isinf(decimal64_to_double(&huge)));
  EXPECT_EQ(std::bit_cast<uint64_t>(decimal64_to_double(&tiny)), std::bit_cast<uint64_t>(-0.0));
  int64_t v = 0;
  EXPECT_FALSE(decimal64_to_int64(d, &v));
  // The order uses the exponent as stored, without limiting it to 369, so this word sorts above
  // the largest value the encoder can write.
  EXPECT_EQ(decimal64_compare(d, decimal64_from_parts(0, 9999999999999999ull, 369)), 1);
}

// ---- Rounding edges ---------------------------------------------------------------

TEST(Decimal64Rounding, EdgesOfTheRange) {
  struct Row {
    uint32_t sign;
    // Biased: 0 stands for 10^-398, 398 for 10^0 and 767 for 10^369, the top.
    int32_t biased;
    uint64_t lo, hi;
    Decimal64 word;
  };
  // 5 at 770 is three steps above the top, so it becomes 5000 at 767. 15 at -1 is 1.5 units of the
  // lowest exponent and goes to the even 2, and so does 25, which is 2.5 units. A zero coefficient
  // stays zero even at 1000 and does not overflow.
  const Row rows[] = {
      {0, 770, 5, 0, decimal64_from_parts(0, 5000, 369)},    // padded down to the top exponent
      {0, 768, 1000000000000000ull, 0, kDecimal64Infinity},  // 16 digits cannot be padded
      {0, -1, 15, 0, decimal64_from_parts(0, 2, -398)},      // 1.5 steps: even
      {0, -1, 25, 0, decimal64_from_parts(0, 2, -398)},      // 2.5 steps: even
      {1, -1, 26, 0, decimal64_from_parts(1, 3, -398)},
      {0, -2, 9, 0, kDecimal64Zero},                                                       // 0.09 steps
      {1, -1, 5, 0, kDecimal64NegativeZero},                                               // 0.5 steps: even is zero
      {0, -1, 6, 0, decimal64_from_parts(0, 1, -398)},                                     // 0.6 steps
      {1, -40, ~0ull, ~0ull, kDecimal64NegativeZero},                                      // 39 digits far below
      {0, 397, 99999999999999995ull, 0, decimal64_from_parts(0, 1000000000000000ull, 1)},  // carry
      {0, 766, 99999999999999995ull, 0, kDecimal64Infinity},                               // carry past the top
      {0, 1000, 0, 0, kDecimal64Zero},
  };
  // In the carry rows 99999999999999995 loses one digit and rounds up to 10^16, which is again one
  // digit too long and becomes 10^15 two exponents up. From 397 that is 399, or 10^1; from 766 it
  // is 768, past the top, hence infinity.
  for (const Row& r : rows) {
    uint64_t wide[2] = {r.lo, r.hi};
    EXPECT_EQ(decimal64_from_int128(r.sign, r.biased, wide), r.word) << r.lo << " at " << r.biased;
  }
  // The sign uses only its lowest bit.
  EXPECT_EQ(decimal64_from_parts(2, 7, 0), decimal64_from_parts(0, 7, 0));
  EXPECT_EQ(decimal64_from_parts(3, 7, 0), decimal64_from_parts(1, 7, 0));
}

// Cutting to 16 digits and then to the exponent floor would round twice.
TEST(Decimal64Rounding, WideCoefficientBelowTheFloorRoundsOnce) {
  // 1000000000001 4999 5 x 10^-403: the five digits below 10^-398 are under half.
  uint64_t a[2] = {100000000000149995ull, 0};
  // Rounding in two steps would cut 100000000000149995 to 1000000000001500 first, and the last
  // three digits would then look like an exact half and go up to the even 1000000000002.
  EXPECT_EQ(decimal64_from_int128(0, -5, a), decimal64_from_parts(0, 1000000000001ull, -398));
  // 169731946064062 5000000001 x 10^-408: a non-zero digit far down breaks the tie.
  const u128 m = static_cast<u128>(1697319460640625ull) * 100000000ull + 1;
  // The value is about 1.7 x 10^23, so unlike the case above its high half is not zero.
  uint64_t b[2] = {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
  // Cut to 16 digits first, the trailing 1 would be lost and 1697319460640625 would tie and go
  // down to the even 169731946064062.
  EXPECT_EQ(decimal64_from_int128(0, -9, b), decimal64_from_parts(0, 169731946064063ull, -398));
}

// ---- Order ------------------------------------------------------------------------

TEST(Decimal64Order, SortsAsATotalOrderWithAnyWords) {
  std::vector<Decimal64> words = {kDecimal64NaN,
                                  0xF800000000000005ull,
                                  kDecimal64Infinity,
                                  0x7000000000000009ull,
                                  kDecimal64NegativeInfinity,
                                  0xF0000000000000FFull,
                                  kDecimal64Zero,
                                  kDecimal64NegativeZero,
                                  decimal64_from_parts(0, 0, -300),
                                  0x6000000000000000ull | (398ull << 50) | ((1ull << 50) - 1)};
  for (int32_t e : {-398, -20, -1, 0, 1, 300, 369}) {
    // 10e-1 equals 1e0 and 10e0 equals 1e1, so the list holds equal values with different
    // encodings, and these must compare as 0.
    for (uint64_t m : {1ull, 10ull, 9999999999999999ull, 1ull << 53, 12345ull}) {
      words.push_back(decimal64_from_parts(0, m, e));
      words.push_back(decimal64_from_parts(1, m, e));
    }
  }
  for (Decimal64 a : words) {
    for (Decimal64 b : words) {
      // When a and b are the same word this demands 0, the only number equal to its own negation.
      EXPECT_EQ(decimal64_compare(a, b), -decimal64_compare(b, a)) << describe(a) << " " << describe(b);
      for (Decimal64 c : words) {
        // Testing <= rather than < also covers chains that pass through equal words, such as two
        // zeros or two NaNs.
        if (decimal64_compare(a, b) <= 0 && decimal64_compare(b, c) <= 0) {
          EXPECT_LE(decimal64_compare(a, c), 0) << describe(a) << " " << describe(b) << " " << describe(c);
        }
      }
    }
  }
  // std::sort needs a strict weak order, which the loops above examine first. Negative infinity
  // comes out in front, and NaN last, even behind positive infinity.
  std::sort(words.begin(), words.end(), [](Decimal64 a, Decimal64 b) { return decimal64_compare(a, b) < 0; });
  EXPECT_TRUE(decimal64_is_infinite(words.front()) && decimal64_sign(words.front()));
  EXPECT_TRUE(decimal64_is_nan(words.back()));
}

TEST(Decimal64Order, CompareParts) {
  struct Row {
    uint64_t m1;
    int32_t e1;
    uint64_t m2;
    int32_t e2;
    int32_t expected;
  };
  // A zero coefficient is below 1 and equal to another zero whatever its exponent. The exponents
  // of the last row lie 4000000000 apart, more than an int32_t holds, so their difference has to
  // be taken in a wider type.
  const Row rows[] = {
      {1, 398, 10, 397, 0},
      {15, 397, 2, 398, -1},
      {9999999999999999ull, 0, 1, 16, -1},
      {1, 767, 9999999999999999ull, 752, -1},
      {0, 900, 1, 0, -1},
      {0, 5, 0, 700, 0},
      {~0ull, 0, 1844674407370955161ull, 1, 1},  // 20 digits against 19 digits
      {~0ull, 0, 18446744073709551615ull, 0, 0},
      {1, -2000000000, 1, 2000000000, -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decimal64_compare_parts(r.m1, r.e1, r.m2, r.e2), r.expected) << r.m1 << "e" << r.e1 << " " << r.m2;
    EXPECT_EQ(decimal64_compare_parts(r.m2, r.e2, r.m1, r.e1), -r.expected);
  }
}

// ---- Integer helpers --------------------------------------------------------------

TEST(Decimal64Integers, DigitCount) {
  EXPECT_EQ(decimal_digit_count(0), 1u);
  uint64_t p = 1;
  // Both ends of each digit count: for d = 3, p is 100 and p * 10 - 1 is 999.
  for (uint32_t d = 1; d <= 16; ++d) {
    EXPECT_EQ(decimal_digit_count(p), d);
    EXPECT_EQ(decimal_digit_count(p * 10 - 1), d);
    p *= 10;
  }
  EXPECT_EQ(decimal_digit_count(9999999999999999ull), 16u);
  EXPECT_EQ(decimal_digit_count(10000000000000000ull), 17u);
  // 2^64 - 1 has 20 digits, but the count stops at 17, which still tells that a coefficient is
  // over 16 digits.
  EXPECT_EQ(decimal_digit_count(~0ull), 17u);
}

TEST(Decimal64Integers, DivMod128) {
  const u128 dividends[] = {0, 1, ~static_cast<u128>(0), static_cast<u128>(1) << 64,
                            (static_cast<u128>(0x123456789ABCDEFull) << 64) | 0xFEDCBA9876543210ull};
  // The last three divisors are 2^63 or more. A remainder below such a divisor can pass 64 bits
  // when doubled, a carry that a bit-by-bit long division must not lose.
  const uint64_t divisors[] = {1, 3, 10, 10000000000000000000ull, ~0ull, 1ull << 63};
  for (u128 n : dividends) {
    for (uint64_t d : divisors) {
      const uint64_t in[2] = {static_cast<uint64_t>(n), static_cast<uint64_t>(n >> 64)};
      // Preset to 7, so a half of the quotient that is never written does not pass for a correct
      // 0.
      uint64_t q[2] = {7, 7};
      uint64_t r = 7;
      u128_divmod(q, in, d, &r);
      EXPECT_EQ((static_cast<u128>(q[1]) << 64) | q[0], n / d);
      EXPECT_EQ(r, static_cast<uint64_t>(n % d));
      // A caller that needs no remainder may pass null.
      u128_divmod(q, in, d, nullptr);
      EXPECT_EQ(q[0], static_cast<uint64_t>(n / d));
    }
  }
  const uint64_t in[2] = {5, 5};
  uint64_t q[2] = {7, 7};
  uint64_t r = 7;
  // Division by zero has a defined answer, with quotient and remainder both 0, instead of
  // trapping. The OR below is 0 only if all three words are.
  u128_divmod(q, in, 0, &r);
  EXPECT_EQ(q[0] | q[1] | r, 0u);
}

// ---- Text -------------------------------------------------------------------------

TEST(Decimal64Text, CutToCapacity) {
  const Decimal64 d = decimal64_from_parts(0, 123, -2);
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // The capacity includes the terminator, so 4 holds "1.2" and a zero byte. The result is the
  // number of characters written, not the length of the uncut "1.23", which is what snprintf would
  // return.
  EXPECT_EQ(decimal64_format(&d, buf, 4), 3u);
  EXPECT_STREQ(buf, "1.2");
  // The first byte beyond the stated capacity must keep its filler.
  EXPECT_EQ(buf[4], 'x');
  EXPECT_EQ(decimal64_format(&d, buf, 1), 0u);
  EXPECT_EQ(buf[0], '\0');
  buf[0] = 'x';
  // With capacity 0 not even a terminator may be written, whereas capacity 1 gives an empty
  // string.
  EXPECT_EQ(decimal64_format(&d, buf, 0), 0u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(decimal64_format(&d, nullptr, 100), 0u);
  // The full text is "1.2300", cut to four characters.
  EXPECT_EQ(decimal64_format_fixed(&d, 4, buf, 5), 4u);
  EXPECT_STREQ(buf, "1.23");
  EXPECT_EQ(decimal64_format_fixed(&d, 4, buf, 0), 0u);
  EXPECT_EQ(decimal64_format_fixed(&d, 4, nullptr, 10), 0u);
  const Decimal64 n = kDecimal64NegativeInfinity;
  EXPECT_EQ(decimal64_format(&n, buf, 3), 2u);
  // Special words are cut in the same way as digits.
  EXPECT_STREQ(buf, "-i");
}

TEST(Decimal64Text, LongestTextsFitTheStatedCapacity) {
  char buf[kDecimal64TextCapacity];
  const Decimal64 tiny = decimal64_from_parts(1, 1234567890123456ull, -398);  // "-0." then 397 digits
  EXPECT_EQ(decimal64_format(&tiny, buf, sizeof buf), 401u);
  EXPECT_EQ(std::string(buf).substr(0, 5), "-0.00");
  // The coefficient's digits are the last 16 of the 401 characters, so they start at 385.
  EXPECT_EQ(std::string(buf).substr(385), "1234567890123456");
  const Decimal64 least = decimal64_from_parts(0, 1, -398);
  // "0." and 398 places; one shorter than the text above, which also has a minus sign.
  EXPECT_EQ(decimal64_format(&least, buf, sizeof buf), 400u);
  const Decimal64 huge = decimal64_from_parts(1, 9999999999999999ull, 369);
  // A minus sign, 16 digits and 369 zeros.
  EXPECT_EQ(decimal64_format(&huge, buf, sizeof buf), 386u);
  const Decimal64 e20 = decimal64_from_parts(0, 1, 20);
  EXPECT_EQ(format(e20), "1" + std::string(20, '0'));
}

// Doubles go through the C library's printing and parsing, which follow
// LC_NUMERIC; a host's comma locale must not change any result.
TEST(Decimal64Text, DoubleConversionsIgnoreTheLocale) {
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, since a later setlocale call may overwrite the string behind the pointer.
  const std::string restore = saved ? saved : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  }
  // Under a locale with a decimal point the test would prove nothing, so it does not go on. It
  // fails where the build requires its oracles and is skipped elsewhere.
  if (!switched) {
#if ZEQ_ORACLES_REQUIRED
    FAIL() << "no locale with a decimal comma installed (.ci/run generates de_DE.UTF-8)";
#else
    GTEST_SKIP() << "no locale with a decimal comma installed (Debian package locales, then "
                    "localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
#endif
  }
  const Decimal64 d = decimal64_from_double(0.1);
  EXPECT_EQ(d, decimal64_from_parts(0, 1000000000000000ull, -16));
  const Decimal64 large = decimal64_from_parts(0, 9999999999999999ull, -20);
  // The literal is converted by the compiler, so the running locale cannot affect the expected
  // value.
  EXPECT_EQ(decimal64_to_double(&large), 0.00009999999999999999);
  EXPECT_EQ(decimal64_from_double(1.0 / 3.0), decimal64_from_parts(0, 3333333333333333ull, -16));
  // Reached even after a failed EXPECT. An ASSERT between the switch and this line would return
  // early and leave the comma locale on for later tests.
  std::setlocale(LC_NUMERIC, restore.c_str());
}

// ---- Doubles against the C library ------------------------------------------------

// The conversion done by the C library alone: bisection over the precision of
// "%.*e", read back with strtod, the digits padded to 16.
Decimal64 from_double_by_printing(double x) {
  // Expects a finite, non-zero x, which its caller ensures: a zero would never leave the padding
  // loop below, as 0 x 10 stays 0.
  const double a = std::fabs(x);
  char text[64];
  uint32_t lo = 0, hi = 15;
  // The precision counts digits after the point, so 0 to 15 means 1 to 16 significant digits.
  // Bisection relies on every higher precision reading back once one does. If none below 15 does,
  // lo ends at 15 without a test and 16 digits stand.
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    std::snprintf(text, sizeof text, "%.*e", static_cast<int>(mid), a);
    if (std::strtod(text, nullptr) == a) hi = mid;
    else lo = mid + 1;
  }
  // Printed again, because the last probe may have left the text of another precision in the
  // buffer.
  std::snprintf(text, sizeof text, "%.*e", static_cast<int>(lo), a);
  uint64_t m = 0;
  const char* c = text;
  for (; *c != 'e'; ++c) {
    // Skips the point: "2.5e+00" gives 25, which is then padded to 2500000000000000.
    if (*c >= '0' && *c <= '9') m = m * 10 + static_cast<uint64_t>(*c - '0');
  }
  const int32_t x10 = std::atoi(c + 1);
  while (m < 1000000000000000ull) m *= 10;
  // The leading digit stands at 10^x10 and 15 more follow it, so the last one stands at 10^(x10 -
  // 15).
  return decimal64_from_parts(std::signbit(x) ? 1 : 0, m, x10 - 15);
}

TEST(Decimal64Double, FromDoubleMatchesTheCLibraryBisection) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int failures = 0;
  for (int i = 0; i < 80000 && failures < 20; ++i) {
    double x;
    switch (i % 8) {
      case 0:  // any finite double
        do x = std::bit_cast<double>(rng());
        while (!std::isfinite(x));
        break;
      case 1:  // log-uniform where integer rounding is exact
        // Spreads the values evenly by magnitude from 10^-26 to 10^38.
        x = std::pow(10.0, unit(rng) * 64.0 - 26.0);
        break;
      case 2:  // short decimals: prices and measures
        x = static_cast<double>(rng() % 10000000) / std::pow(10.0, static_cast<double>(rng() % 9));
        break;
      case 3:  // neighbours of short decimals
        // One step of the last bit, down or up, which usually turns a short decimal into one that
        // needs all its digits.
        x = std::nextafter(static_cast<double>(rng() % 100000) / 1000.0, (rng() & 1) ? 0.0 : 1e300);
        break;
      case 4:  // powers of two and their neighbours
        // Exponents from -1074 to 1023: every power of two a double can hold, subnormal ones
        // included.
        x = std::ldexp(1.0, static_cast<int>(rng() % 2098) - 1074);
        if (rng() & 1) x = std::nextafter(x, (rng() & 1) ? 0.0 : 1e308);
        break;
      case 5:  // one to four places up to where several of them share a double
        x = static_cast<double>(rng() % 100000000000000ull) / std::pow(10.0, static_cast<double>(1 + rng() % 4));
        if (rng() % 3 == 0) x = std::nextafter(x, (rng() & 1) ? 0.0 : 1e300);
        break;
      case 6:  // quotients: ratios and measures at full precision, 15 to 17 digits
        x = static_cast<double>(rng() % 100000000) / static_cast<double>(3 + rng() % 97);
        break;
      default:  // just above 2^53 and halves below it
        // Above 2^53 doubles lie 2 apart, so adding an even number is exact; below 2^52 a half can
        // still be held.
        x = (rng() & 1) ? 9007199254740992.0 + static_cast<double>(2 * (rng() % 100000))
                        : static_cast<double>(rng() % (1ull << 52)) + 0.5;
        break;
    }
    // Several of the cases can draw 0, which the printing reference cannot handle.
    if (x == 0.0 || !std::isfinite(x)) continue;
    if (rng() & 1) x = -x;
    const Decimal64 got = decimal64_from_double(x);
    const Decimal64 want = from_double_by_printing(x);
    if (got != want) {
      ++failures;
      ADD_FAILURE() << std::hexfloat << x << ": " << describe(got) << " expected " << describe(want);
    }
  }
}

TEST(Decimal64Double, ToDoubleMatchesStrtod) {
  std::mt19937_64 rng(7);
  int failures = 0;
  for (int i = 0; i < 60000 && failures < 20; ++i) {
    uint64_t m = 1 + rng() % 9999999999999999ull;
    // Gives coefficients ending in nine zeros. Below 10^9 the division yields 0, and the added
    // term lifts the result to 10^9 so that it is never zero.
    if (i % 3 == 0) m = (m / 1000000000ull) * 1000000000ull + 1000000000ull * (m < 1000000000ull);
    if (i % 3 == 1) m = 9007199254740992ull + rng() % 992800745259008ull;  // large form
    // Odd rounds cover all storable exponents, -398 to 369, many of them beyond the double range;
    // even rounds stay between -40 and 19.
    const int32_t e = (i % 2) ? static_cast<int32_t>(rng() % 768) - 398 : static_cast<int32_t>(rng() % 60) - 40;
    const uint32_t sign = static_cast<uint32_t>(rng() & 1);
    const Decimal64 d = decimal64_from_parts(sign, m, e);
    char text[64];
    // The coefficient and exponent go into the text unchanged, so strtod does the whole conversion
    // with a single rounding.
    std::snprintf(text, sizeof text, "%s%llue%d", sign ? "-" : "", static_cast<unsigned long long>(m), e);
    const double want = std::strtod(text, nullptr);
    const double got = decimal64_to_double(&d);
    // Compared as bits, so that a negative value too small for a double must still give -0.0.
    if (std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(want)) {
      ++failures;
      ADD_FAILURE() << text << ": " << std::hexfloat << got << " expected " << want;
    }
  }
}

// ---- Host functions ---------------------------------------------------------------

TEST(Decimal64HostApi, ForwardsToTheEngine) {
  EXPECT_EQ(zeq_decimal_from_parts(0, 9999999999999999ull, 0), 0x663B86F26FC0FFFFull);
  EXPECT_EQ(zeq_decimal_from_parts(-1, 5, 0), decimal64_from_parts(1, 5, 0));
  EXPECT_EQ(zeq_decimal_from_parts(2, 5, 0), decimal64_from_parts(1, 5, 0));  // any non-zero sign is negative
  // Exponents out of range give an infinity or a signed zero, not an error.
  EXPECT_EQ(zeq_decimal_from_parts(0, 1, 1101), kDecimal64Infinity);
  EXPECT_EQ(zeq_decimal_from_parts(1, 1, -1101), kDecimal64NegativeZero);
  // Takes the word by value, while decimal64_to_double takes a pointer to it.
  EXPECT_EQ(zeq_decimal64_to_double(decimal64_from_parts(0, 1, -1)), 0.1);
  EXPECT_EQ(zeq_decimal64_to_double(kDecimal64NegativeZero), 0.0);
  // The comparison above also holds for -0.0, so the sign is checked on its own. A stored negative
  // zero gives plain 0.0, unlike a tiny negative value, which underflows to -0.0.
  EXPECT_FALSE(std::signbit(zeq_decimal64_to_double(kDecimal64NegativeZero)));
  EXPECT_EQ(zeq_decimal_from_double(-2.5), decimal64_from_parts(1, 2500000000000000ull, -15));
  EXPECT_EQ(zeq_decimal_from_double(std::numeric_limits<double>::infinity()), kDecimal64Infinity);
}

}  // namespace
}  // namespace zeq
