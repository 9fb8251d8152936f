// The first syntax error of a program and the classes of error codes.
#include <gtest/gtest.h>

#include <string>

#include "core/error_catalogue.h"
#include "lang/tools/diagnose.h"

namespace zeq::test {
namespace {

// Checks how diagnose_text reports the first syntax error of a text, and how numeric error codes
// map to a class and a parent. The first two tests pass texts and read the filled Diagnostic; the
// last compares the lookup functions with every entry of the error catalogue.
TEST(Diagnose, FirstError) {
  Diagnostic d{};
  EXPECT_FALSE(diagnose_text("", 0, &d, true));
  EXPECT_FALSE(diagnose_text("; a\n; b\n", 8, &d, true));
  // A null Diagnostic is accepted when the text has no error to store.
  EXPECT_FALSE(diagnose_text("from t where [a > 1]", 20, nullptr, true));
  // With false as the last argument, text that merely stops too early is not an error. With true,
  // the next check reports it at the end of the text, offset 12.
  EXPECT_FALSE(diagnose_text("from t where [", 14, &d, false));

  ASSERT_TRUE(diagnose_text("from t where", 12, &d, true));
  EXPECT_EQ(d.code, ErrorCode::incomplete_input);
  EXPECT_EQ(d.diagnostic_class, DiagnosticClass::incomplete);
  EXPECT_EQ(d.start, 12u);

  const std::string ne = "from t where [a <> 1]";
  ASSERT_TRUE(diagnose_text(ne.data(), ne.size(), &d, true));
  EXPECT_EQ(d.code, ErrorCode::not_equal_spelling);
  EXPECT_EQ(d.diagnostic_class, DiagnosticClass::malformed);
  // Offsets start at 0 and the end is exclusive: "from t where [a " is 16 characters long and "<>"
  // covers 16 and 17. Line and column start at 1, hence column 17.
  EXPECT_EQ(d.start, 16u);
  EXPECT_EQ(d.end, 18u);
  EXPECT_EQ(d.line, 1u);
  EXPECT_EQ(d.column, 17u);
  EXPECT_STREQ(d.message, error_message(ErrorCode::not_equal_spelling));

  ASSERT_TRUE(diagnose_text("from a from b", 13, &d, true));
  EXPECT_EQ(d.code, ErrorCode::statement_same_line);
}

TEST(Diagnose, ErrorPastTheFirstBatch) {
  std::string text;
  for (int i = 0; i < 16; ++i) text += "from t" + std::to_string(i) + "\n";
  Diagnostic d{};
  EXPECT_FALSE(diagnose_text(text.data(), text.size(), &d, true));
  text += "from t where [a <> 1]\n";
  ASSERT_TRUE(diagnose_text(text.data(), text.size(), &d, true));
  EXPECT_EQ(d.code, ErrorCode::not_equal_spelling);
  // Sixteen valid statements come first, so the line number must count on from the start of the
  // text.
  EXPECT_EQ(d.line, 17u);
}

TEST(Diagnose, ClassesOfTheCatalogue) {
  EXPECT_EQ(diagnostic_class(40002), DiagnosticClass::other);
  EXPECT_EQ(diagnostic_class(80001), DiagnosticClass::unsupported);
  EXPECT_EQ(diagnostic_class(11301), DiagnosticClass::not_found);
  EXPECT_EQ(diagnostic_class(12302), DiagnosticClass::request);
  // Zero, an unknown number and a negative one all give none instead of failing.
  EXPECT_EQ(diagnostic_class(0), DiagnosticClass::none);
  EXPECT_EQ(diagnostic_class(12345), DiagnosticClass::none);
  EXPECT_EQ(diagnostic_class(-5), DiagnosticClass::none);
  EXPECT_EQ(dsl_error_parent(12302), ErrorCode::invalid_argument);
  EXPECT_EQ(dsl_error_parent(40002), ErrorCode::out_of_memory);
  EXPECT_EQ(dsl_error_parent(10001), ErrorCode::invalid_argument);
  // Every catalogue code against its parent in the catalogue.
  for (uint64_t i = 0; i < kErrorCatalogueSize; ++i) {
    ErrorCode code = error_code_at_ordinal(i);
    int64_t c = static_cast<int64_t>(code);
    // Zero is no error and has no class to compare; it is checked after the loop.
    if (c == 0) continue;
    ASSERT_TRUE(dsl_is_known_error_code(c));
    ErrorProps props = error_props(code);
    uint32_t parent = static_cast<uint32_t>(dsl_error_parent(c));
    // An entry may have no parent in the catalogue. Then the parent is not compared, but the
    // looked-up value still serves to choose the class below.
    if (props.parent != 0) {
      EXPECT_EQ(parent, props.parent) << c;
    }
    DiagnosticClass want = DiagnosticClass::other;
    // This code is tested before its group, because it has a class of its own.
    if (code == ErrorCode::incomplete_input) {
      want = DiagnosticClass::incomplete;
    } else if (props.group == 1) {
      // Within group 1 the parent decides, and a parent other than these three means request.
      want = parent == 10005   ? DiagnosticClass::malformed
             : parent == 10002 ? DiagnosticClass::not_found
             : parent == 10004 ? DiagnosticClass::invalid_value
                               : DiagnosticClass::request;
    } else if (props.group == 8) {
      want = DiagnosticClass::unsupported;
    }
    EXPECT_EQ(diagnostic_class(c), want) << c;
  }
  // Zero counts as a known code although its class is none.
  EXPECT_TRUE(dsl_is_known_error_code(0));
  EXPECT_FALSE(dsl_is_known_error_code(12345));
}

}  // namespace
}  // namespace zeq::test
