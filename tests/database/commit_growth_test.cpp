// One-row durable commits through the host calls, the way a logging host
// makes them: the file must settle at a size however many commits follow,
// for the entries and frames each commit gives up are taken again by the
// next ones, and every row must read back, before and after a reopen.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "db_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

bool insert_one(ZeqDb* db, uint64_t id) {
  return zeq_batch_begin(db) == 0 && zeq_row_create(db, "events") == 0 && zeq_set_id(db, 0, id) == 0 &&
         zeq_set_text(db, 1, id % 2 == 0 ? "even" : "odd") == 0 &&
         zeq_set_number(db, 2, static_cast<double>(id * 3)) == 0 && zeq_insert_row(db) >= 0 && zeq_commit(db) == 0;
}

void expect_rows(ZeqDb* db, uint64_t count, const char* what) {
  for (uint64_t id = 1; id <= count; id += 97) {
    ASSERT_EQ(zeq_read_row_by_id(db, "events", id), 0) << what << ": id " << id << ": " << zeq_last_error_message(db);
    double value = 0;
    int32_t state = 0;
    ASSERT_EQ(zeq_get_number(db, 2, &value, &state), 0) << what;
    EXPECT_EQ(state, 0) << what;
    EXPECT_EQ(value, static_cast<double>(id * 3)) << what << ": id " << id;
  }
  EXPECT_NE(zeq_read_row_by_id(db, "events", count + 1), 0) << what;
}

TEST(CommitGrowth, TenThousandOneRowCommitsKeepTheFileSize) {
  dbtest::ScratchDir dir;
  const std::string path = dir.file("log.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_GE(zeq_dsl_exec(db, "table/create events [id: number kind: text amount: number]", -1), 0)
      << zeq_last_error_message(db);
  constexpr uint64_t kSettled = 1000;
  constexpr uint64_t kCommits = 10000;
  uint64_t settled_size = 0;
  for (uint64_t id = 1; id <= kCommits; ++id) {
    ASSERT_TRUE(insert_one(db, id)) << "commit " << id << ": " << zeq_last_error_message(db);
    if (id == kSettled) settled_size = std::filesystem::file_size(path);
  }
  const uint64_t final_size = std::filesystem::file_size(path);
  // Nine thousand more rows of some 20 bytes each fill far less than a page;
  // a catalog that grew by entries for good would need new copies.
  EXPECT_LE(final_size, settled_size + 2 * 262144) << "after " << kSettled << ": " << settled_size;
  expect_rows(db, kCommits, "open");
  zeq_close(db);

  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
  expect_rows(db, kCommits, "reopened");
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
