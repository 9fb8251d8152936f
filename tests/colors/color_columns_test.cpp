// Column checks and completion of a rule editor, through the col_* exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeq.h"

namespace {

int32_t check(const std::string& line, const std::vector<const char*>& names, int32_t* offset) {
  return col_validate_with_columns(line.data(), static_cast<int32_t>(line.size()), names.data(),
                                   static_cast<int32_t>(names.size()), offset);
}

TEST(ColorColumns, EveryColumnWordMustNameAGivenColumn) {
  struct Case {
    std::string line;
    std::vector<const char*> names;
    int32_t result;
    int32_t offset;
  };
  const std::vector<const char*> amount_id = {"amount", "id"};
  const Case cases[] = {
      {"red: amount > 1", amount_id, 0, 0},
      {"red: Amount > 1", amount_id, -11302, 5},
      {"red col[amount total]", amount_id, -11302, 15},
      {"red col[amount total]", {}, -11302, 8},
      {"red col[amount id]: id > 1 and amount < 2", amount_id, 0, 0},
      {"red: x = today - 1d", {"x"}, 0, 0},
      {"red: x = 1", {}, -11302, 5},
      {"red: 1 = 1", {}, 0, 0},
      {"red: x", {"x"}, -17101, 6},
      {"red: x = 1 and y = 2", {nullptr, "x"}, -11302, 15},
      {"red: o.total > 1", {"o.total"}, 0, 0},
      {"text red row: empty = none", {}, 0, 0},
      {"red: left > prev and next < right", {}, 0, 0},
      {"red: \"text\" = 2024-01-01", {}, 0, 0},
      {"red col[a]: b = 1", {"a"}, -11302, 12},
  };
  for (const Case& c : cases) {
    int32_t offset = -1;
    EXPECT_EQ(check(c.line, c.names, &offset), c.result) << c.line;
    EXPECT_EQ(offset, c.offset) << c.line;
  }
  int32_t offset = -1;
  EXPECT_EQ(col_validate_with_columns(nullptr, 0, nullptr, 0, &offset), -10001);
  EXPECT_EQ(col_validate_with_columns("red: x = 1", -1, nullptr, 0, &offset), -10001);
  EXPECT_EQ(col_validate_with_columns("red: x = 1", 10, nullptr, 1, &offset), -10001);
  EXPECT_EQ(col_validate_with_columns("red: x = 1", 10, amount_id.data(), -1, &offset), -10001);
  EXPECT_EQ(col_validate_with_columns("red: 1 = 1", 10, nullptr, 0, nullptr), 0);
}

struct Completion {
  std::string text;
  int32_t cursor;
  std::vector<int32_t> indexes;
  int32_t start;
  int32_t prefix_length;
};

TEST(ColorColumns, CompletionOffersNamesForTheWordAtTheCursor) {
  const std::vector<const char*> names = {"amount", "id", "Amount2", nullptr, "due.date"};
  const Completion cases[] = {
      {"red: am", 7, {0, 2}, 5, 2},           {"red: AM", 7, {0, 2}, 5, 2},
      {"red: ", 5, {0, 1, 2, 4}, 5, 0},       {"red: amount > 1 and i", 21, {1}, 20, 1},
      {"red: due.d", 10, {4}, 5, 5},          {"red: amountx", 12, {}, 5, 7},
      {"red: amxyz", 7, {0, 2}, 5, 2},        {"red am", 6, {}, 6, 0},
      {"red: a > 1 ; am", 15, {}, 15, 0},     {"red: x = \"am", 12, {}, 12, 0},
      {"red: x = \"am\" and", 11, {}, 11, 0}, {"red: x = \"am\" and a", 19, {0, 2}, 18, 1},
      {"red: x = 12", 11, {}, 11, 0},         {"red: x # am", 11, {0, 2}, 9, 2},
      {"red: a\nblue: i", 14, {1}, 13, 1},    {"red: a\nblue i", 13, {}, 13, 0},
      {"red: am", 99, {0, 2}, 5, 2},          {"red: am", -4, {}, -4, 0},
  };
  for (const Completion& c : cases) {
    int32_t results[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int32_t start = -7;
    int32_t prefix = -7;
    const int32_t n = col_complete_columns(c.text.data(), static_cast<int32_t>(c.text.size()), c.cursor, names.data(),
                                           static_cast<int32_t>(names.size()), results, 8, &start, &prefix);
    ASSERT_EQ(n, static_cast<int32_t>(c.indexes.size())) << c.text << " @" << c.cursor;
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(results[i], c.indexes[static_cast<size_t>(i)]) << c.text;
    EXPECT_EQ(start, c.start) << c.text;
    EXPECT_EQ(prefix, c.prefix_length) << c.text;
  }
}

TEST(ColorColumns, CompletionStopsAtTheCapacityAndRefusesQuietly) {
  const std::vector<const char*> names = {"a1", "a2", "a3"};
  const std::string text = "red: a";
  int32_t results[2] = {-1, -1};
  int32_t start = -1;
  int32_t prefix = -1;
  EXPECT_EQ(col_complete_columns(text.data(), 6, 6, names.data(), 3, results, 2, &start, &prefix), 2);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(col_complete_columns(text.data(), 6, 6, names.data(), 3, results, 0, &start, &prefix), 0);
  EXPECT_EQ(start, 6);
  EXPECT_EQ(prefix, 0);
  EXPECT_EQ(col_complete_columns(text.data(), 6, 6, names.data(), 3, nullptr, 2, &start, &prefix), 0);
  EXPECT_EQ(col_complete_columns(text.data(), 6, 6, nullptr, 3, results, 2, &start, &prefix), 0);
  EXPECT_EQ(col_complete_columns(nullptr, 6, 6, names.data(), 3, results, 2, &start, &prefix), 0);
  EXPECT_EQ(col_complete_columns(text.data(), -1, 6, names.data(), 3, results, 2, &start, &prefix), 0);
  EXPECT_EQ(col_complete_columns(text.data(), 6, 6, names.data(), 0, results, 2, nullptr, nullptr), 0);
}

}  // namespace
