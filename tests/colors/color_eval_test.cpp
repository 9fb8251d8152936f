// Colouring cells through col_eval_cell2: which line wins for each target,
// the scopes, the comparisons of every kind of value, the neighbours across
// rows, "today" from the colour clock, and `like` on large inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "colors/color_dates.h"
#include "colors/color_text.h"
#include "core/text_fold.h"
#include "zeq.h"

namespace {

ColorCell num(const char* name, double v) { return ColorCell{name, COL_CELL_NUMBER, v, nullptr}; }
ColorCell txt(const char* name, const char* v) { return ColorCell{name, COL_CELL_TEXT, 0, v}; }
ColorCell flag(const char* name, bool v) { return ColorCell{name, COL_CELL_BOOL, v ? 1.0 : 0.0, nullptr}; }
ColorCell date(const char* name, double day) { return ColorCell{name, COL_CELL_DATE, day, nullptr}; }
ColorCell kind(const char* name, int32_t k) { return ColorCell{name, k, 0, nullptr}; }

int64_t day_of(const char* text) {
  int64_t day = 0;
  EXPECT_TRUE(zeq::color_parse_date(text, 10, &day));
  return day;
}

struct Colours {
  int32_t text_color, text_level, fill_color, fill_level;
  bool operator==(const Colours&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Colours& c) {
  return os << "text " << c.text_color << "." << c.text_level << " fill " << c.fill_color << "." << c.fill_level;
}

constexpr Colours kPlain{0, 0, 0, 0};
constexpr Colours kRed{0, 0, 1, 1};

Colours eval(const CompiledColorRules* rules, const char* column, const std::vector<ColorCell>& row,
             const std::vector<ColorCell>* prev = nullptr, const std::vector<ColorCell>* next = nullptr,
             int32_t index = -1) {
  Colours c{-1, -1, -1, -1};
  col_eval_cell2(rules, column, index, row.data(), prev != nullptr ? prev->data() : nullptr,
                 next != nullptr ? next->data() : nullptr, static_cast<int32_t>(row.size()), &c.text_color,
                 &c.text_level, &c.fill_color, &c.fill_level);
  return c;
}

struct Rules {
  CompiledColorRules* rules;
  explicit Rules(const std::string& text, int32_t today = 0)
      : rules(col_compile(text.data(), static_cast<int32_t>(text.size()))) {
    col_set_today(rules, today);
  }
  ~Rules() { col_compiled_free(rules); }
};

struct Case {
  std::string rules;
  const char* column;
  std::vector<ColorCell> row;
  Colours expected;
};

const int64_t kToday = 2460315;  // 2024-01-05

TEST(ColorEval, OneCellAgainstItsRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"red: amount > 100", "amount", {num("amount", 150), num("id", 1)}, kRed},
      {"red: amount > 100", "id", {num("amount", 150), num("id", 1)}, kPlain},
      {"red: amount > 100", "amount", {num("amount", 100), num("id", 1)}, kPlain},
      {"red row: amount > 100", "id", {num("amount", 150), num("id", 1)}, kRed},
      {"green.2 col[a b]", "a", {num("a", 1), num("b", 2), num("c", 3)}, {0, 0, 2, 2}},
      {"green.2 col[a b]", "b", {num("a", 1), num("b", 2), num("c", 3)}, {0, 0, 2, 2}},
      {"green.2 col[a b]", "c", {num("a", 1), num("b", 2), num("c", 3)}, kPlain},
      // The first matching line of each target wins; a "none" line wins too.
      {"none: x = 0\nred: x >= 0", "x", {num("x", 0)}, {0, 0, 0, 1}},
      {"none: x = 0\nred: x >= 0", "x", {num("x", 5)}, kRed},
      {"blue.4 row: x > 1\nred: x > 1", "x", {num("x", 5)}, {0, 0, 3, 4}},
      {"text blue: x > 1\nyellow: x > 1", "x", {num("x", 2)}, {3, 1, 4, 1}},
      {"text blue: x > 1\ntext red.5: x > 0\nyellow.3 row: x > 1", "x", {num("x", 0.5)}, {1, 5, 0, 0}},
      // Empty and none.
      {"red: status is empty", "status", {kind("status", COL_CELL_EMPTY)}, kRed},
      {"red: status is empty", "status", {kind("status", COL_CELL_NONE)}, kRed},
      {"red: status is empty", "status", {txt("status", "")}, kPlain},
      {"red: status is none", "status", {kind("status", COL_CELL_EMPTY)}, kPlain},
      {"red: status is set", "status", {txt("status", "")}, kRed},
      {"red: status is set", "status", {kind("status", COL_CELL_NONE)}, kPlain},
      {"red: status is empty", "status", {kind("status", 77)}, kRed},
      {"red: status != \"done\"", "status", {kind("status", COL_CELL_NONE)}, kPlain},
      {"red: status != \"done\"", "status", {kind("status", COL_CELL_EMPTY)}, kPlain},
      {"red: status != \"done\"", "status", {txt("status", "open")}, kRed},
      {"red: status = \"\"", "status", {ColorCell{"status", COL_CELL_TEXT, 0, nullptr}}, kRed},
      // Texts: equality folds, ordering is by bytes.
      {"red: name = \"ABC\"", "name", {txt("name", "abc")}, kRed},
      {"red: name != \"ABC\"", "name", {txt("name", "abd")}, kRed},
      {"red: name < \"b\"", "name", {txt("name", "B")}, kRed},
      {"red: name < \"b\"", "name", {txt("name", "x")}, kPlain},
      {"red: name < \"ab\"", "name", {txt("name", "a")}, kRed},
      {"red: name >= \"ab\"", "name", {txt("name", "ab")}, kRed},
      {"red: name like \"%gmbh\"", "name", {txt("name", "Nord GmbH")}, kRed},
      {"red: name not like \"%gmbh\"", "name", {txt("name", "Nord AG")}, kRed},
      {"red: name like 5", "name", {txt("name", "5")}, kPlain},
      {"red: name = \"\xC3\x84RGER\"", "name", {txt("name", "\xC3\xA4rger")}, kRed},          // Ä ä
      {"red: name = \"\xD0\x96\"", "name", {txt("name", "\xD0\xB6")}, kRed},                  // Ж ж
      {"red: name = \"\xCE\xA3\xCE\x91\"", "name", {txt("name", "\xCF\x83\xCE\xB1")}, kRed},  // ΣΑ σα
      {"red: name like \"%\xC3\x84%\"", "name", {txt("name", "B\xC3\xA4R")}, kRed},
      {"red: name = \"1\"", "name", {num("name", 1)}, kPlain},
      // Numbers, bools and NaN.
      {"red: flag = true", "flag", {flag("flag", true)}, kRed},
      {"red: flag = true", "flag", {num("flag", 1)}, kRed},
      {"red: flag = false", "flag", {flag("flag", true)}, kPlain},
      {"red: flag + 1 = 2", "flag", {flag("flag", true)}, kRed},
      {"red: x != 1", "x", {num("x", nan)}, kRed},
      {"red: x = x", "x", {num("x", nan)}, kPlain},
      {"red: x <= 1", "x", {num("x", nan)}, kPlain},
      // Arithmetic; a division by zero is empty.
      {"red: a / 0 = 1", "a", {num("a", 5)}, kPlain},
      {"red: a / 0 is empty", "a", {num("a", 5)}, kRed},
      {"red: a / 0 != 1", "a", {num("a", 5)}, kPlain},
      {"red: a * 2 - b / 4 = 9", "a", {num("a", 5), num("b", 4)}, kRed},
      {"red: a + \"1\" is empty", "a", {num("a", 5)}, kRed},
      {"red: 10 - 2 - 3 = 5", "a", {num("a", 0)}, kPlain},  // no column: no subject
      {"red row: 10 - 2 - 3 = 5", "a", {num("a", 0)}, kRed},
      // Lists and ranges.
      {"red: x in (1, 2, 3)", "x", {num("x", 2)}, kRed},
      {"red: x in (1, 2, 3)", "x", {num("x", 4)}, kPlain},
      {"red: x in (\"A\", \"b\")", "x", {txt("x", "a")}, kRed},
      {"red: x between 1 and 5", "x", {num("x", 5)}, kRed},
      {"red: x between 1 and 5", "x", {num("x", 5.5)}, kPlain},
      {"red: not x between 1 and 5 and x > 0", "x", {num("x", 6)}, kRed},
      {"red: x = 1 or not (x = 2 or x = 3)", "x", {num("x", 3)}, kPlain},
      // A column the row lacks is an empty value.
      {"red row: missing is empty", "a", {num("a", 1)}, kRed},
      {"red row: missing != 1", "a", {num("a", 1)}, kPlain},
      {"red: missing = 1", "missing", {num("a", 1)}, kPlain},
      {"red: missing is empty", "missing", {num("a", 1)}, kRed},
      // Dates.
      {"red: due < today", "due", {date("due", static_cast<double>(kToday) - 1)}, kRed},
      {"red: due < today", "due", {date("due", static_cast<double>(kToday))}, kPlain},
      {"red: due = yesterday", "due", {date("due", static_cast<double>(kToday) - 1)}, kRed},
      {"red: due >= today - 2w", "due", {date("due", static_cast<double>(kToday) - 14)}, kRed},
      {"red: due >= today - 2w", "due", {date("due", static_cast<double>(kToday) - 15)}, kPlain},
      {"red: due = \"2024-01-05\"", "due", {date("due", static_cast<double>(day_of("2024-01-05")))}, kRed},
      {"red: due = \"5.1.2024\"", "due", {date("due", static_cast<double>(day_of("2024-01-05")))}, kPlain},
      {"red: due = 2024-01-05", "due", {txt("due", "2024-01-05")}, kRed},
      {"red: due != 2024-01-05", "due", {txt("due", "2024-1-5")}, kPlain},
      {"red: due = 2024-01-05", "due", {date("due", static_cast<double>(day_of("2024-01-05")) + 0.75)}, kRed},
      {"red: due = 2024-01-05", "due", {num("due", static_cast<double>(day_of("2024-01-05")))}, kPlain},
      {"red: due like \"2024%\"", "due", {date("due", static_cast<double>(kToday))}, kPlain},
      {"red: due < today", "due", {date("due", nan)}, kPlain},
      {"red: due < today", "due", {date("due", 1e300)}, kPlain},
  };
  for (const Case& c : cases) {
    Rules r(c.rules, static_cast<int32_t>(kToday));
    ASSERT_NE(r.rules, nullptr);
    EXPECT_EQ(eval(r.rules, c.column, c.row), c.expected) << c.rules << " / " << c.column;
  }
}

