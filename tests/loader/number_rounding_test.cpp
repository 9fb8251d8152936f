// Numbers of more than 16 significant digits rounded to 16, checked against
// Python's decimal module (half to even at 16 digits of precision), and the
// texts that type detection keeps as text because a number would not give
// them back as written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "loader/frame/cell_parsers.h"
#include "support/python.h"

namespace zeq {
namespace {

std::string rounded_text(const std::string& t, bool* rounded) {
  Outcome<Decimal64> got = parse_number_rounded(t.data(), t.size(), rounded);
  if (!got.status.ok()) return "refused";
  char text[512];
  decimal64_format(&got.value, text, sizeof text);
  return text;
}

TEST(NumberRounding, EdgesOfTheSixteenthDigit) {
  struct Case {
    const char* text;
    const char* value;
    bool rounded;
  };
  const Case cases[] = {
      {"52.520008000000001", "52.520008", true},                 // a float export's last digit
      {"0.30000000000000004", "0.3", true},                      // 17 digits, the rest below half
      {"12345678901234565", "12345678901234560", true},          // a tie goes to the even digit
      {"12345678901234575", "12345678901234580", true},          // ... here upwards
      {"123456789012345650001", "123456789012345700000", true},  // past the tie: up
      {"-9999999999999999.5", "-10000000000000000", true},       // the carry adds a digit
      {"0.000123456789012345678", "0.0001234567890123457", true},
      {"1.2345678901234567e10", "12345678901.23457", true},
      {"+12345678901234567", "12345678901234570", true},
      {"1234567890123456", "1234567890123456", false},  // 16 digits stay as they are
      {"1234567890123456000", "1234567890123456000", false},
      {"1.5", "1.5", false},
      {"12345678901234567e400", "refused", true},  // past the range
      {"1234_5678901234567", "refused", false},
      {"abc", "refused", false},
  };
  for (const Case& c : cases) {
    bool rounded = false;
    EXPECT_EQ(rounded_text(c.text, &rounded), c.value) << c.text;
    if (std::string(c.value) != "refused") {
      EXPECT_EQ(rounded, c.rounded) << c.text;
    }
  }
}

TEST(NumberRounding, AgreesWithPythonDecimal) {
  // Long numbers of every shape: 17 to 26 digits, the point anywhere or
  // nowhere, a sign, an exponent, and many ties at the seventeenth digit.
  std::vector<std::string> texts;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 3000; ++i) {
    const int digits = 17 + static_cast<int>(next() % 10);
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('0' + next() % 10);
    // More than 16 significant digits: no zero first or last.
    if (d[0] == '0') d[0] = '1' + static_cast<char>(next() % 9);
    if (d.back() == '0') d.back() = '1' + static_cast<char>(next() % 9);
    if (i % 3 == 0) {  // a tie or a near tie at the seventeenth digit
      d[16] = '5';
      for (int k = 17; k < digits; ++k) d[k] = i % 2 == 0 ? '0' : d[k];
    }
    std::string t = i % 5 == 0 ? "-" : "";
    const int point = static_cast<int>(next() % (digits + 1));
    if (i % 4 == 0 || point == digits) {
      t += d;
    } else {
      t += (point == 0 ? "0" : d.substr(0, point)) + "." + d.substr(point);
    }
    if (i % 7 == 0) t += "e" + std::to_string(static_cast<int>(next() % 41) - 20);
    texts.push_back(t);
  }
  const std::vector<std::string> expected =
      testing::run_python("number_rounding",
                          "import sys\n"
                          "from decimal import Decimal, Context, ROUND_HALF_EVEN\n"
                          "c = Context(prec=16, rounding=ROUND_HALF_EVEN)\n"
                          "for line in open(sys.argv[1]):\n"
                          "    d = c.plus(Decimal(line.strip())).normalize(c)\n"
                          "    print(format(d, 'f'))\n",
                          texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    bool rounded = false;
    EXPECT_EQ(rounded_text(texts[i], &rounded), expected[i]) << texts[i];
    EXPECT_TRUE(rounded) << texts[i];
  }
}

TEST(NumberRounding, LeadingZerosAndPlusSignsAreKeptAsText) {
  struct Case {
    const char* text;
    bool drops;
  };
  const Case cases[] = {
      {"09001", true},  {"+318855443322", true}, {"007", true},  {"-01", true},    {"00", true},  {"0.5", false},
      {"0", false},     {"-0", false},           {"0,5", false}, {"-0.25", false}, {"10", false}, {"9001", false},
      {"1e+05", false}, {"0e5", false},          {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_drops_characters(c.text, std::strlen(c.text)), c.drops) << c.text;
  }
}

}  // namespace
}  // namespace zeq
