// What a row write promises about the file: a child killed right after an
// insert returned (alone, a streak then another call, a batch) leaves the
// rows in the file; every write and sync of a single-row commit and of a
// streak's settle failing in turn gives the call's code and a file holding
// the old rows or the new; every refused allocation gives 40002 and leaves
// no memory held.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/memory.h"
#include "database/database.h"
#include "database/db_test_support.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

void make_base(const std::string& path) {
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  auto& h = *reinterpret_cast<DatabaseHandle*>(db);
  ASSERT_TRUE(schema_add_table(&h.database.schema, "t", kTableKindOrdinary, kIdRuleNone).status.ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "t", "n", code_of(ColumnType::number)).ok());
  ASSERT_TRUE(schema_add_column(&h.database.schema, "t", "s", code_of(ColumnType::text16)).ok());
  h.write.schema_changed = 1;
  ASSERT_EQ(commit_with_callback(&h), 0);
  ASSERT_EQ(zeq_row_create(db, "t"), 0);
  ASSERT_EQ(zeq_set_number(db, 0, 0), 0);
  ASSERT_EQ(zeq_insert_row(db), 0);
  zeq_close(db);
}

int64_t live_rows(const std::string& path) {
  Database db;
  if (!open_database(path.c_str(), true, &db).ok()) return -1;
  int64_t rows = -1;
  if (const TableRecord* table = schema_table_by_name(db.schema, "t")) {
    Outcome<TableRowMap*> rowmap = database_rowmap(db, table->id);
    if (rowmap.status.ok()) {
      rows = 0;
      for (uint64_t r = 0; r < rowmap.value->version->covered; ++r)
        rows += rowmap_get(*rowmap.value, r)->page != kRowMapNoPage;
    }
  }
  close_database(db);
  return rows;
}

int64_t insert_one(ZeqDb* db, int n) {
  if (zeq_row_create(db, "t") != 0) return -1;
  if (zeq_set_number(db, 0, n) != 0) return -1;
  return zeq_insert_row(db);
}

enum class Kind { alone, streak, batch };

// The child writes, reports through the pipe once the call returned, and
// waits to be killed.
[[noreturn]] void child_writes(const std::string& path, Kind kind, int fd) {
  ZeqDb* db = zeq_open(path.c_str());
  bool ok = db != nullptr;
  if (ok && kind == Kind::batch) ok = zeq_batch_begin(db) == 0;
  const int rows = kind == Kind::alone ? 1 : 5;
  for (int i = 0; ok && i < rows; ++i) ok = insert_one(db, i + 1) >= 0;
  if (ok && kind == Kind::streak) ok = zeq_read_row(db, "t", 0) == 0;  // the next call settles the streak
  if (ok && kind == Kind::batch) ok = zeq_commit(db) == 0;
  const char answer = ok ? 'y' : 'n';
  (void)!write(fd, &answer, 1);
  for (;;) pause();
}

TEST(RowDurability, AKilledWriterLeavesWhatItsCallsReturned) {
  for (Kind kind : {Kind::alone, Kind::streak, Kind::batch}) {
    ScratchDir dir;
    const std::string path = dir.file("k.zeq");
    make_base(path);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) child_writes(path, kind, pipe_fds[1]);
    char answer = 0;
    ASSERT_EQ(read(pipe_fds[0], &answer, 1), 1);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    ASSERT_EQ(answer, 'y') << static_cast<int>(kind);
    EXPECT_EQ(live_rows(path), kind == Kind::alone ? 2 : 6) << static_cast<int>(kind);
  }
}

struct Fault {
  bool sync;
  uint32_t ordinal;
};