TEST(ColorEval, NeighboursAcrossRows) {
  const std::vector<ColorCell> above = {num("x", 0), num("y", 3)};
  const std::vector<ColorCell> row = {num("x", 5), num("y", 1)};
  const std::vector<ColorCell> below = {num("x", 9), num("y", 7)};
  const std::vector<ColorCell> big_above = {num("x", 0), num("y", 7)};
  struct N {
    std::string rules;
    const char* column;
    const std::vector<ColorCell>* prev;
    const std::vector<ColorCell>* next;
    bool red;
  };
  const N cases[] = {
      {"red: x > prev", "x", &above, &below, true},  // the last cell of the row above
      {"red: x > prev", "x", &big_above, &below, false},
      {"red: x > prev", "x", nullptr, nullptr, false},
      {"red: y < prev", "y", nullptr, nullptr, true},    // the cell to the left
      {"red row: next = 9", "y", &above, &below, true},  // past the last cell: the first one below
      {"red row: next = 9", "y", &above, nullptr, false},
      {"red row: next = 1", "x", nullptr, nullptr, true},
      {"red row: left is empty", "x", &above, &below, true},
      {"red row: right is empty", "y", &above, &below, true},
      {"red row: left = 5", "y", nullptr, nullptr, true},
      {"red row: above = 3 and below = 7", "y", &above, &below, true},
      {"red row: above = 0 and below = 9", "x", &above, &below, true},
      {"red row: above is empty", "x", nullptr, &below, true},
      {"red row: below is empty", "x", &above, nullptr, true},
      // Neighbours belong to the cell being coloured, also in a row line.
      {"red row: above > 1", "x", &above, &below, false},
      {"red row: above > 1", "y", &above, &below, true},
  };
  for (const N& c : cases) {
    Rules r(c.rules);
    EXPECT_EQ(col_uses_neighbors(r.rules), 1) << c.rules;
    EXPECT_EQ(eval(r.rules, c.column, row, c.prev, c.next), c.red ? kRed : kPlain) << c.rules << " / " << c.column;
  }
  // A column the row lacks has no place: prev falls back to the row above and next to the row below.
  Rules prev("red row: prev = 3 and next = 9");
  EXPECT_EQ(eval(prev.rules, "nothing", row, &above, &below), kRed);
  // An index past the row's end reads no cell of it.
  Rules left("red row: left is empty and right is empty and above is empty and below is empty");
  EXPECT_EQ(eval(left.rules, "x", row, &above, &below, 7), kRed);
  // The index given is used as it stands, even against the name.
  Rules by_index("red row: left = 5");
  EXPECT_EQ(eval(by_index.rules, "x", row, nullptr, nullptr, 1), kRed);
}

