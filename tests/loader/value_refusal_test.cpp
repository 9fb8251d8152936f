// The refusal message shows a source's exact number as its digits, and one
// whose digits run past the shown length is cut with a mark, its quotes kept.
#include "loader/frame/value_refusal.h"

#include <gtest/gtest.h>

#include <string>

#include "core/decimal64.h"

namespace zeq {
namespace {

std::string refusal_of_decimal(Decimal64 number) {
  ValueRefusal r;
  r.format = "postgres";
  r.position = 2;
  r.column = "born";
  r.type = 8;  // a date column
  r.value.kind = SourceKind::decimal;
  r.value.integer = static_cast<int64_t>(number);
  char out[600];
  format_value_refusal(out, sizeof out, r);
  return out;
}

TEST(ValueRefusal, AnExactNumberIsShownAsItsDigits) {
  struct Case {
    Decimal64 number;
    const char* shown;
  };
  const Case cases[] = {
      {decimal64_from_parts(0, 125, -2), "\"1.25\" is not a date"},
      {decimal64_from_parts(1, 7, 0), "\"-7\" is not a date"},
      // 301 digits: the first 40 shown, then the mark, and the quote closes.
      {decimal64_from_parts(0, 1, 300), "\"1000000000000000000000000000000000000000...\" is not a date"},
  };
  for (const Case& c : cases) {
    const std::string message = refusal_of_decimal(c.number);
    EXPECT_NE(message.find(std::string("row 2, column \"born\": ") + c.shown), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace zeq
