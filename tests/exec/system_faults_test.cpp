// Faults in the set-up and the history log: every refused allocation, then
// every failed file write, answers its code; after the rollback of the
// pinned snapshot the schema and the rows are as before and no memory stays
// held; the database then commits and reopens sound.
#include <gtest/gtest.h>

#include "core/memory.h"
#include "database/history_log.h"
#include "database/system_tables.h"
#include "platform/file.h"
#include "rows/system_table_setup.h"
#include "systables/system_cells.h"
#include "support/memory_limit.h"
#include "table/row_test_support.h"

namespace zeq {
namespace {

using LimitGuard = testing::ScopedMemoryLimit;

std::vector<std::string> table_names(const Schema& schema) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < schema.table_count; ++i) out.emplace_back(schema.tables[i].name, 64);
  return out;
}

// What a database holds is freed when it closes: memory in use then is what
// it was before the database was made, whatever the faults left in its caches.
// The process keeps a few page scratch buffers once a commit used them.
void warm_up() {
  rowtest::RowDb warm;
  ASSERT_TRUE(ensure_all_system_tables(warm.d()).ok());
  HistoryRow row;
  row.kind = "task";
  row.summary = "warm";
  ASSERT_TRUE(history_begin(warm.d(), row, "ok").status.ok());
  ASSERT_TRUE(warm.commit().ok());
}

TEST(SystemFaults, EveryRefusedAllocationOfTheSetUpRollsBackClean) {
  LimitGuard guard;
  warm_up();
  const uint64_t start = memory_budget().in_use.load();
  {
    rowtest::RowDb f;
    const std::vector<std::string> before = table_names(f.d().schema);
    int refusals = 0;
    for (uint64_t budget = 0;; budget += budget < 65536 ? 512 : 32768) {
      ASSERT_LT(budget, uint64_t{1} << 30);
      Status s;
      {
        rowtest::Txn txn(f.d());
        set_memory_limit(memory_budget().in_use.load() + budget + 1);
        s = ensure_all_system_tables(f.d());
        set_memory_limit(guard.saved());
        txn.rollback();
      }
      EXPECT_EQ(table_names(f.d().schema), before) << budget;
      if (s.ok()) break;
      EXPECT_EQ(s.code, ErrorCode::out_of_memory) << budget;
      ++refusals;
    }
    EXPECT_GT(refusals, 10);
    ASSERT_TRUE(ensure_all_system_tables(f.d()).ok());
    ASSERT_TRUE(f.commit().ok());
  }
  EXPECT_EQ(memory_budget().in_use.load(), start);
}

struct LoggedDb : rowtest::RowDb {
  uint16_t history = 0;
  LoggedDb() {
    history = ensure_history_table(d()).value;
    EXPECT_TRUE(commit().ok());
  }
  Outcome<uint64_t> log(const char* status) {
    HistoryRow row;
    row.kind = "change";
    row.summary = "inserted rows";
    row.task = "load";
    return history_begin(d(), row, status);
  }
};

TEST(SystemFaults, EveryRefusedAllocationOfAHistoryEntryRollsBackClean) {
  LimitGuard guard;
  warm_up();
  const uint64_t start = memory_budget().in_use.load();
  {
    LoggedDb f;
    int refusals = 0;
    for (uint64_t budget = 0;; budget += budget < 65536 ? 1024 : 16384) {
      ASSERT_LT(budget, uint64_t{1} << 30);
      Outcome<uint64_t> s;
      {
        rowtest::Txn txn(f.d());
        set_memory_limit(memory_budget().in_use.load() + budget + 1);
        s = f.log("running");
        set_memory_limit(guard.saved());
        txn.rollback();
      }
      EXPECT_EQ(rowmap_live_count(f.rowmap(f.history)), 0u) << budget;
      EXPECT_EQ(f.table(f.history).next_id, 1u) << budget;
      if (s.status.ok()) break;
      EXPECT_EQ(s.status.code, ErrorCode::out_of_memory) << budget;
      ++refusals;
    }
    EXPECT_GT(refusals, 3);
    ASSERT_TRUE(f.log("ok").status.ok());
    ASSERT_TRUE(f.commit().ok());
  }
  EXPECT_EQ(memory_budget().in_use.load(), start);
}

TEST(SystemFaults, EveryFailedWriteOfAHistoryEntryRollsBack) {
  LoggedDb f;
  ASSERT_TRUE(f.log("ok").status.ok());
  ASSERT_TRUE(f.commit().ok());
  int failures = 0;
  for (uint32_t ordinal = 1; ordinal < 64; ++ordinal) {
    platform::FileFaultPlan plan;
    plan.fail_write = ordinal;
    Outcome<uint64_t> s;
    Status committed;
    bool tripped = false;
    {
      rowtest::Txn txn(f.d());
      platform::file_fault_install(plan);
      s = f.log("ok");
      if (s.status.ok()) committed = f.commit();
      tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      if (!s.status.ok() || !committed.ok()) txn.rollback();
    }
    if (!tripped) {
      ASSERT_TRUE(s.status.ok());
      ASSERT_TRUE(committed.ok());
      break;
    }
    ++failures;
    if (s.status.ok() && committed.ok()) continue;  // a fault the commit survived
    EXPECT_NE(s.status.ok() ? committed.code : s.status.code, ErrorCode::none);
    if (!s.status.ok()) {
      EXPECT_EQ(rowmap_live_count(f.rowmap(f.history)), 1u) << ordinal;
      EXPECT_EQ(f.table(f.history).next_id, 2u) << ordinal;
    }
    if (f.d().commit_track.phase == CommitPhase::failed_after_flip) {
      ASSERT_TRUE(reopen_database_record(f.d(), f.path.c_str()).ok());
    }
  }
  EXPECT_GT(failures, 0);
  // Whatever happened, the file reopens with every stored entry readable.
  close_database(f.d());
  ASSERT_TRUE(open_database(f.path.c_str(), false, &f.d()).ok());
  const uint16_t id = schema_table_by_name(f.d().schema, "_history")->id;
  TableRowMap& map = f.rowmap(id);
  for (uint64_t r = 0; r < rowmap_entry_count(map); ++r) {
    rowtest::Row row;
    Status s = f.read(id, r, &row);
    EXPECT_TRUE(s.ok() || s.code == ErrorCode::not_found) << r;
  }
  EXPECT_GE(rowmap_live_count(map), 2u);
}

}  // namespace
}  // namespace zeq
