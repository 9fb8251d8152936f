// The row write core's choice of pages: a new transaction's first row loads
// only pages that can take it, so full pages of wide rows, whose catalog
// entries still count some free bytes, are not decoded on every commit.
#include <gtest/gtest.h>

#include <string>

#include "handle/handle.h"
#include "storage/file_test_support.h"
#include "support/host_rows.h"
#include "zeq.h"

namespace zeq {
namespace {

DatabaseHandle& H(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

using testing::count_rows;

TEST(RowPages, ANarrowRowLoadsNoFullPageOfWideRows) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("w.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(zeq_dsl_exec(db, "table/create w [n: number s: text]", -1), 0) << zeq_last_error_message(db);
  // Rows of 300-byte texts fill pages at the widest tier; each full page
  // keeps less room than one such row but more than a narrow one needs.
  const std::string wide(300, 'w');
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int i = 0; i < 1000; ++i) {
    const std::string text = "insert w [n: " + std::to_string(i) + " s: \"" + wide + "\"]";
    ASSERT_EQ(zeq_dsl_exec(db, text.c_str(), -1), 1) << zeq_last_error_message(db);
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(zeq_batch_begin(db), 0);
    ASSERT_EQ(zeq_dsl_exec(db, "insert w [n: -1 s: \"x\"]", -1), 1) << zeq_last_error_message(db);
    // The tail page with room, at most: none of the full ones.
    EXPECT_LE(H(db).write.txn.batch.pages_loaded, 1u) << "round " << round;
    ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  }
  EXPECT_EQ(count_rows(db, "from w"), 1003);
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(count_rows(db, "from w where [n = -1]"), 3);
  EXPECT_EQ(count_rows(db, "from w where [n = 999]"), 1);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
