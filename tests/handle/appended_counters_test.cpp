// One-row commits through zeq.h leave the table's counters with its row map
// rather than in its table record: the numbering goes on after a reopen, and
// a table emptied starts again from id 1.
#include <gtest/gtest.h>

#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

int64_t insert_one(ZeqDb* db, int n) {
  if (zeq_batch_begin(db) != 0) return -1;
  const std::string statement = "insert t [n: " + std::to_string(n) + "]";
  if (zeq_dsl_exec(db, statement.c_str(), -1) != 1) return -2;
  return zeq_commit(db);
}

ZeqDb* reopened(ZeqDb* db, const std::string& path) {
  zeq_close(db);
  return zeq_open(path.c_str());
}

TEST(AppendedCounters, AutomaticIdsGoOnAcrossReopensAndStartAgainInAnEmptiedTable) {
  ScratchDir dir;
  const std::string path = dir.file("ids.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create t [id: number n: number]", -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_set_id_mode(db, "t", 1), 0) << zeq_last_error_message(db);
  for (int n = 1; n <= 5; ++n) ASSERT_EQ(insert_one(db, n), 0) << zeq_last_error_message(db);
  db = reopened(db, path);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(zeq_row_count(db, "t"), 5);
  ASSERT_EQ(insert_one(db, 6), 0) << zeq_last_error_message(db);
  EXPECT_GE(zeq_find_row_by_id(db, "t", 6), 0) << "the numbering did not go on after the reopen";
  // Ids deleted at the tail are not handed out again.
  ASSERT_EQ(zeq_dsl_exec(db, "delete t where [id >= 5]", -1), 2) << zeq_last_error_message(db);
  db = reopened(db, path);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(insert_one(db, 7), 0) << zeq_last_error_message(db);
  EXPECT_GE(zeq_find_row_by_id(db, "t", 7), 0);
  EXPECT_EQ(zeq_find_row_by_id(db, "t", 5), -10002);
  ASSERT_EQ(zeq_dsl_exec(db, "delete t where [id > 0]", -1), 5) << zeq_last_error_message(db);
  db = reopened(db, path);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(insert_one(db, 8), 0) << zeq_last_error_message(db);
  EXPECT_GE(zeq_find_row_by_id(db, "t", 1), 0) << "an emptied table did not start again from id 1";
  zeq_close(db);
  db = zeq_open_readonly(path.c_str());
  ASSERT_NE(db, nullptr);
  // Row numbers are never handed out twice: eight so far.
  EXPECT_EQ(zeq_row_count(db, "t"), 8);
  EXPECT_GE(zeq_find_row_by_id(db, "t", 1), 0);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
