// The validator's answers and error offsets, line by line, through
// col_validate; and the lexer's tokens where the offsets depend on them.
#include <gtest/gtest.h>

#include <string>

#include "colors/color_lexer.h"
#include "zeq.h"

namespace {

struct Case {
  std::string line;
  int32_t result;
  int32_t offset;
};

TEST(ColorGrammar, ValidatorAnswersAndErrorOffsets) {
  const Case cases[] = {
      {"red: amount > 100", 0, 0},
      {"red col[amount]", 0, 0},
      {"red", -17101, 3},
      {"red row", -17101, 7},
      {"red   ", -17101, 3},
      {"Red: x = 1", -17101, 0},
      {"red.6: x = 1", -17101, 4},
      {"red.0: x = 1", -17101, 4},
      {"red.10: x = 1", -17101, 4},
      {"red.: x = 1", -17101, 4},
      {"red.", -17101, 4},
      {"red . 3: x = 1", 0, 0},
      {"text: x = 1", -17101, 4},
      {"text", -17101, 4},
      {"text.red: x = 1", -17101, 0},
      {"text yellow.5 row: x = 1", 0, 0},
      {"none: x = 0", 0, 0},
      {"red x = 1", -17101, 4},
      {"red: x", -17101, 6},
      {"red: ", -17101, 4},
      {"red: (a + b) > 3", -17101, 11},
      {"red: (x = 1", -17101, 11},
      {"red: (x = 1 or (y = 2)) and not z is set", 0, 0},
      {"red: x > -5", -17101, 9},
      {"red: x > 0 - 5", 0, 0},
      {"red: x * 2 + y / 3 - 1 >= 7.25", 0, 0},
      {"red: x <> 1", -17101, 7},
      {"red: x ! 1", -17101, 7},
      {"red: x != 1", 0, 0},
      {"red: name = \"abc", -17101, 12},
      {"red: name = \"a\\\"b\"", 0, 0},
      {"red: name = \"abc\\", -17101, 12},
      {"red: x is not empty", -17101, 10},
      {"red: x is", -17101, 9},
      {"red: not x is empty", 0, 0},
      {"red: not not x is none", 0, 0},
      {"red: x in ()", -17101, 11},
      {"red: x in (1, 2, 3)", 0, 0},
      {"red: x in (1, 2", -17101, 15},
      {"red: x in 1", -17101, 10},
      {"red: x in (1 2)", -17101, 13},
      {"red: due >= today - 2w", 0, 0},
      {"red: due >= yesterday + 3d", 0, 0},
      {"red: due >= today - 2", -17101, 21},
      {"red: due >= today - 2 ", -17101, 21},
      {"red: due >= today - 2x", -17101, 21},
      {"red: due >= today -", -17101, 19},
      {"red: due >= today - d", -17101, 20},
      {"red: due >= today", 0, 0},
      {"red: a = 1 ; later", 0, 0},
      {"red: a = 1 ;", 0, 0},
      {"red col[a, b]", -17101, 9},
      {"red col[a b.c _d]", 0, 0},
      {"red col[]", -17101, 8},
      {"red col a", -17101, 8},
      {"red col[a", -17101, 9},
      {"red col[a]: x = 1", 0, 0},
      {"red col[a] x", -17101, 11},
      {"red: x between 1 and 5 and y = 2", 0, 0},
      {"red: x between 1", -17101, 16},
      {"red: x between 1 or 2", -17101, 17},
      {"red: x like \"%a\"", 0, 0},
      {"red: x not like \"%a\"", 0, 0},
      {"red: x not 5", -17101, 11},
      {"red: x like", -17101, 11},
      {"", -17101, 0},
      {"   ", -17101, 0},
      {"; disabled rule", -17101, 0},
      {"red: 2024-13-45 = d", 0, 0},
      {"red: 2024-01-015 = d", 0, 0},
      {"red: x = 1 2", -17101, 11},
      {"red: x = 1 or", -17101, 13},
      {"red: a.b = 1", 0, 0},
      {"red: a. = 1", -17101, 6},
      {"red: a.1 = 1", -17101, 6},
      {"red:\nx =\r\n1", 0, 0},
      {"red: x = \xC3\xA9", -17101, 9},
      {"red: x = #", -17101, 9},
      {"red: x = 'a'", -17101, 9},
      {"red: x = true and y = false", 0, 0},
      {"red: left = right or above = below or prev = next", 0, 0},
  };
  for (const Case& c : cases) {
    int32_t offset = -1;
    EXPECT_EQ(col_validate(c.line.data(), static_cast<int32_t>(c.line.size()), &offset), c.result) << c.line;
    EXPECT_EQ(offset, c.offset) << c.line;
  }
}

// A day offset must stay within a million days either way, weeks counted
// as seven days; the error stands at the number.
TEST(ColorGrammar, DayOffsetsBeyondAMillionDaysAreRefusedAtTheNumber) {
  const Case cases[] = {
      {"red: x = today + 1000000d", 0, 0},
      {"red: x = today - 1000000.9d", 0, 0},
      {"red: x = today + 1000001d", -17101, 17},
      {"red: x = today - 142857w", 0, 0},
      {"red: x = today - 142858w", -17101, 17},
      {"red: x = yesterday + 99999999999999999999999999999d", -17101, 21},
      {"red: x = today + 1" + std::string(400, '0') + "d", -17101, 17},
  };
  for (const Case& c : cases) {
    int32_t offset = -1;
    EXPECT_EQ(col_validate(c.line.data(), static_cast<int32_t>(c.line.size()), &offset), c.result) << c.line;
    EXPECT_EQ(offset, c.offset) << c.line;
  }
}

std::string scope_of_words(int words) {
  std::string line = "red col[";
  for (int i = 0; i < words; ++i) line += " w";
  return line + "]";
}

TEST(ColorGrammar, TokenLimit) {
  int32_t offset = -1;
  // red col [ ... ] is four tokens around the words.
  const std::string full = scope_of_words(124);
  EXPECT_EQ(col_validate(full.data(), static_cast<int32_t>(full.size()), &offset), 0);
  const std::string over = scope_of_words(125);
  EXPECT_EQ(col_validate(over.data(), static_cast<int32_t>(over.size()), &offset), -17102);
  EXPECT_EQ(offset, 0);
  // A bad token among the first 129 is reported as such; after them it is never read.
  std::string bad = over;
  bad[10] = '#';
  EXPECT_EQ(col_validate(bad.data(), static_cast<int32_t>(bad.size()), &offset), -17101);
  EXPECT_EQ(offset, 10);
  const std::string late = scope_of_words(126) + " #";
  EXPECT_EQ(col_validate(late.data(), static_cast<int32_t>(late.size()), &offset), -17102);
  EXPECT_EQ(offset, 0);
  // A huge line is read only up to its 129th token.
  const std::string huge = scope_of_words(200000);
  EXPECT_EQ(col_validate(huge.data(), static_cast<int32_t>(huge.size()), &offset), -17102);
}

TEST(ColorGrammar, ArgumentRefusals) {
  int32_t offset = -1;
  EXPECT_EQ(col_validate(nullptr, 0, &offset), -10001);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(col_validate("red: x = 1", -1, &offset), -10001);
  EXPECT_EQ(col_validate("red: x = 1", 10, nullptr), 0);
  EXPECT_EQ(col_validate("red", 3, nullptr), -17101);
}

TEST(ColorLexer, TokensAndTheirExtents) {
  using K = zeq::ColorTokenKind;
  struct Lex {
    std::string text;
    std::vector<std::pair<K, std::string>> tokens;
  };
  const Lex cases[] = {
      {"orders.total a. a.1",
       {{K::word, "orders.total"}, {K::word, "a"}, {K::dot, "."}, {K::word, "a"}, {K::dot, "."}, {K::number, "1"}}},
      {"2024-01-05 2024-01-051 12.5 12. 3",
       {{K::date, "2024-01-05"},
        {K::number, "2024"},
        {K::minus, "-"},
        {K::number, "01"},
        {K::minus, "-"},
        {K::number, "051"},
        {K::number, "12.5"},
        {K::number, "12"},
        {K::dot, "."},
        {K::number, "3"}}},
      {"<= < >= > = != <> !",
       {{K::comparison, "<="},
        {K::comparison, "<"},
        {K::comparison, ">="},
        {K::comparison, ">"},
        {K::comparison, "="},
        {K::comparison, "!="},
        {K::bad, "<>"},
        {K::bad, "!"}}},
      {"\"a\\\"b\" \"open", {{K::text, "\"a\\\"b\""}, {K::bad, "\"open"}}},
      {"x;y", {{K::word, "x"}}},
      {"\xC3\xA9x", {{K::bad, "\xC3"}, {K::bad, "\xA9"}, {K::word, "x"}}},
  };
  for (const Lex& c : cases) {
    zeq::ColorLexer lexer{c.text.data(), c.text.size(), 0};
    for (const auto& [kind, text] : c.tokens) {
      const zeq::ColorToken t = zeq::color_lex_next(lexer);
      EXPECT_EQ(t.kind, kind) << c.text << " at " << text;
      EXPECT_EQ(c.text.substr(t.start, t.length), text) << c.text;
    }
    const zeq::ColorToken end = zeq::color_lex_next(lexer);
    EXPECT_EQ(end.kind, K::end) << c.text;
    EXPECT_EQ(zeq::color_lex_next(lexer).start, end.start);
  }
}

}  // namespace
