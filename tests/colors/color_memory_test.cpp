// Memory refusals, forced through the budget's limit: a refused sheet edit
// leaves the sheet as it was, and a compile under any limit either answers
// null or the lines it could build, leaving nothing allocated after the free.
#include <gtest/gtest.h>

#include <string>

#include "core/memory.h"
#include "zeq.h"

namespace {

uint64_t in_use() { return zeq::memory_budget().in_use.load(); }

struct LimitGuard {
  uint64_t saved = zeq_memory_limit();
  ~LimitGuard() { zeq_set_memory_limit(saved); }
};

std::string line_text(const ColorSheet* sheet, int32_t index) {
  char buffer[4096];
  int32_t length = 0;
  EXPECT_EQ(col_line_get(sheet, index, nullptr, buffer, sizeof buffer, &length), 0);
  return std::string(buffer, static_cast<size_t>(length));
}

TEST(ColorMemory, RefusedSheetEditsChangeNothing) {
  LimitGuard guard;
  const std::string rule = "red: x = \"" + std::string(2000, 'a') + "\"";
  const std::string off = "; " + rule;
  ColorSheet* sheet = col_open(nullptr, 0);
  ASSERT_EQ(col_line_add(sheet, rule.data(), static_cast<int32_t>(rule.size())), 0);
  ASSERT_EQ(col_line_add(sheet, off.data(), static_cast<int32_t>(off.size())), 0);
  zeq_set_memory_limit(in_use() + 64);
  EXPECT_EQ(col_line_add(sheet, rule.data(), static_cast<int32_t>(rule.size())), -40002);
  EXPECT_EQ(col_line_set_enabled(sheet, 0, 0), -40002);
  EXPECT_EQ(col_line_set_enabled(sheet, 1, 1), -40002);
  EXPECT_EQ(col_open(rule.data(), static_cast<int32_t>(rule.size())), nullptr);
  zeq_set_memory_limit(guard.saved);
  EXPECT_EQ(col_line_count(sheet), 2);
  EXPECT_EQ(line_text(sheet, 0), rule);
  EXPECT_EQ(line_text(sheet, 1), off);
  col_close(sheet);
}

TEST(ColorMemory, CompileUnderEveryLimitLeavesNothingBehind) {
  LimitGuard guard;
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "text red.2 col[a b c]: a in (1, 2, 3) and b like \"%x%\" or c = today - " + std::to_string(i) + "d\n";
  }
  CompiledColorRules* full = col_compile(text.data(), static_cast<int32_t>(text.size()));
  ASSERT_NE(full, nullptr);
  col_compiled_free(full);
  const uint64_t base = in_use();
  bool saw_null = false;
  bool saw_partial = false;
  for (uint64_t extra = 0; extra < 24000; extra += 40) {
    zeq_set_memory_limit(base + extra);
    CompiledColorRules* rules = col_compile(text.data(), static_cast<int32_t>(text.size()));
    zeq_set_memory_limit(guard.saved);
    if (rules == nullptr) {
      saw_null = true;
    } else {
      const ColorCell row[] = {{"a", COL_CELL_NUMBER, 2, nullptr}};
      int32_t tc = 0, tl = 0;
      col_eval_cell(rules, "a", row, 1, &tc, &tl, nullptr, nullptr);
      if (tc == 0) saw_partial = true;  // lines dropped for want of memory
      col_compiled_free(rules);
    }
    ASSERT_EQ(in_use(), base) << extra;
  }
  EXPECT_TRUE(saw_null);
  EXPECT_TRUE(saw_partial);
}

}  // namespace
