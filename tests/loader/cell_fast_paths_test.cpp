// The short readers the cell store tries first (plain decimals, the fixed
// date-time layout) against the general readers they stand in for: a text
// either gets the very answer of the general reader or goes to it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "loader/frame/cell_parsers.h"

namespace zeq {
namespace {

// The plain reader agrees with the general rule wherever it answers; `taken`
// says whether it answered.
void expect_plain_agrees(const std::string& text, bool* taken) {
  Decimal64 plain = 0;
  *taken = parse_plain_decimal(text.data(), text.size(), &plain);
  if (!*taken) return;
  const Outcome<Decimal64> general = parse_number_cell(text.data(), text.size());
  ASSERT_TRUE(general.status.ok()) << text;
  EXPECT_EQ(plain, general.value) << text;
  const Outcome<Decimal64> cell = parse_number_for_cell(text.data(), text.size());
  EXPECT_TRUE(cell.status.ok()) << text;
  EXPECT_EQ(cell.value, general.value) << text;
}

TEST(PlainDecimal, AnswersTheCommonFormsAsTheGeneralRule) {
  const char* taken[] = {"0",
                         "-0",
                         "+0",
                         "0.00",
                         "-0.000",
                         "7",
                         "+7",
                         "-12",
                         "100",
                         "1000.0",
                         "12.5",
                         "12.50",
                         "-0.001",
                         "15455.63",
                         "007",
                         "0.10",
                         "1.0000000000000",
                         "9999999999999999",
                         "-9999999999999999",
                         "0000000000000001",
                         "123456789012.3456",
                         "9"};
  for (const char* text : taken) {
    bool answered = false;
    expect_plain_agrees(text, &answered);
    EXPECT_TRUE(answered) << text;
  }
  // A negative zero keeps its sign, as the general rule keeps it.
  Decimal64 zero = 0;
  ASSERT_TRUE(parse_plain_decimal("-0.0", 4, &zero));
  EXPECT_EQ(zero, kDecimal64NegativeZero);
}

TEST(PlainDecimal, LeavesEveryOtherFormToTheGeneralRule) {
  const char* left[] = {"",
                        "-",
                        "+",
                        ".5",
                        "5.",
                        "-.5",
                        "1e3",
                        "1E-3",
                        "1_000",
                        " 1",
                        "1 ",
                        "1.2.3",
                        "1,5",
                        "0x10",
                        "12345678901234567",   // seventeen digits: refused by the rule
                        "00000000000000001",   // seventeen digits, one significant
                        "1234567890123456.0",  // seventeen digits, sixteen significant
                        "+.",
                        "--1",
                        "+-1",
                        "nan",
                        "inf"};
  for (const char* text : left) {
    Decimal64 out = 0;
    EXPECT_FALSE(parse_plain_decimal(text, std::strlen(text), &out)) << text;
  }
  // What it leaves, the general rule still reads as before.
  EXPECT_TRUE(parse_number_for_cell("00000000000000001", 17).status.ok());
  EXPECT_EQ(parse_number_for_cell("12345678901234567", 17).status.code, ErrorCode::number_precision);
  EXPECT_TRUE(parse_number_for_cell("1e3", 3).status.ok());
}

TEST(PlainDecimal, AgreesWithTheGeneralRuleOnRandomTexts) {
  std::mt19937_64 random(20261229);
  const char alphabet[] = "0000123456789..+-e_ x";
  uint64_t answered_count = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int n = static_cast<int>(random() % 20);
    if (i % 2 == 0) {
      // Mostly digits with at most one point: the forms the reader takes.
      if (random() % 4 == 0) text += random() % 2 ? '-' : '+';
      for (int k = 0; k < n; ++k) text += static_cast<char>('0' + random() % 10);
      if (random() % 2 && !text.empty()) text.insert(random() % text.size(), ".");
    } else {
      for (int k = 0; k < n; ++k) text += alphabet[random() % (sizeof alphabet - 1)];
    }
    bool answered = false;
    expect_plain_agrees(text, &answered);
    if (answered) ++answered_count;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(answered_count, 20000u);
}

// Every text of up to six bytes over digits, zeros, a point and the signs:
// each point position, trailing zeros and both signs meet the word-wide
// reader of short texts, and the general rule decides each one.
TEST(PlainDecimal, AgreesWithTheGeneralRuleOnEveryShortText) {
  const char alphabet[] = {'0', '1', '9', '.', '-', '+', 'e'};
  uint64_t answered_count = 0;
  for (size_t n = 1; n <= 6; ++n) {
    std::vector<size_t> pick(n, 0);
    for (;;) {
      std::string text(n, ' ');
      for (size_t k = 0; k < n; ++k) text[k] = alphabet[pick[k]];
      bool answered = false;
      expect_plain_agrees(text, &answered);
      if (answered) ++answered_count;
      // Whatever the plain reader leaves but the number rule takes must be
      // a form outside the plain one (an exponent or a bare point).
      if (!answered && parse_number_cell(text.data(), text.size()).status.ok()) {
        const bool outside = text.find('e') != std::string::npos || text.front() == '.' || text.back() == '.' ||
                             text.find("-.") != std::string::npos || text.find("+.") != std::string::npos;
        EXPECT_TRUE(outside) << text;
      }
      if (::testing::Test::HasFailure()) return;
      size_t k = 0;
      while (k < n && ++pick[k] == sizeof alphabet) pick[k++] = 0;
      if (k == n) break;
    }
  }
  EXPECT_GT(answered_count, 1000u);
}

// The id reader against the C library's strtoll on short and long texts.
TEST(Int64Text, ReadsAsStrtollReadsWholeTexts) {
  std::mt19937_64 random(4242);
  const char alphabet[] = "0123456789000+- x";
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int n = static_cast<int>(random() % 22);
    for (int k = 0; k < n; ++k) {
      text += i % 2 == 0 && k > 0 ? static_cast<char>('0' + random() % 10) : alphabet[random() % (sizeof alphabet - 1)];
    }
    const Outcome<int64_t> got = parse_int64(text.data(), text.size());
    // The reference: an optional sign and digits only, the whole text, in range.
    bool plain = !text.empty();
    for (size_t k = 0; k < text.size(); ++k) {
      const bool sign = k == 0 && (text[k] == '+' || text[k] == '-');
      plain = plain && (sign || (text[k] >= '0' && text[k] <= '9'));
    }
    plain = plain && !(text.size() == 1 && (text[0] == '+' || text[0] == '-'));
    errno = 0;
    char* end = nullptr;
    const long long expected = plain ? std::strtoll(text.c_str(), &end, 10) : 0;
    const bool ok = plain && errno == 0 && end == text.c_str() + text.size();
    ASSERT_EQ(got.status.ok(), ok) << text;
    if (ok) {
      ASSERT_EQ(got.value, expected) << text;
    }
  }
  for (const char* text : {"9223372036854775807", "-9223372036854775808", "00000000", "99999999", "-99999999", "+1"}) {
    const Outcome<int64_t> got = parse_int64(text, std::strlen(text));
    ASSERT_TRUE(got.status.ok()) << text;
    EXPECT_EQ(got.value, std::strtoll(text, nullptr, 10)) << text;
  }
}

// The fixed reader agrees with the zone split and the general date-time
// reader wherever it answers.
void expect_fixed_agrees(const std::string& text, bool* taken) {
  DateTimeParts fixed;
  *taken = parse_fixed_datetime(text.data(), text.size(), &fixed);
  if (!*taken) return;
  const ZoneSplit zone = split_tz_suffix(text.data(), text.size());
  EXPECT_FALSE(zone.zone) << text;
  EXPECT_EQ(zone.length, text.size()) << text;
  const Outcome<DateTimeParts> general = parse_datetime_cell(text.data(), text.size());
  ASSERT_TRUE(general.status.ok()) << text;
  EXPECT_EQ(fixed.day, general.value.day) << text;
  EXPECT_EQ(fixed.hour, general.value.hour) << text;
  EXPECT_EQ(fixed.minute, general.value.minute) << text;
  EXPECT_EQ(fixed.second, general.value.second) << text;
  EXPECT_EQ(fixed.fraction, general.value.fraction) << text;
  EXPECT_EQ(fixed.fraction_digits, general.value.fraction_digits) << text;
}

TEST(FixedDatetime, AnswersTheFixedLayoutAsTheGeneralReader) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"2024-03-09 20:43:26", true},   {"2024-03-09T20:43:26", true},    {"0001-01-01 00:00:00", true},
      {"9999-12-31 23:59:59", true},   {"2024-02-29 12:00:00", true},    {"2000-02-29 12:00:00", true},
      {"1900-02-29 12:00:00", false},  {"2023-02-29 12:00:00", false},   {"2023-04-31 00:00:00", false},
      {"0000-01-01 00:00:00", false},  {"2024-00-10 00:00:00", false},   {"2024-13-10 00:00:00", false},
      {"2024-01-00 00:00:00", false},  {"2024-01-32 00:00:00", false},   {"2024-01-10 24:00:00", false},
      {"2024-01-10 23:60:00", false},  {"2024-01-10 23:59:60", false},   {"2024-01-10t23:59:59", false},
      {"2024-01-10_23:59:59", false},  {"2024/01/10 23:59:59", false},   {"2024-01-10 23:59:5", false},
      {"2024-01-10 23:59:59Z", false}, {"2024-01-10 23:59:59.5", false}, {"2_24-01-10 23:59:59", false},
      {"2024-01-10 23:59:-1", false},  {"+024-01-10 23:59:59", false},   {"2024-01-10", false},
  };
  for (const Case& c : cases) {
    bool answered = false;
    expect_fixed_agrees(c.text, &answered);
    EXPECT_EQ(answered, c.taken) << c.text;
  }
  // Every day of four hundred years (leap rules and month ends) is taken
  // and read alike.
  for (int year = 1899; year <= 2301; ++year) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 28; day <= 31; ++day) {
        char text[20];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d 01:02:03", year, month, day);
        bool answered = false;
        expect_fixed_agrees(text, &answered);
        EXPECT_EQ(answered, parse_datetime_cell(text, 19).status.ok()) << text;
      }
    }
  }
}

