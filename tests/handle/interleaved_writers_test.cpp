// Two writers of one file whose batches overlap (A begins and writes, B
// begins and writes, A commits, B commits), as threads of one process and as
// two processes: B waits or is refused, and never commits over A's rows or
// into frames A's commit holds. Also: readers of another handle during
// commits, and a killed process that held the writer byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handle_support.h"
#include "platform/file.h"
#include "storage/catalog_pages.h"
#include "storage/file_header.h"

namespace zeq::handletest {
namespace {

struct GateTimeout {
  explicit GateTimeout(int32_t ms) { set_write_gate_timeout_ms(ms); }
  ~GateTimeout() { set_write_gate_timeout_ms(0); }
};

// A file with an empty table "t".
void make_file(const std::string& path) {
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ASSERT_EQ(begin_txn(h.h), 0);
  add_table(*h, "t");
  ASSERT_EQ(commit_handle(h.h), 0);
}

uint16_t table_t(DatabaseHandle& h) {
  const TableRecord* record = schema_table_by_name(h.database.schema, "t");
  return record != nullptr ? record->id : 0;
}

// The file holds `rows` rows in t, each readable, and every page is sound.
void expect_file_holds(const std::string& path, uint64_t rows) {
  Database db;
  ASSERT_TRUE(open_database(path.c_str(), true, &db).ok());
  const TableRecord* record = schema_table_by_name(db.schema, "t");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(dbtest::covered_rows(db, record->id), rows);
  for (uint64_t r = 0; r < dbtest::covered_rows(db, record->id); ++r) {
    EXPECT_FALSE(dbtest::read_row(db, record->id, r).empty()) << "row " << r;
  }
  dbtest::expect_pages_sound(db);
  close_database(db);
}

TEST(InterleavedWriters, TwoHandlesOfOneProcess) {
  ScratchDir dir;
  const std::string path = dir.file("i.zeq");
  make_file(path);
  HandleGuard a(open_impl(path.c_str()));
  HandleGuard b(open_impl(path.c_str()));
  ASSERT_NE(a.h, nullptr);
  ASSERT_NE(b.h, nullptr);
  ASSERT_EQ(begin_txn(a.h), 0);
  ASSERT_TRUE(append_rows(*a, table_t(*a), 3, 1).ok());
  {
    // A refused second writer holds nothing and A's commit is whole.
    GateTimeout timeout(30);
    EXPECT_EQ(begin_txn(b.h), -31701);
    EXPECT_EQ(b->write.txn.open, 0);
  }
  std::atomic<int32_t> b_begin{1};
  std::atomic<int32_t> b_commit{1};
  std::thread second([&] {
    b_begin = begin_txn(b.h);
    if (b_begin != 0) return;
    if (!append_rows(*b, table_t(*b), 2, 100).ok()) return;
    b_commit = commit_handle(b.h);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b_begin.load(), 1);  // still waiting for A
  ASSERT_EQ(commit_handle(a.h), 0);
  second.join();
  ASSERT_EQ(b_begin.load(), 0);
  ASSERT_EQ(b_commit.load(), 0);
  expect_file_holds(path, 5);
}

TEST(InterleavedWriters, TwoProcesses) {
  ScratchDir dir;
  const std::string path = dir.file("p.zeq");
  make_file(path);
  for (int waits = 0; waits < 2; ++waits) {
    SCOPED_TRACE(waits != 0 ? "waiting" : "timeout");
    HandleGuard a(open_impl(path.c_str()));
    ASSERT_NE(a.h, nullptr);
    ASSERT_EQ(begin_txn(a.h), 0);
    ASSERT_TRUE(append_rows(*a, table_t(*a), 3, 1).ok());
    const pid_t child = fork();
    if (child == 0) {
      set_write_gate_timeout_ms(waits != 0 ? 5000 : 30);
      DatabaseHandle* b = open_impl(path.c_str());
      if (b == nullptr) _exit(1);
      const int32_t begun = begin_txn(b);
      if (begun == -31701) _exit(31);
      if (begun != 0) _exit(2);
      if (!append_rows(*b, table_t(*b), 2, 100).ok()) _exit(3);
      const int32_t committed = commit_handle(b);
      close_impl(b);
      _exit(committed == 0 ? 0 : 4);
    }
    int status = 0;
    if (waits != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);  // the child waits for A's writer byte
    } else {
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_EQ(commit_handle(a.h), 0);
    if (waits != 0) {
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), waits != 0 ? 0 : 31);
  }
  expect_file_holds(path, 3 + 3 + 2);
}

// A writer killed after its commit mark and part of the unnamed catalog
// copy, as another record of the file: the next writer's commit into that
// copy writes it whole and right, though it kept what the copy held.
TEST(InterleavedWriters, ACommitCutOffByAnotherWriterLeavesNoStaleCopyBehind) {
  ScratchDir dir;
  const std::string path = dir.file("k.zeq");
  make_file(path);
  HandleGuard a(open_impl(path.c_str()));
  ASSERT_NE(a.h, nullptr);
  // Two commits: A has written both copies and keeps what they hold.
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(begin_txn(a.h), 0);
    ASSERT_TRUE(append_rows(*a, table_t(*a), 1, 10 + i).ok());
    ASSERT_EQ(commit_handle(a.h), 0);
  }
  {
    Database b;
    ASSERT_TRUE(open_database(path.c_str(), false, &b).ok());
    ASSERT_TRUE(try_lock_writer_byte(b.file));
    FileHeader mark = b.header;
    mark.commit_in_progress = 1;
    ASSERT_TRUE(write_file_header(b.file, mark).ok());
    const uint64_t unnamed = b.header.current_copy == 1 ? b.header.catalog_copy_a : b.header.catalog_copy_b;
    std::vector<uint8_t> junk(4096, 0xA5);
    const uint64_t middle = unnamed * kCatalogPageBytes + kCatalogPageBytes / 2;
    ASSERT_EQ(file_write_at(b.file, middle, junk.data(), junk.size()).value, junk.size());
    unlock_writer_byte(b.file);
    close_database(b);
  }
  ASSERT_EQ(begin_txn(a.h), 0);
  ASSERT_TRUE(append_rows(*a, table_t(*a), 1, 20).ok());
  ASSERT_EQ(commit_handle(a.h), 0);
  expect_file_holds(path, 3);
}

// A reader of another handle sees whole batches while a writer commits.
TEST(InterleavedWriters, ReadersSeeOldOrNewRows) {
  constexpr uint32_t kBatchRows = 3;
  ScratchDir dir;
  const std::string path = dir.file("r.zeq");
  make_file(path);
  HandleGuard w(open_impl(path.c_str()));
  HandleGuard r(open_impl(path.c_str()));
  ASSERT_NE(w.h, nullptr);
  ASSERT_NE(r.h, nullptr);
  r->settings.refresh_interval_ms = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!stop.load()) {
      read_lock(r.h);
      const uint64_t rows = dbtest::covered_rows(r->database, table_t(*r));
      for (uint64_t i = 0; i < rows; ++i) {
        if (dbtest::read_row(r->database, table_t(*r), i).empty()) ++bad;
      }
      read_unlock(r.h);
      if (rows % kBatchRows != 0 || rows < last) ++bad;
      last = rows;
      ++reads;
    }
  });
  for (uint32_t i = 0; i < 30; ++i) {
    ASSERT_EQ(begin_txn(w.h), 0);
    ASSERT_TRUE(append_rows(*w, table_t(*w), kBatchRows, i * 10).ok());
    ASSERT_EQ(commit_handle(w.h), 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  expect_file_holds(path, 30 * kBatchRows);
}

// A process killed inside its batch gives the writer byte back with its
// descriptor; the next writer proceeds and the killed batch left nothing.
TEST(InterleavedWriters, AKilledHolderFreesTheWriterByte) {
  ScratchDir dir;
  const std::string path = dir.file("k.zeq");
  make_file(path);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    DatabaseHandle* c = open_impl(path.c_str());
    if (c == nullptr || begin_txn(c) != 0 || !append_rows(*c, table_t(*c), 300, 7).ok()) _exit(1);
    const char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  HandleGuard h(open_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  {
    GateTimeout timeout(30);
    EXPECT_EQ(begin_txn(h.h), -31701);
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  GateTimeout timeout(2000);
  ASSERT_EQ(begin_txn(h.h), 0);
  ASSERT_TRUE(append_rows(*h, table_t(*h), 4, 1).ok());
  ASSERT_EQ(commit_handle(h.h), 0);
  expect_file_holds(path, 4);
}

// Closing a handle with a many-page batch open rolls it back and lets the
// waiting handle in; that handle then writes a sound file.
TEST(InterleavedWriters, CloseWithALargeOpenBatchFreesTheGate) {
  ScratchDir dir;
  const std::string path = dir.file("c.zeq");
  make_file(path);
  DatabaseHandle* a = open_impl(path.c_str());
  ASSERT_NE(a, nullptr);
  HandleGuard b(open_impl(path.c_str()));
  ASSERT_NE(b.h, nullptr);
  ASSERT_EQ(begin_txn(a), 0);
  ASSERT_TRUE(append_rows(*a, table_t(*a), 300, 3).ok());
  std::atomic<int32_t> begun{1};
  std::thread second([&] { begun = begin_txn(b.h); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(begun.load(), 1);
  close_impl(a);
  second.join();
  ASSERT_EQ(begun.load(), 0);
  EXPECT_EQ(dbtest::covered_rows(b->database, table_t(*b)), 0u);
  ASSERT_TRUE(append_rows(*b, table_t(*b), 5, 9).ok());
  ASSERT_EQ(commit_handle(b.h), 0);
  expect_file_holds(path, 5);
}

// A commit that fails on a write or a sync keeps the gate: the other handle
// is refused until the rollback (or the close), the failure repeats, and
// after it the other handle writes a sound file beside the first handle's old rows.
TEST(InterleavedWriters, AFailedCommitHoldsTheGateUntilItsRollback) {
  for (int kind = 0; kind < 2; ++kind) {
    for (uint32_t n = 1; n <= 3; ++n) {
      SCOPED_TRACE((kind == 0 ? "write " : "sync ") + std::to_string(n));
      ScratchDir dir;
      const std::string path = dir.file("f.zeq");
      make_file(path);
      HandleGuard a(open_impl(path.c_str()));
      HandleGuard b(open_impl(path.c_str()));
      ASSERT_NE(a.h, nullptr);
      ASSERT_NE(b.h, nullptr);
      ASSERT_EQ(begin_txn(a.h), 0);
      ASSERT_TRUE(append_rows(*a, table_t(*a), 2, 1).ok());
      ASSERT_EQ(commit_handle(a.h), 0);
      ASSERT_EQ(begin_txn(a.h), 0);
      ASSERT_TRUE(append_rows(*a, table_t(*a), 3, 10).ok());
      platform::FileFaultPlan plan;
      plan.target_fd = a->database.file.fd;
      if (kind == 0) plan.fail_write = n;
      else plan.fail_sync = n;
      platform::file_fault_install(plan);
      const int32_t failed = commit_handle(a.h);
      platform::file_fault_clear();
      if (failed == 0) continue;  // the fault fell after the commit landed
      {
        GateTimeout timeout(30);
        EXPECT_EQ(begin_txn(b.h), -31701);
      }
      EXPECT_EQ(commit_handle(a.h), failed);
      EXPECT_EQ(begin_txn(a.h), -10007);
      if (n == 2) {
        close_impl(a.h);  // closing gives the gate back as a rollback does
        a.h = nullptr;
      } else {
        ASSERT_EQ(rollback_txn(a.h, 1), 0);
      }
      ASSERT_EQ(begin_txn(b.h), 0);
      const uint64_t before = dbtest::covered_rows(b->database, table_t(*b));
      EXPECT_TRUE(before == 2 || before == 5) << before;
      ASSERT_TRUE(append_rows(*b, table_t(*b), 4, 50).ok());
      ASSERT_EQ(commit_handle(b.h), 0);
      expect_file_holds(path, before + 4);
    }
  }
}

}  // namespace
}  // namespace zeq::handletest