TEST(RowDurability, EveryFailedWriteAndSyncOfACommitOrASettle) {
  for (int settle = 0; settle < 2; ++settle) {
    for (int sync = 0; sync < 2; ++sync) {
      int tripped_runs = 0;
      for (uint32_t k = 1; k < 200; ++k) {
        ScratchDir dir;
        const std::string path = dir.file("f.zeq");
        make_base(path);
        ZeqDb* db = zeq_open(path.c_str());
        ASSERT_NE(db, nullptr);
        int64_t expected_new = 2;
        if (settle != 0) {
          // Three rows of a streak: the first alone, the others in the batch.
          for (int i = 0; i < 3; ++i) ASSERT_GE(insert_one(db, i + 1), 0);
          expected_new = 4;
        }
        platform::FileFaultPlan plan;
        if (sync != 0) plan.fail_sync = k;
        else plan.fail_write = k;
        platform::file_fault_install(plan);
        const int64_t result = settle != 0 ? zeq_read_row(db, "t", 0) : insert_one(db, 9);
        const bool tripped = platform::file_fault_counters().tripped;
        platform::file_fault_clear();
        if (tripped) ++tripped_runs;
        if (!tripped) {
          EXPECT_GE(result, 0);
        }
        zeq_close(db);
        const int64_t rows = live_rows(path);
        const int64_t old_rows = settle != 0 ? 2 : 1;
        EXPECT_TRUE(rows == old_rows || rows == expected_new)
            << "settle " << settle << " sync " << sync << " k " << k << " rows " << rows;
        // A call that answered success wrote its rows; a failure may come
        // after the commit point (the rows then stand).
        if (result >= 0) {
          EXPECT_EQ(rows, expected_new) << "settle " << settle << " sync " << sync << " k " << k;
        }
        if (!tripped) break;
      }
      EXPECT_GT(tripped_runs, 0);
    }
  }
}

TEST(RowDurability, EveryRefusedAllocationOfAnInsert) {
  const uint64_t saved = memory_budget().limit.load();
  ScratchDir dir;
  const std::string path = dir.file("m.zeq");
  make_base(path);
  {
    ZeqDb* warm = zeq_open(path.c_str());
    ASSERT_GE(insert_one(warm, 1), 0);
    zeq_close(warm);
  }
  const uint64_t start = memory_budget().in_use.load();
  int refusals = 0;
  for (uint64_t budget = 0;; budget += budget < 65536 ? 1024 : 65536) {
    ASSERT_LT(budget, uint64_t{1} << 31);
    ZeqDb* db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(zeq_row_create(db, "t"), 0);
    ASSERT_EQ(zeq_set_text(db, 1, "some text"), 0);
    set_memory_limit(memory_budget().in_use.load() + budget + 1);
    const int64_t result = zeq_insert_row(db);
    set_memory_limit(saved);
    zeq_close(db);
    EXPECT_EQ(memory_budget().in_use.load(), start) << budget;
    if (result >= 0) break;
    EXPECT_EQ(result, -40002) << budget;
    ++refusals;
  }
  EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace zeq

#include <atomic>
#include <thread>

namespace zeq {
namespace {

// Two threads read rows through one handle: each row read and its getters
// see one whole row (n and its text agree), never a page half copied.
TEST(RowReads, TwoThreadsReadingThroughOneHandle) {
  ScratchDir dir;
  const std::string path = dir.file("r.zeq");
  make_base(path);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int i = 1; i < 2000; ++i) {
    ASSERT_EQ(zeq_row_create(db, "t"), 0);
    ASSERT_EQ(zeq_set_number(db, 0, i), 0);
    ASSERT_EQ(zeq_set_text(db, 1, std::to_string(i).c_str()), 0);
    ASSERT_GE(zeq_insert_row(db), 0);
  }
  ASSERT_EQ(zeq_commit(db), 0);
  std::atomic<int> torn{0};
  auto reader = [&](int seed) {
    for (int k = 0; k < 3000; ++k) {
      const uint64_t row = 1 + static_cast<uint64_t>((k * 7919 + seed * 104729) % 1999);
      zeq_builder_lock(db);  // a row read and its getters as one step
      const int32_t read = zeq_read_row(db, "t", row);
      double n = 0;
      char text[32];
      int32_t state = 0;
      const int32_t got_n = zeq_get_number(db, 0, &n, &state);
      const int32_t got_s = zeq_get_text(db, 1, text, sizeof text, &state);
      zeq_builder_unlock(db);
      if (read != 0 || got_n != 0 || got_s < 0 || std::to_string(static_cast<int>(n)) != text) ++torn;
    }
  };
  std::thread a(reader, 1), b(reader, 2);
  a.join();
  b.join();
  EXPECT_EQ(torn.load(), 0);
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
