/*
 * Runs the text-level literal parsers on short strings, mostly through case tables that pair a
 * text with the error code and value it must give. The parsers get a pointer and a length, report
 * success as a bool, and write their results and an error code through pointers. Two kinds of
 * refusal are kept apart: text of the wrong shape, and well-shaped text whose value is out of
 * range. The tests share nothing but the code constants and the cast helper, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/civil_time.h"
#include "lang/parse/literals.h"

namespace zeq {
namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kMalformed = 10005;
constexpr int32_t kInvalidDate = 12304;
constexpr int32_t kTooLarge = 10008;

int32_t code(ErrorCode e) { return static_cast<int32_t>(e); }

TEST(LiteralText, Dates) {
  // A wrong shape gives 10005 and an impossible calendar day gives 12304. Underscores are skipped
  // inside the four-character year, so "2_24" is the year 224, but a year of nothing but
  // underscores has no digits and is malformed. 2000 is a leap year because 400 divides it; 1900
  // is not.
  struct Case {
    const char* text;
    int32_t error;
    int y, m, d;
  } cases[] = {
      {"2024-02-29", kOk, 2024, 2, 29},      {"2000-02-29", kOk, 2000, 2, 29},
      {"9999-12-31", kOk, 9999, 12, 31},     {"2_24-01-01", kOk, 224, 1, 1},
      {"2023-02-29", kInvalidDate, 0, 0, 0}, {"1900-02-29", kInvalidDate, 0, 0, 0},
      {"0000-01-01", kInvalidDate, 0, 0, 0}, {"2024-13-01", kInvalidDate, 0, 0, 0},
      {"2024-04-31", kInvalidDate, 0, 0, 0}, {"2024-00-10", kInvalidDate, 0, 0, 0},
      {"____-01-01", kMalformed, 0, 0, 0},   {"2024/01/01", kMalformed, 0, 0, 0},
      {"2024-01-1", kMalformed, 0, 0, 0},    {"2024-01-011", kMalformed, 0, 0, 0},
      {"20a4-01-01", kMalformed, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The 7 is a marker no case expects as its year. After a refusal y must read 0, so the parser
    // has to write the year on that path too.
    uint16_t y = 7;
    uint8_t m = 7, d = 7;
    ErrorCode e = ErrorCode::none;
    bool ok = parse_date_text(c.text, std::strlen(c.text), &y, &m, &d, &e);
    EXPECT_EQ(code(e), c.error) << c.text;
    EXPECT_EQ(ok, c.error == kOk) << c.text;
    if (ok) {
      EXPECT_EQ(y, c.y);
      EXPECT_EQ(m, c.m);
      EXPECT_EQ(d, c.d);
    } else {
      EXPECT_EQ(y, 0);  // outputs are only written on success
    }
  }
}

TEST(LiteralText, JulianDayNumbers) {
  EXPECT_EQ(julian_day_of(1970, 1, 1), 2440588);
  EXPECT_EQ(julian_day_of(2000, 1, 1), 2451545);
  EXPECT_EQ(julian_day_of(1, 1, 1), 1721426);
  EXPECT_EQ(julian_day_of(9999, 12, 31), 5373484);
  // The difference is 2 because February 29 lies between the two dates in 2024.
  EXPECT_EQ(julian_day_of(2024, 3, 1) - julian_day_of(2024, 2, 28), 2);
}

TEST(LiteralText, Times) {
  // "1:00:000" has the right eight characters but a misplaced colon, so checking the length alone
  // would not refuse it.
  struct Case {
    const char* text;
    int32_t error;
  } cases[] = {{"23:59:59", kOk},          {"00:00:00", kOk},          {"24:00:00", kInvalidDate},
               {"12:60:00", kInvalidDate}, {"12:00:60", kInvalidDate}, {"1:00:000", kMalformed},
               {"12:00", kMalformed},      {"ab:00:00", kMalformed}};
  for (const Case& c : cases) {
    uint8_t h, m, s;
    ErrorCode e;
    parse_time_text(c.text, std::strlen(c.text), &h, &m, &s, &e);
    EXPECT_EQ(code(e), c.error) << c.text;
  }
}

TEST(LiteralText, Datetimes) {
  struct Case {
    const char* text;
    int32_t error;
    // The fraction holds the written digits as an integer, and the digit count gives its scale:
    // ".5" is 5 with 1 digit. Nine digits still fit in 32 bits; a tenth is malformed, not rounded.
    uint32_t fraction;
    int digits;
  } cases[] = {
      {"2024-01-01T12:00:00", kOk, 0, 0},
      {"2024-01-01T12:00:00.5", kOk, 5, 1},
      {"2024-01-01T12:00:00.123456789", kOk, 123456789, 9},
      {"2024-01-01T12:00:00.1234567890", kMalformed, 0, 0},
      {"2024-01-01T12:00:00.", kMalformed, 0, 0},
      {"2024-01-01T12:00:00Z", kMalformed, 0, 0},
      {"2024-01-01t12:00:00", kMalformed, 0, 0},
      {"2024-01-01T24:00:00", kInvalidDate, 0, 0},
      {"2023-02-29T00:00:00", kInvalidDate, 0, 0},
      {"2024-01-01T12:00:00.5_", kMalformed, 0, 0},
      {"2024-01-01T12:00", kMalformed, 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t y;
    uint8_t mo, d, h, mi, s, digits;
    uint32_t fraction;
    ErrorCode e;
    bool ok = parse_datetime_text(c.text, std::strlen(c.text), &y, &mo, &d, &h, &mi, &s, &fraction, &digits, &e);
    EXPECT_EQ(code(e), c.error) << c.text;
    // The outputs start uninitialized, so they may be read only after a success.
    if (ok) {
      EXPECT_EQ(fraction, c.fraction) << c.text;
      EXPECT_EQ(digits, c.digits) << c.text;
    }
  }
}

TEST(LiteralText, Intervals) {
  // The largest day count comes from the int64 nanosecond range: 106751 days are
  // 9,223,286,400,000,000,000 ns, and one day more passes 9,223,372,036,854,775,807. The case
  // 9223372036854775808s already overflows as a count, before its unit is applied.
  struct Case {
    const char* text;
    int32_t error;
    int64_t ns;
  } cases[] = {
      {"106751d", kOk, 106751LL * 86'400'000'000'000LL},
      {"0s", kOk, 0},
      {"1_000s", kOk, 1'000'000'000'000LL},
      {"90m", kOk, 90LL * 60'000'000'000LL},
      {"2h", kOk, 7'200'000'000'000LL},
      {"106752d", kTooLarge, 0},
      {"9223372036854775808s", kTooLarge, 0},
      {"9_223_372_036_854_775_808s", kTooLarge, 0},
      {"5x", kMalformed, 0},
      {"s", kMalformed, 0},
      {"_s", kMalformed, 0},
      {"1.5h", kMalformed, 0},
  };
  for (const Case& c : cases) {
    int64_t ns = -1;
    ErrorCode e;
    bool ok = parse_interval_text(c.text, std::strlen(c.text), &ns, &e);
    EXPECT_EQ(code(e), c.error) << c.text;
    if (ok) {
      EXPECT_EQ(ns, c.ns) << c.text;
    }
  }
}

TEST(LiteralText, DigitRuns) {
  int64_t v = 0;
  ErrorCode e;
  EXPECT_TRUE(parse_digit_run("1_000", 5, &v, &e));
  EXPECT_EQ(v, 1000);
  // A trailing underscore is accepted; what a run needs is at least one digit, so "_" alone fails.
  EXPECT_TRUE(parse_digit_run("1_", 2, &v, &e));
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(parse_digit_run("_", 1, &v, &e));
  EXPECT_EQ(code(e), kMalformed);
  EXPECT_FALSE(parse_digit_run("12a", 3, &v, &e));
  EXPECT_TRUE(parse_digit_run("9223372036854775807", 19, &v, &e));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_FALSE(parse_digit_run("9223372036854775808", 19, &v, &e));
  EXPECT_EQ(v, INT64_MAX);
}

TEST(LiteralText, NumberChecks) {
  // Result 0 accepts, 1 means more than 16 significant digits, 2 an exponent out of range. Leading
  // and trailing zeros do not count as significant, and the exponent is judged after normalizing:
  // "0.1e-398" is 1e-399 and is refused, although "1e-398" passes. A zero passes with any exponent
  // shown here.
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"0", 0},
      {"0e999999999", 0},
      {"1234567890123456", 0},
      {"12345678901234567", 1},
      {"12345678901234560000", 0},
      {"0.1234567890123456", 0},
      {"0.12345678901234567", 1},
      {"9.999999999999999e384", 0},
      {"1e385", 2},
      {"1e-398", 0},
      {"0.1e-398", 2},
      {"1e-399", 2},
      {"1e+384", 0},
      {"1e99999999999999999999", 2},
      {"e5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(check_number_text(c.text, std::strlen(c.text)), c.result) << c.text;
}

TEST(LiteralText, StringEscapes) {
  struct Case {
    std::string source;
    bool ok;
    // This is a std::string because one expected result contains a NUL byte, which a C string
    // comparison would stop at.
    std::string decoded;
  } cases[] = {
      {"a\\tb", true, "a\tb"},
      {"\\q", true, "\\q"},
      {"\\x41\\x6a", true, "Aj"},
      {"\\\"\\\\", true, "\"\\"},
      {"\\n\\r\\0", true, std::string("\n\r\0", 3)},
      {"\\x4", false, ""},
      {"\\xg1", false, ""},
      {"abc\\", false, ""},
  };
  for (const Case& c : cases) {
    char out[32];
    size_t n = 99;
    bool ok = decode_string_escapes(c.source.data(), c.source.size(), out, sizeof(out), &n);
    EXPECT_EQ(ok, c.ok) << c.source;
    if (ok) {
      EXPECT_EQ(std::string(out, n), c.decoded) << c.source;
    }
  }
  char small[2];
  size_t n = 0;
  // Three decoded bytes do not fit in two, and the decoder has to refuse instead of cutting the
  // text.
  EXPECT_FALSE(decode_string_escapes("abc", 3, small, sizeof(small), &n));
}

}  // namespace
}  // namespace zeq
