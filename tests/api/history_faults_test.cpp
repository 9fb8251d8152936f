// Faults under a logged run, through the exports: a failed write of the
// file or a refused allocation at any point never changes a failing
// statement's answer, a succeeding statement and its "ok" entry land
// together or not at all, and the handle stays usable after each fault.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/file.h"
#include "storage/file_test_support.h"
#include "support/host_rows.h"
#include "support/memory_limit.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::count_rows;

class LoggedFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("f.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(zeq_dsl_exec(db_, "table/create t [n: number]", -1), 0);
    ASSERT_EQ(zeq_commit(db_), 0);
  }
  void TearDown() override {
    platform::file_fault_clear();
    if (db_ != nullptr) zeq_close(db_);
  }

  int64_t logged(const char* text) {
    ZeqHistoryEntry e{};
    e.kind = "change";
    e.summary = "faulted";
    return zeq_dsl_exec_logged(db_, text, -1, &e);
  }
  // Every row of t came with its "ok" entry, seen on the handle and after a
  // reopen of the file.
  void expect_rows_match_entries(int64_t rows) {
    EXPECT_EQ(count_rows(db_, "from t"), rows);
    EXPECT_EQ(count_rows(db_, "from _history where [status = \"ok\"]"), rows);
    zeq_close(db_);
    db_ = zeq_open(path_.c_str());
    ASSERT_NE(db_, nullptr);
    EXPECT_EQ(count_rows(db_, "from t"), rows);
    EXPECT_EQ(count_rows(db_, "from _history where [status = \"ok\"]"), rows);
  }

  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(LoggedFaults, AFailedLogWriteNeverChangesTheStatementsAnswer) {
  ASSERT_EQ(logged("insert nowhere [n: 1]"), -11301);
  const std::string message = zeq_last_error_message(db_);
  int64_t rows = 0;
  int tripped = 0;
  for (const bool sticky : {false, true}) {
    for (uint32_t ordinal = 1; ordinal < 24; ++ordinal) {
      platform::FileFaultPlan plan;
      plan.fail_write = ordinal;
      plan.sticky = sticky;
      platform::file_fault_install(plan);
      EXPECT_EQ(logged("insert nowhere [n: 1]"), -11301) << ordinal;
      EXPECT_EQ(zeq_last_error(db_), 11301);
      EXPECT_EQ(zeq_last_error_message(db_), message);
      tripped += platform::file_fault_counters().tripped ? 1 : 0;
      platform::file_fault_clear();
      ASSERT_EQ(logged("insert t [n: 1]"), 1) << ordinal << " " << zeq_last_error_message(db_);
      ++rows;
    }
  }
  EXPECT_GT(tripped, 0);
  expect_rows_match_entries(rows);
}

TEST_F(LoggedFaults, AStatementAndItsEntryLandTogetherUnderFailedWrites) {
  int64_t rows = 0;
  int failed = 0;
  for (uint32_t ordinal = 1; ordinal < 40; ++ordinal) {
    platform::FileFaultPlan plan;
    plan.fail_write = ordinal;
    platform::file_fault_install(plan);
    const int64_t r = logged("insert t [n: 2]");
    const bool tripped = platform::file_fault_counters().tripped;
    platform::file_fault_clear();
    if (r == 1) {
      ++rows;
    } else {
      EXPECT_LT(r, 0) << ordinal;
      EXPECT_TRUE(tripped) << ordinal;
      ++failed;
    }
    ASSERT_EQ(logged("insert t [n: 3]"), 1) << ordinal << " " << zeq_last_error_message(db_);
    ++rows;
    EXPECT_EQ(count_rows(db_, "from t"), rows) << ordinal;
    if (!tripped) break;
  }
  EXPECT_GT(failed, 0);
  expect_rows_match_entries(rows);
}

TEST_F(LoggedFaults, EveryRefusedAllocationLeavesTheHandleUsable) {
  testing::ScopedMemoryLimit guard;
  int64_t rows = 0;
  int refusals = 0;
  for (uint64_t headroom = 0;; headroom += headroom < 65536 ? 2048 : 65536) {
    ASSERT_LT(headroom, uint64_t{1} << 31);
    guard.cap(headroom);
    const int64_t failing = logged("insert nowhere [n: 1]");
    const int64_t r = logged("insert t [n: 4]");
    set_memory_limit(guard.saved());
    // The failing statement answers its own code or the refusal, never
    // success and never the log's code.
    EXPECT_TRUE(failing == -11301 || failing == -40002) << headroom << ": " << failing;
    if (r == 1) {
      ++rows;
      if (failing == -11301) break;
    } else {
      EXPECT_EQ(r, -40002) << headroom;
      ++refusals;
    }
    ASSERT_EQ(count_rows(db_, "from t"), rows) << headroom;
    ASSERT_EQ(count_rows(db_, "from _history where [status = \"ok\"]"), rows) << headroom;
  }
  EXPECT_GT(refusals, 0);
  ASSERT_EQ(logged("insert t [n: 5]"), 1) << zeq_last_error_message(db_);
  expect_rows_match_entries(rows + 1);
}

}  // namespace
}  // namespace zeq
