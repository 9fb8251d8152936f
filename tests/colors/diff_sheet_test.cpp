// The colour sheet that a diff result carries is read by these rules: every
// line of it validates, and it colours the rows and the differing sides.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exec/diff_colors.h"
#include "zeq.h"

namespace {

TEST(DiffSheet, EveryLineValidatesAndColoursItsCells) {
  for (const char separator : {'.', '_'}) {
    const std::string s(1, separator);
    const std::vector<std::string> names = {"diff_status",         "left" + s + "amount", "right" + s + "amount",
                                            "diff" + s + "amount", "left" + s + "name",   "right" + s + "name",
                                            "diff" + s + "name"};
    std::vector<std::array<char, zeq::kDiffHeaderBytes>> headers(names.size());
    for (size_t i = 0; i < names.size(); ++i)
      std::snprintf(headers[i].data(), zeq::kDiffHeaderBytes, "%s", names[i].c_str());
    char sheet[zeq::kDiffSheetBytes];
    const size_t length = zeq::diff_color_sheet(reinterpret_cast<const char(*)[zeq::kDiffHeaderBytes]>(headers.data()),
                                                static_cast<uint32_t>(headers.size()), sheet, sizeof sheet, separator);
    ASSERT_GT(length, 0u);
    const std::string text(sheet, length);

    ColorSheet* lines = col_open(text.data(), static_cast<int32_t>(text.size()));
    int rules = 0;
    std::vector<const char*> columns;
    for (const std::string& n : names) columns.push_back(n.c_str());
    for (int32_t i = 0; i < col_line_count(lines); ++i) {
      char line[512];
      int32_t kind = 0;
      int32_t line_length = 0;
      ASSERT_EQ(col_line_get(lines, i, &kind, line, sizeof line, &line_length), 0);
      if (kind != COL_LINE_RULE) continue;
      ++rules;
      int32_t offset = -1;
      EXPECT_EQ(col_validate_with_columns(line, line_length, columns.data(), static_cast<int32_t>(columns.size()),
                                          &offset),
                0)
          << line << " at " << offset;
    }
    col_close(lines);
    EXPECT_EQ(rules, 5) << text;

    CompiledColorRules* compiled = col_compile(text.data(), static_cast<int32_t>(text.size()));
    std::vector<ColorCell> row;
    for (const std::string& n : names) row.push_back(ColorCell{n.c_str(), COL_CELL_NUMBER, 1, nullptr});
    row[0] = ColorCell{"diff_status", COL_CELL_TEXT, 0, "changed"};
    row[3] = ColorCell{row[3].name, COL_CELL_BOOL, 1, nullptr};  // amount differs
    row[6] = ColorCell{row[6].name, COL_CELL_BOOL, 0, nullptr};  // name is the same
    int32_t tc = -1, tl = -1, fc = -1, fl = -1;
    col_eval_cell(compiled, row[1].name, row.data(), static_cast<int32_t>(row.size()), &tc, &tl, &fc, &fl);
    EXPECT_EQ(fc, 1);
    EXPECT_EQ(fl, 3);
    col_eval_cell(compiled, row[2].name, row.data(), static_cast<int32_t>(row.size()), &tc, &tl, &fc, &fl);
    EXPECT_EQ(fc, 1);
    col_eval_cell(compiled, row[4].name, row.data(), static_cast<int32_t>(row.size()), &tc, &tl, &fc, &fl);
    EXPECT_EQ(fc, 0);
    row[0].text = "only-left";
    col_eval_cell(compiled, row[4].name, row.data(), static_cast<int32_t>(row.size()), &tc, &tl, &fc, &fl);
    EXPECT_EQ(fc, 2);
    EXPECT_EQ(fl, 2);
    col_compiled_free(compiled);
  }
}

}  // namespace