TEST(ColorEval, NullsAndEmptyRows) {
  Rules r("red row: x is empty");
  Colours c{9, 9, 9, 9};
  col_eval_cell(nullptr, "x", nullptr, 0, &c.text_color, &c.text_level, &c.fill_color, &c.fill_level);
  EXPECT_EQ(c, kPlain);
  col_eval_cell(r.rules, "x", nullptr, 3, &c.text_color, &c.text_level, &c.fill_color, &c.fill_level);
  EXPECT_EQ(c, kRed);
  col_eval_cell(r.rules, nullptr, nullptr, -5, nullptr, nullptr, nullptr, nullptr);
  const std::vector<ColorCell> row = {ColorCell{nullptr, COL_CELL_NUMBER, 1, nullptr}, num("x", 1)};
  Rules named("red: x = 1");
  EXPECT_EQ(eval(named.rules, "x", row), kRed);
}

constexpr int64_t kPinnedTime = 1704412800 + 86399;  // 2024-01-05 23:59:59 UTC

// An exporter asks the colour clock for today; tests pin it.
TEST(ColorEval, TodayFromThePinnedClock) {
  zeq::pin_color_time(kPinnedTime);
  Rules r("red: due = today\ngreen: due = today - 1d\nblue: due = today + 1w");
  col_set_today(r.rules, static_cast<int32_t>(zeq::color_today()));
  zeq::unpin_color_time();
  EXPECT_EQ(eval(r.rules, "due", {date("due", static_cast<double>(kToday))}), kRed);
  EXPECT_EQ(eval(r.rules, "due", {date("due", static_cast<double>(kToday) - 1)}), (Colours{0, 0, 2, 1}));
  EXPECT_EQ(eval(r.rules, "due", {date("due", static_cast<double>(kToday) + 7)}), (Colours{0, 0, 3, 1}));
  // Rules whose today was never set take day 0.
  Rules unset("red: due = today + 5d");
  EXPECT_EQ(eval(unset.rules, "due", {date("due", 5)}), kRed);
}

