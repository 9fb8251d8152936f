// Rule sheets as a host edits them through the col_* exports: splitting and
// joining lines, the kinds of lines, enabling and disabling, and the
// buffer and argument refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeq.h"

namespace {

std::string serialize(const ColorSheet* sheet) {
  int32_t length = -1;
  EXPECT_EQ(col_serialize(sheet, nullptr, 0, &length), -10009);
  std::string text(static_cast<size_t>(length) + 1, '?');
  EXPECT_EQ(col_serialize(sheet, text.data(), length + 1, &length), 0);
  EXPECT_EQ(text[static_cast<size_t>(length)], '\0');
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string line_text(const ColorSheet* sheet, int32_t index, int32_t* kind = nullptr) {
  char buffer[256];
  int32_t length = 0;
  int32_t k = -1;
  EXPECT_EQ(col_line_get(sheet, index, &k, buffer, sizeof buffer, &length), 0);
  if (kind != nullptr) *kind = k;
  return std::string(buffer, static_cast<size_t>(length));
}

ColorSheet* open(const std::string& text) { return col_open(text.data(), static_cast<int32_t>(text.size())); }

TEST(ColorSheet, OpenSplitsAtLineFeedsAndSerializeJoinsThem) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string back;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"a", {"a"}, "a"},
      {"a\n", {"a", ""}, "a\n"},
      {"a\r\nb\n", {"a", "b", ""}, "a\nb\n"},
      {"\r", {""}, ""},
      {"\n\n", {"", "", ""}, "\n\n"},
      {"red: x > 1\r\r\n; off", {"red: x > 1\r", "; off"}, "red: x > 1\r\n; off"},
  };
  for (const Case& c : cases) {
    ColorSheet* sheet = open(c.text);
    ASSERT_NE(sheet, nullptr);
    ASSERT_EQ(col_line_count(sheet), static_cast<int32_t>(c.lines.size())) << c.text;
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(line_text(sheet, static_cast<int32_t>(i)), c.lines[i]);
    EXPECT_EQ(serialize(sheet), c.back) << c.text;
    col_close(sheet);
  }
  ColorSheet* empty = col_open(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(col_line_count(empty), 0);
  char one[1] = {'x'};
  int32_t length = -1;
  EXPECT_EQ(col_serialize(empty, one, 1, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(one[0], '\0');
  col_close(empty);
  EXPECT_EQ(col_open("a", -1), nullptr);
}

TEST(ColorSheet, KindsFollowTheFirstNonBlankByte) {
  ColorSheet* sheet = open("\n  \t\n  ; red: x > 1\nred: x > 1\n\v");
  const int32_t expected[] = {0, 0, 1, 2, 2};
  ASSERT_EQ(col_line_count(sheet), 5);
  for (int32_t i = 0; i < 5; ++i) {
    int32_t kind = -1;
    line_text(sheet, i, &kind);
    EXPECT_EQ(kind, expected[i]) << i;
  }
  col_close(sheet);
}

TEST(ColorSheet, EnablingAndDisablingRewriteTheLine) {
  struct Case {
    std::string line;
    int32_t enabled;
    std::string after;
    int32_t kind;
  };
  const Case cases[] = {
      {"red: x > 1", 0, "; red: x > 1", 1},
      {"; red: x > 1", 1, "red: x > 1", 2},
      {"  ;x", 1, "x", 2},
      {";; x", 1, "; x", 1},
      {";", 1, "", 0},
      {"; ", 1, "", 0},
      {";  x", 1, " x", 2},
      {"  ", 0, ";   ", 1},
      {"", 0, "; ", 1},
      {"red: x > 1", 1, "red: x > 1", 2},
      {"  ; off", 0, "  ; off", 1},
      {"", 1, "", 0},
  };
  for (const Case& c : cases) {
    ColorSheet* sheet = col_open(nullptr, 0);
    ASSERT_EQ(col_line_add(sheet, c.line.data(), static_cast<int32_t>(c.line.size())), 0);
    ASSERT_EQ(col_line_set_enabled(sheet, 0, c.enabled), 0) << c.line;
    int32_t kind = -1;
    EXPECT_EQ(line_text(sheet, 0, &kind), c.after) << c.line;
    EXPECT_EQ(kind, c.kind) << c.line;
    col_close(sheet);
  }
}

TEST(ColorSheet, DisableThenEnableRoundTripsEveryRuleLine) {
  const std::string text = "red: amount > 100\ntext blue row: status = \"late\"\n\tgreen.2 col[a b]\n\n  ; note";
  ColorSheet* sheet = open(text);
  const int32_t n = col_line_count(sheet);
  for (int round = 0; round < 3; ++round) {
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(col_line_set_enabled(sheet, i, 0), 0);
    for (int32_t i = 0; i < n; ++i) {
      int32_t kind = -1;
      line_text(sheet, i, &kind);
      EXPECT_EQ(kind, 1) << i;
    }
    // Twice: the second disable changes nothing.
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(col_line_set_enabled(sheet, i, 0), 0);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(col_line_set_enabled(sheet, i, 7), 0);
  }
  // The rules are back; the comment line and the blank line lost their disabled mark only.
  EXPECT_EQ(line_text(sheet, 0), "red: amount > 100");
  EXPECT_EQ(line_text(sheet, 1), "text blue row: status = \"late\"");
  EXPECT_EQ(line_text(sheet, 2), "\tgreen.2 col[a b]");
  EXPECT_EQ(line_text(sheet, 3), "");
  EXPECT_EQ(line_text(sheet, 4), "note");
  col_close(sheet);
}

TEST(ColorSheet, AddAndDeleteKeepTheOrder) {
  ColorSheet* sheet = col_open(nullptr, 0);
  for (int i = 0; i < 40; ++i) {
    const std::string line = "red: x = " + std::to_string(i);
    ASSERT_EQ(col_line_add(sheet, line.data(), static_cast<int32_t>(line.size())), 0);
  }
  ASSERT_EQ(col_line_add(sheet, "a\nb", 3), 0);  // copied as it stands
  EXPECT_EQ(col_line_count(sheet), 41);
  EXPECT_EQ(col_line_delete(sheet, 0), 0);
  EXPECT_EQ(col_line_delete(sheet, 38), 0);
  EXPECT_EQ(col_line_count(sheet), 39);
  EXPECT_EQ(line_text(sheet, 0), "red: x = 1");
  EXPECT_EQ(line_text(sheet, 37), "red: x = 38");
  EXPECT_EQ(line_text(sheet, 38), "a\nb");
  EXPECT_EQ(col_line_add(sheet, nullptr, 0), 0);
  EXPECT_EQ(line_text(sheet, 39), "");
  col_close(sheet);
}

TEST(ColorSheet, RefusalsNameTheArgument) {
  ColorSheet* sheet = open("abcde");
  char buffer[8];
  int32_t kind = -1;
  int32_t length = -1;
  EXPECT_EQ(col_line_get(sheet, 0, &kind, buffer, 5, &length), -10009);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(col_line_get(sheet, 0, &kind, nullptr, 6, &length), -10009);
  EXPECT_EQ(col_line_get(sheet, 0, &kind, buffer, 0, &length), -10009);
  EXPECT_EQ(col_line_get(sheet, 0, nullptr, buffer, 6, nullptr), 0);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(col_line_get(sheet, 1, &kind, buffer, 8, &length), -10001);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(col_line_get(sheet, -1, &kind, buffer, 8, &length), -10001);
  EXPECT_EQ(col_line_get(nullptr, 0, &kind, buffer, 8, &length), -10001);

  EXPECT_EQ(col_line_delete(sheet, 1), -10001);
  EXPECT_EQ(col_line_delete(sheet, -1), -10001);
  EXPECT_EQ(col_line_delete(nullptr, 0), -10001);
  EXPECT_EQ(col_line_count(sheet), 1);
  EXPECT_EQ(col_line_set_enabled(sheet, 1, 0), -10001);
  EXPECT_EQ(col_line_set_enabled(sheet, -1, 0), -10001);
  EXPECT_EQ(col_line_set_enabled(nullptr, 0, 0), -10001);
  EXPECT_EQ(col_line_add(sheet, "x", -1), -10001);
  EXPECT_EQ(col_line_add(sheet, nullptr, 1), -10001);
  EXPECT_EQ(col_line_add(nullptr, "x", 1), -10001);
  EXPECT_EQ(col_line_count(sheet), 1);
  EXPECT_EQ(col_line_count(nullptr), 0);

  length = -1;
  EXPECT_EQ(col_serialize(nullptr, buffer, 8, &length), -10001);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(col_serialize(sheet, buffer, -1, &length), -10001);
  EXPECT_EQ(col_serialize(sheet, buffer, 5, &length), -10009);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(col_serialize(sheet, buffer, 6, nullptr), 0);
  EXPECT_STREQ(buffer, "abcde");
  col_close(sheet);
  col_close(nullptr);
}

}  // namespace
