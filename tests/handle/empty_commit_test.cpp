// A commit with nothing written since the last one: it lands nothing, so it
// writes and syncs nothing, while a failed or refused commit still answers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EmptyCommit, ACommitWithNothingWrittenLeavesTheFileAsItWas) {
  ScratchDir dir;
  const std::string path = dir.file("e.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create t [id: number n: number]", -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_dsl_exec(db, "insert t [[id: 1 n: 1] [id: 2 n: 2]]", -1), 2) << zeq_last_error_message(db);
  // The delete retires frames that the next gate pass may free.
  ASSERT_EQ(zeq_dsl_exec(db, "delete t where [id = 1]", -1), 1) << zeq_last_error_message(db);
  const std::string before = file_bytes(path);
  EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  EXPECT_EQ(zeq_commit(db), 0);
  EXPECT_EQ(file_bytes(path), before) << "a commit of nothing changed the file";
  // A batch that wrote lands as before.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_EQ(zeq_dsl_exec(db, "insert t [id: 3 n: 3]", -1), 1) << zeq_last_error_message(db);
  EXPECT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  EXPECT_NE(file_bytes(path), before);
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(zeq_find_row_by_id(db, "t", 3), 2);
  EXPECT_EQ(zeq_find_row_by_id(db, "t", 1), -10002);
  zeq_close(db);
  // A read-only handle's commit is still refused.
  db = zeq_open_readonly(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(zeq_commit(db), -20004);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
