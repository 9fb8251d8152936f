// What compilation makes of rule texts: which lines are kept, their target,
// level and scope, the subject and the postfix code; the dates and the day
// offsets of "today".
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "colors/color_compile.h"
#include "colors/color_dates.h"
#include "core/memory.h"
#include "zeq.h"

namespace zeq {
namespace {

using Op = ColorNodeOp;

struct Compiled {
  CompiledColorRules* rules;
  explicit Compiled(const std::string& text) : rules(compile_color_rules(text.data(), text.size())) {}
  ~Compiled() { free_compiled_rules(rules); }
  const CompiledColorLine& line(uint64_t i) const { return rules->lines[i]; }
};

std::vector<Op> ops(const CompiledColorLine& line) {
  std::vector<Op> out;
  for (uint64_t i = 0; i < line.code_count; ++i) out.push_back(line.code[i].op);
  return out;
}

TEST(ColorCompile, KeepsOnlyTheLinesThatParse) {
  Compiled c("red: x > 1\n; red: x > 2\nred: x >\n\nblue: y = 2024-13-01\ngreen: y = 2\r\n");
  ASSERT_NE(c.rules, nullptr);
  ASSERT_EQ(c.rules->count, 2u);
  EXPECT_EQ(c.line(0).color, RuleColor::red);
  EXPECT_EQ(c.line(1).color, RuleColor::green);
  EXPECT_EQ(c.line(1).code[1].number, 2);

  Compiled empty("");
  ASSERT_NE(empty.rules, nullptr);
  EXPECT_EQ(empty.rules->count, 0u);
  EXPECT_EQ(col_uses_neighbors(reinterpret_cast<::CompiledColorRules*>(empty.rules)), 0);
}

TEST(ColorCompile, HeadsGiveTargetLevelAndScope) {
  Compiled c("red col[a b a]\nyellow.5 row: left > 0\ntext none.3: q is set\nblue . 2 col[x]: y = 1");
  ASSERT_EQ(c.rules->count, 4u);
  const CompiledColorLine& cols = c.line(0);
  EXPECT_EQ(cols.scope, ColorScope::columns);
  ASSERT_EQ(cols.column_count, 3u);
  EXPECT_STREQ(cols.columns[0], "a");
  EXPECT_STREQ(cols.columns[1], "b");
  EXPECT_STREQ(cols.columns[2], "a");
  EXPECT_EQ(cols.unconditional, 1);
  EXPECT_EQ(cols.code_count, 0u);
  EXPECT_EQ(cols.subject, nullptr);
  EXPECT_EQ(cols.level, 1);

  const CompiledColorLine& row = c.line(1);
  EXPECT_EQ(row.level, 5);
  EXPECT_EQ(row.scope, ColorScope::row);
  EXPECT_EQ(row.subject, nullptr);
  EXPECT_EQ((ops(row)), (std::vector<Op>{Op::neighbor, Op::number, Op::compare}));
  EXPECT_EQ(row.code[0].number, 0);
  EXPECT_EQ(c.rules->uses_neighbors, 1);

  EXPECT_EQ(c.line(2).text, 1);
  EXPECT_EQ(c.line(2).color, RuleColor::none);
  EXPECT_EQ(c.line(2).level, 3);
  EXPECT_STREQ(c.line(2).subject, "q");
  EXPECT_EQ(c.line(3).level, 2);
  EXPECT_EQ(c.line(3).unconditional, 0);
  EXPECT_STREQ(c.line(3).subject, "y");
}

TEST(ColorCompile, ConditionsBecomePostfixCode) {
  struct Case {
    std::string line;
    std::vector<Op> code;
    const char* subject;
  };
  const Case cases[] = {
      {"red: amount > 0 and amount < 10",
       {Op::column, Op::number, Op::compare, Op::column, Op::number, Op::compare, Op::op_and},
       "amount"},
      {"red: a = 1 or b = 2 or c = 3",
       {Op::column, Op::number, Op::compare, Op::column, Op::number, Op::compare, Op::op_or, Op::column, Op::number,
        Op::compare, Op::op_or},
       "a"},
      {"red: a = 1 or b = 2 and c = 3",
       {Op::column, Op::number, Op::compare, Op::column, Op::number, Op::compare, Op::column, Op::number, Op::compare,
        Op::op_and, Op::op_or},
       "a"},
      {"red: 1 + 2 * x - y / 4 > 0",
       {Op::number, Op::number, Op::column, Op::multiply, Op::add, Op::column, Op::number, Op::divide, Op::subtract,
        Op::number, Op::compare},
       "x"},
      {"red: not not x is empty", {Op::column, Op::is_empty, Op::op_not, Op::op_not}, "x"},
      {"red: x is none or x is set", {Op::column, Op::is_none, Op::column, Op::is_set, Op::op_or}, "x"},
      {"red: x between 1 and y", {Op::column, Op::number, Op::column, Op::between}, "x"},
      {"red: x in (1, 2, 3)", {Op::column, Op::number, Op::number, Op::number, Op::in_list}, "x"},
      {"red: (x = 1) and not (y like \"a%\")",
       {Op::column, Op::number, Op::compare, Op::column, Op::text, Op::compare, Op::op_not, Op::op_and},
       "x"},
      {"red: today = 2024-01-05 or true = false",
       {Op::day_relative, Op::date, Op::compare, Op::number, Op::number, Op::compare, Op::op_or},
       nullptr},
      {"red: prev = next", {Op::neighbor, Op::neighbor, Op::compare}, nullptr},
      {"red: 1 = 1 and z = 1",
       {Op::number, Op::number, Op::compare, Op::column, Op::number, Op::compare, Op::op_and},
       "z"},
  };
  for (const Case& c : cases) {
    Compiled compiled(c.line);
    ASSERT_EQ(compiled.rules->count, 1u) << c.line;
    EXPECT_EQ(ops(compiled.line(0)), c.code) << c.line;
    if (c.subject == nullptr) {
      EXPECT_EQ(compiled.line(0).subject, nullptr) << c.line;
    } else {
      EXPECT_STREQ(compiled.line(0).subject, c.subject) << c.line;
    }
  }
}

TEST(ColorCompile, OperandValues) {
  Compiled c(
      "red: x = 12.25 and x != \"a\\\"b\\\\c\" and x in (3) and x like \"%z\" and x not like \"q\" and x >= 0.5");
  ASSERT_EQ(c.rules->count, 1u);
  const CompiledColorLine& line = c.line(0);
  EXPECT_EQ(line.code[1].number, 12.25);
  EXPECT_EQ(line.code[2].compare, ColorCompareOp::eq);
  EXPECT_STREQ(line.code[4].text, "a\"b\\c");
  EXPECT_EQ(line.code[4].length, 5u);
  EXPECT_EQ(line.code[5].compare, ColorCompareOp::ne);
  EXPECT_EQ(line.code[9].op, Op::in_list);
  EXPECT_EQ(line.code[9].number, 1);
  EXPECT_EQ(line.code[13].compare, ColorCompareOp::like);
  EXPECT_EQ(line.code[17].compare, ColorCompareOp::not_like);
  EXPECT_EQ(line.code[21].compare, ColorCompareOp::ge);
  EXPECT_TRUE(std::isnan(line.code[0].number));
}

TEST(ColorCompile, DatesAndDayOffsets) {
  struct Case {
    std::string operand;
    Op op;
    double number;
  };
  const Case cases[] = {
      {"1970-01-01", Op::date, 2440588},
      {"2000-01-01", Op::date, 2451545},
      {"2024-02-30", Op::date, 2460371},  // 2024-03-01
      {"2024-03-01", Op::date, 2460371},
      {"today", Op::day_relative, 0},
      {"yesterday", Op::day_relative, -1},
      {"today - 1.9d", Op::day_relative, -1},
      {"today + 2w", Op::day_relative, 14},
      {"yesterday - 2w", Op::day_relative, -15},
      {"today + 1000000d", Op::day_relative, 1000000},
  };
  for (const Case& c : cases) {
    Compiled compiled("red: due = " + c.operand);
    ASSERT_EQ(compiled.rules->count, 1u) << c.operand;
    EXPECT_EQ(compiled.line(0).code[1].op, c.op) << c.operand;
    EXPECT_EQ(compiled.line(0).code[1].number, c.number) << c.operand;
  }
  for (const char* refused : {"2024-13-01", "2024-00-10", "2024-01-32", "2024-01-00", "today + 1000001d",
                              "today - 142858w", "today + 9999999999999999999999d"}) {
    Compiled compiled(std::string("red: due = ") + refused);
    EXPECT_EQ(compiled.rules->count, 0u) << refused;
  }
}

constexpr int64_t kFixedTime = 1704412800 + 3600;  // 2024-01-05 01:00 UTC
constexpr int64_t kBefore1970 = -1;                // 1969-12-31 23:59:59 UTC

TEST(ColorCompile, TodayComesFromTheColorClock) {
  pin_color_time(kFixedTime);
  int64_t day = 0;
  ASSERT_TRUE(color_parse_date("2024-01-05", 10, &day));
  EXPECT_EQ(color_today(), day);
  pin_color_time(kBefore1970);
  EXPECT_EQ(color_today(), 2440587);
  unpin_color_time();
  EXPECT_GT(color_today(), day);
}

TEST(ColorCompile, ExportedCompileAndFree) {
  EXPECT_EQ(col_compile("red: x = 1", -1), nullptr);
  col_compiled_free(nullptr);
  col_set_today(nullptr, 5);
  EXPECT_EQ(col_uses_neighbors(nullptr), 0);
  ::CompiledColorRules* rules = col_compile(nullptr, 0);
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(reinterpret_cast<CompiledColorRules*>(rules)->today, 0);
  col_set_today(rules, -3);
  EXPECT_EQ(reinterpret_cast<CompiledColorRules*>(rules)->today, -3);
  col_compiled_free(rules);

  rules = col_compile("red row: above = 1", 18);
  EXPECT_EQ(col_uses_neighbors(rules), 1);
  col_compiled_free(rules);
}

// Every block of a compiled set goes back to the budget, and a line of many
// nodes grows its code past the first arrays.
TEST(ColorCompile, FreeingReturnsEveryBlock) {
  const uint64_t before = memory_budget().in_use.load();
  std::string text;
  for (int i = 0; i < 50; ++i) text += "red col[a b c d]: a in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10) and b = \"x\"\n";
  Compiled* c = new Compiled(text);
  ASSERT_EQ(c->rules->count, 50u);
  EXPECT_EQ(c->line(49).code_count, 16u);
  EXPECT_GT(memory_budget().in_use.load(), before);
  delete c;
  EXPECT_EQ(memory_budget().in_use.load(), before);
}

}  // namespace
}  // namespace zeq
