#include <gtest/gtest.h>

#include <string>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

constexpr int32_t kTooLarge = 10008;
constexpr const char* kDepth = "the statement nests too deeply: at most 1000 levels of brackets, operators and verbs";

std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

void expect_too_deep(const std::string& text) {
  Outcome o = parse_text(text);
  EXPECT_EQ(o.code, kTooLarge) << o.shown;
  EXPECT_EQ(o.message, kDepth);
}

TEST(Depth, MegabyteOfParentheses) {
  std::string text = "from t where [" + std::string(1 << 20, '(');
  Outcome o = parse_text(text);
  EXPECT_EQ(o.code, kTooLarge);
  EXPECT_EQ(o.message, kDepth);
  EXPECT_EQ(text[o.start], '(');
  EXPECT_LT(o.start, 2000u);  // stopped at the offending bracket, not at the end
}

TEST(Depth, LongRunsOfPrefixOperators) {
  expect_too_deep("from t where [" + repeat("not ", 100000) + "x]");
  expect_too_deep("from t where [x = " + repeat("-", 100000) + "1]");
  expect_too_deep("from t show [x: " + repeat("upper(", 100000) + "y" + repeat(")", 100000) + "]");
}

TEST(Depth, LongChains) {
  expect_too_deep("from t where [a" + repeat(" or a", 99999) + "]");
  expect_too_deep("from t where [a" + repeat(" and a", 99999) + "]");
  expect_too_deep("from t where [a" + repeat(" + a", 99999) + " = 1]");
  expect_too_deep("from t where [a" + repeat(" * a", 99999) + " = 1]");
  expect_too_deep("from t where [" + repeat("a ", 100000) + "]");
  expect_too_deep("from t where [a in [b" + repeat(", b", 99999) + "]]");
  expect_too_deep("from t where [a in [1" + repeat(", 1", 5000) + ", b]]");
  expect_too_deep("from t show [x: join [" + repeat("a ", 100000) + "]]");
}

TEST(Depth, NestedSubqueriesAndBlocks) {
  expect_too_deep("from t where [" + repeat("a in [from t where [", 20000) + "b");
  expect_too_deep("from t show [x: " + repeat("prev(a, [", 20000) + "b");
  expect_too_deep("from t show [x: " + repeat("cases [a then ", 20000) + "b");
  expect_too_deep("from t show [x: " + repeat("match a [1 then ", 20000) + "b");
  expect_too_deep("from t where [x = " + repeat("(a = ", 20000) + "b");
}

TEST(Depth, PipelineOfVerbs) {
  Outcome thousand = parse_text("from t" + repeat(" take 1", 1000));
  EXPECT_TRUE(thousand.ok) << thousand.code;
  std::string text = "from t" + repeat(" take 1", 1001);
  Outcome o = parse_text(text);
  EXPECT_EQ(o.code, kTooLarge);
  EXPECT_EQ(o.message, kDepth);
  EXPECT_EQ(o.start, text.size() - 6);  // the 1001st take
  Outcome lines = parse_text("from t" + repeat("\n  where [a]", 1001));
  EXPECT_EQ(lines.code, kTooLarge);
}

TEST(Depth, DeepButLegalNestingParses) {
  Outcome parens = parse_text("from t where [" + repeat("(", 900) + "x" + repeat(")", 900) + "]");
  EXPECT_TRUE(parens.ok) << parens.code;
  Outcome chain = parse_text("from t where [a" + repeat(" or a", 900) + "]");
  EXPECT_TRUE(chain.ok) << chain.code;
  Outcome list = parse_text("from t where [a in [1" + repeat(", 1", 60000) + "]]");
  EXPECT_TRUE(list.ok) << list.code;  // a value list is flat
  Outcome shows = parse_text("from t show [" + repeat("a: 1 ", 1) + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "c" + std::to_string(i) + " ";
    return s;
  }() + "]");
  EXPECT_TRUE(shows.ok) << shows.code;
}

TEST(Depth, LimitOfTheInList) {
  // 65,535 values fill the list; one more switches to comparisons, which nest too deeply.
  Outcome full = parse_text("from t where [a in [1" + repeat(", 1", 65534) + "]]");
  EXPECT_TRUE(full.ok) << full.code;
  Outcome over = parse_text("from t where [a in [1" + repeat(", 1", 65535) + "]]");
  EXPECT_EQ(over.code, kTooLarge);
}

}  // namespace
}  // namespace zeq::test
