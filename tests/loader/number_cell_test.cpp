// The number rule of a cell read first and the digit-run count only after
// a refusal: the answers of the count first and the rule after, for texts
// at every edge of both (digits and underscores, sixteen and seventeen
// significant digits, zeros around them, signs, points and exponents).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "loader/frame/cell_parsers.h"

namespace zeq {
namespace {

// The rule as the count first, then the number text.
Outcome<Decimal64> count_then_read(const std::string& t) {
  // One leading sign is stepped over and no more. "-" alone leaves i at the end of the text, so
  // run starts false, and in "--1" the second sign ends the run; both go straight to the parser.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool run = i < t.size();
  for (size_t k = i; k < t.size(); ++k) run = run && ((t[k] >= '0' && t[k] <= '9') || t[k] == '_');
  if (run) {
    // Only the span from the first to the last nonzero digit counts, so zeros around it cost
    // nothing: sixteen digits followed by "000" still count as 16.
    size_t first = std::string::npos, last = 0;
    for (size_t k = i; k < t.size(); ++k) {
      if (t[k] >= '1' && t[k] <= '9') {
        if (first == std::string::npos) first = k;
        last = k;
      }
    }
    uint32_t significant = 0;
    if (first != std::string::npos) {
      // Zeros inside the span do count and underscores do not. A 1, sixteen zeros and a 1 make 18
      // and are refused, while "1_000_000_000_000_000_000" makes 1 and passes on.
      for (size_t k = first; k <= last; ++k) significant += t[k] != '_' ? 1 : 0;
    }
    if (significant > 16) return {status_of(ErrorCode::number_precision), kDecimal64NaN};
  }
  // A point or an exponent ends the run, so "1234567890.1234567" gets here uncounted despite its
  // 17 digits. A run without a nonzero digit, such as "-_" or "0", has a count of 0 and is left to
  // the parser too.
  return parse_number_cell(t.data(), t.size());
}

TEST(NumberCell, ReadsAsTheCountFirstWould) {
  const std::string sixteen = "1234567890123456";
  const std::string texts[] = {"0",
                               "-0",
                               "+0",
                               "",
                               "-",
                               "+",
                               "7",
                               "-12",
                               "+12",
                               "12.5",
                               "-0.001",
                               ".5",
                               "5.",
                               "1e3",
                               "1E-3",
                               "1e",
                               "12a",
                               "1_000",
                               "1__0",
                               "_1",
                               "1_",
                               "1_000_000_000_000_000_000",
                               sixteen,
                               sixteen + "000",
                               sixteen + "7",
                               "-" + sixteen + "7",
                               "000" + sixteen,
                               sixteen + "_7",
                               "1" + std::string(16, '0') + "1",
                               "9999999999999999e369",
                               "1e400",
                               "1e-400",
                               "00000000000000000000012",
                               "12.34.5",
                               "1 2",
                               " 1",
                               "0x10",
                               "1234567890.123456",
                               "1234567890.1234567",
                               "-_",
                               "1e+5",
                               "--1"};
  for (const std::string& t : texts) {
    const Outcome<Decimal64> expected = count_then_read(t);
    const Outcome<Decimal64> got = parse_number_for_cell(t.data(), t.size());
    // Both the code and the value must match, so a refusal has to hand back the same value as the
    // reference, not just fail. The quotes in the message make the empty text and " 1" readable.
    EXPECT_EQ(got.status.code, expected.status.code) << "\"" << t << "\"";
    EXPECT_EQ(got.value, expected.value) << "\"" << t << "\"";
  }
}

}  // namespace
}  // namespace zeq
