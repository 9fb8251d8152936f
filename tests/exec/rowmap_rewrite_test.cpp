// One-row commits rewrite a table's last row-map page again and again, each
// time a row longer; deletes rewrite an earlier one in between, and a second
// table's pages come between those of the first. Whatever the writer kept of
// the page it compressed before, the file read back by a fresh handle holds
// exactly the rows the calls left.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// Row number -> value, per table; a deleted row is absent.
using Model = std::map<int64_t, double>;

int64_t insert_value(ZeqDb* db, const char* table, double value) {
  if (zeq_row_create(db, table) != 0 || zeq_set_number(db, 0, value) != 0) return -1;
  return zeq_insert_row(db);
}

void expect_rows(ZeqDb* db, const char* table, const Model& model, int64_t row_numbers) {
  for (int64_t row = 0; row < row_numbers; ++row) {
    const auto found = model.find(row);
    const int32_t read = zeq_read_row(db, table, static_cast<uint64_t>(row));
    if (found == model.end()) {
      ASSERT_NE(read, 0) << table << " row " << row << " was deleted";
      continue;
    }
    ASSERT_EQ(read, 0) << table << " row " << row;
    double value = -1;
    int32_t state = -1;
    ASSERT_EQ(zeq_get_number(db, 0, &value, &state), 0);
    ASSERT_EQ(state, 0);
    ASSERT_EQ(value, found->second) << table << " row " << row;
  }
}

TEST(RowMapRewrites, OneRowCommitsAcrossAPageOfTheMapReadBackExactly) {
  ScratchDir dir;
  const std::string path = (dir.path() / "rewrites.zeq").string();
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create a [n: number]", -1), 0);
  ASSERT_GE(zeq_dsl_exec(db, "table/create b [n: number]", -1), 0);

  // Most of one stored map page (37,448 row numbers), in one batch: the page
  // the commits below rewrite still compresses.
  constexpr int64_t kLoaded = 20000;
  Model a;
  Model b;
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int64_t i = 0; i < kLoaded; ++i) {
    const int64_t row = insert_value(db, "a", static_cast<double>(i));
    ASSERT_EQ(row, i);
    a[row] = static_cast<double>(i);
  }
  ASSERT_EQ(zeq_commit(db), 0);

  // Then one row per commit, with deletes further back (their data pages
  // move, and with them the map's entries) and rows of the other table
  // between them.
  int64_t a_rows = kLoaded;
  int64_t b_rows = 0;
  for (int step = 0; step < 40; ++step) {
    const double value = 1e6 + step;
    ASSERT_EQ(zeq_batch_begin(db), 0);
    const int64_t row = insert_value(db, "a", value);
    ASSERT_EQ(row, a_rows) << zeq_last_error_message(db);
    ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
    a[row] = value;
    ++a_rows;
    if (step % 3 == 0) {
      const int64_t gone = (step * 977) % kLoaded;
      ASSERT_EQ(zeq_batch_begin(db), 0);
      ASSERT_EQ(zeq_delete_row(db, "a", gone), 0) << zeq_last_error_message(db);
      ASSERT_EQ(zeq_commit(db), 0);
      a.erase(gone);
    }
    if (step % 4 == 1) {
      ASSERT_EQ(zeq_batch_begin(db), 0);
      const int64_t other = insert_value(db, "b", -value);
      ASSERT_EQ(other, b_rows);
      ASSERT_EQ(zeq_commit(db), 0);
      b[other] = -value;
      ++b_rows;
    }
    if (step == 25) {
      // The newest row goes again.
      ASSERT_EQ(zeq_batch_begin(db), 0);
      ASSERT_EQ(zeq_delete_row(db, "a", a_rows - 1), 0);
      ASSERT_EQ(zeq_commit(db), 0);
      a.erase(a_rows - 1);
    }
  }
  expect_rows(db, "a", a, a_rows);
  zeq_close(db);

  ZeqDb* again = zeq_open(path.c_str());
  ASSERT_NE(again, nullptr);
  expect_rows(again, "a", a, a_rows);
  expect_rows(again, "b", b, b_rows);
  zeq_close(again);
}

}  // namespace
}  // namespace zeq