TEST(ColorLike, MatchesLikeTheEnginesPattern) {
  struct L {
    const char* text;
    const char* pattern;
    bool match;
  };
  const L cases[] = {
      {"abc", "abc", true},    {"abc", "ABC", true},      {"abc", "a%", true},
      {"abc", "%c", true},     {"abc", "%b%", true},      {"abc", "a%b%c", true},
      {"abc", "%%", true},     {"", "%", true},           {"", "", true},
      {"a", "", false},        {"", "a", false},          {"abc", "ab", false},
      {"ab", "a%b%", true},    {"aXbXc", "a%b%c", true},  {"ab", "%a%b%c", false},
      {"abcb", "%b", true},    {"aaa", "a%aa", true},     {"aa", "a%aa", false},
      {"abab", "ab%ab", true}, {"aba", "ab%ba", false},   {"xabcabd", "%abd", true},
      {"aab", "%ab", true},    {"abcabd", "%abd%", true}, {"ab", "%ba%", false},
  };
  for (const L& c : cases) {
    EXPECT_EQ(zeq::color_like(c.text, strlen(c.text), c.pattern, strlen(c.pattern)), c.match)
        << c.text << " like " << c.pattern;
  }
  // Against the engine's backtracking matcher over small random inputs,
  // malformed UTF-8 and folding pairs included.
  const char* pieces[] = {"a", "b", "%", "A", "\xC3\xA4", "\xC3\x84", "\xC3", "\xA4", "ab"};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    std::string pattern;
    for (int i = random() % 7; i > 0; --i) {
      const char* p = pieces[random() % std::size(pieces)];
      if (p[0] != '%') text += p;
    }
    for (int i = random() % 6; i > 0; --i) pattern += pieces[random() % std::size(pieces)];
    ASSERT_EQ(zeq::color_like(text.data(), text.size(), pattern.data(), pattern.size()),
              zeq::like_match(text.size(), text.data(), pattern.size(), pattern.data(), false))
        << text << " like " << pattern;
  }
}