TEST(FixedDatetime, AgreesWithTheGeneralReaderOnRandomMutations) {
  std::mt19937_64 random(1229);
  const char bytes[] = "0123456789-: T+Z._";
  uint64_t answered_count = 0;
  for (int i = 0; i < 200000; ++i) {
    char text[20];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(random() % 10000),
                  static_cast<int>(random() % 14), static_cast<int>(random() % 33), static_cast<int>(random() % 26),
                  static_cast<int>(random() % 62), static_cast<int>(random() % 62));
    std::string s(text);
    for (uint64_t k = random() % 3; k > 0; --k) s[random() % s.size()] = bytes[random() % (sizeof bytes - 1)];
    bool answered = false;
    expect_fixed_agrees(s, &answered);
    if (answered) ++answered_count;
    // A text of the layout with digits in every digit place is never left
    // to the general reader when that reader would take it.
    if (!answered && parse_datetime_cell(s.data(), s.size()).status.ok()) {
      bool all_digits = s[4] == '-' && s[7] == '-' && (s[10] == ' ' || s[10] == 'T') && s[13] == ':' && s[16] == ':';
      for (int k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        all_digits = all_digits && s[k] >= '0' && s[k] <= '9';
      EXPECT_FALSE(all_digits) << s;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(answered_count, 20000u);
}

}  // namespace
}  // namespace zeq
