// Reading rows of one table after another, and across schema changes that
// move or rename tables, must give each row's own cells: the reader keeps the
// last row's table as a shortcut and has to notice when it no longer applies.
#include <gtest/gtest.h>

#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

double number_at(ZeqDb* db, const char* table, uint64_t row, int32_t column) {
  if (zeq_read_row(db, table, row) != 0) return -1;
  double value = 0;
  int32_t state = -1;
  if (zeq_get_number(db, column, &value, &state) != 0 || state != 0) return -2;
  return value;
}

TEST(TableSwitchReads, EachReadTakesItsOwnTableAcrossRenamesAndNewTables) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("t.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  // Two tables whose numbers sit at different columns, so a row read under
  // the wrong table record gives a wrong or failed cell.
  ASSERT_GE(zeq_dsl_exec(db, "table/create a [n: number]", -1), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "table/create b [label: text n: number]", -1), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "insert a [[n: 1] [n: 2]]", -1), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "insert b [[label: \"x\" n: 10] [label: \"y\" n: 20]]", -1), 0)
      << zeq_last_error_message(db);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(number_at(db, "a", 0, 0), 1);
    EXPECT_EQ(number_at(db, "b", 1, 1), 20);
    EXPECT_EQ(number_at(db, "a", 1, 0), 2);
    EXPECT_EQ(number_at(db, "A", 0, 0), 1);  // the folded name finds the same table
    EXPECT_EQ(number_at(db, "b", 0, 1), 10);
  }
  // The current row's table is renamed and a new table takes its old name.
  ASSERT_EQ(zeq_read_row(db, "a", 1), 0);
  ASSERT_GE(zeq_dsl_exec(db, "table/rename a old_a", -1), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "table/create a [pad: text more: text n: number]", -1), 0) << zeq_last_error_message(db);
  ASSERT_GE(zeq_dsl_exec(db, "insert a [[pad: \"p\" more: \"q\" n: 7]]", -1), 0) << zeq_last_error_message(db);
  EXPECT_EQ(number_at(db, "a", 0, 2), 7);
  EXPECT_EQ(number_at(db, "old_a", 1, 0), 2);
  EXPECT_EQ(number_at(db, "a", 0, 2), 7);
  // Enough new tables that the schema's array is grown and moved.
  for (int t = 0; t < 40; ++t) {
    const std::string text = "table/create extra" + std::to_string(t) + " [n: number]";
    ASSERT_GE(zeq_dsl_exec(db, text.c_str(), -1), 0) << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_read_row(db, "b", 1), 0);
  ASSERT_GE(zeq_dsl_exec(db, "table/create extra_last [n: number]", -1), 0) << zeq_last_error_message(db);
  EXPECT_EQ(number_at(db, "b", 1, 1), 20);
  EXPECT_EQ(number_at(db, "old_a", 0, 0), 1);
  EXPECT_LT(zeq_read_row(db, "gone", 0), 0);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