// The work of `like` grows with the text and the pattern together, never
// with their product, whatever the pattern.
TEST(ColorLike, PathologicalPatternsStayLinear) {
  const std::string text(100000, 'a');
  const std::string patterns[] = {
      "%a%a%a%a%a%a%a%a%b",
      "%" + std::string(50, 'a') + "b",
      "%" + std::string(50000, 'a') + "b%",
      "%" + std::string(99999, 'a') + "b",
      std::string(50000, 'a') + "%" + std::string(50000, 'a') + "b",
      "%a%" + std::string(20000, 'a') + "%" + std::string(20000, 'a') + "%b",
  };
  for (const std::string& pattern : patterns) {
    const uint64_t before = zeq::color_like_steps();
    EXPECT_FALSE(zeq::color_like(text.data(), text.size(), pattern.data(), pattern.size())) << pattern.size();
    const uint64_t steps = zeq::color_like_steps() - before;
    EXPECT_LE(steps, 8 * (text.size() + pattern.size())) << pattern.size();
  }
  const std::string hit = "%" + std::string(50000, 'a') + "%";
  EXPECT_TRUE(zeq::color_like(text.data(), text.size(), hit.data(), hit.size()));
  // Through the rules, with the text in a cell.
  Rules r("red: t like \"%a%a%a%a%a%a%a%a%b\"\nblue: t like \"%a%a%a%a%a%a%a%a%\"");
  EXPECT_EQ(eval(r.rules, "t", {txt("t", text.c_str())}), (Colours{0, 0, 3, 1}));
  // The pattern in a cell.
  const std::string cell_pattern = "%" + std::string(99999, 'a') + "b";
  Rules p("red: t not like p");
  EXPECT_EQ(eval(p.rules, "t", {txt("t", text.c_str()), txt("p", cell_pattern.c_str())}), kRed);
}

}  // namespace
