// The handle lock and the write gate: reads side by side, a write inside a
// read refused, writers of one file kept apart across handles, threads and
// processes, and a view another process changed reloaded inside the gate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handle/handle_view.h"
#include "handle_support.h"
#include "platform/clock.h"
#include "storage/file_layer.h"

namespace zeq::handletest {
namespace {

struct GateTimeout {
  explicit GateTimeout(int32_t ms) { set_write_gate_timeout_ms(ms); }
  ~GateTimeout() { set_write_gate_timeout_ms(0); }
};

// One read of every handle, taken or given back as a set.
void read_lock_each(const std::vector<std::unique_ptr<HandleGuard>>& handles)
    ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // the holds outlive the call
  for (const auto& g : handles) read_lock(g->h);
}

void read_unlock_each(const std::vector<std::unique_ptr<HandleGuard>>& handles)
    ZEQ_NO_THREAD_SAFETY_ANALYSIS {  // gives back holds taken before the call
  for (const auto& g : handles) read_unlock(g->h);
}

TEST(HandleLock, WriteInsideReadIsRefusedEvenPastEightHandles) {
  ScratchDir dir;
  std::vector<std::unique_ptr<HandleGuard>> handles;
  for (int i = 0; i < 12; ++i) {
    const std::string path = dir.file("h" + std::to_string(i) + ".zeq");
    handles.push_back(std::make_unique<HandleGuard>(create_impl(path.c_str())));
    ASSERT_NE(handles.back()->h, nullptr);
  }
  read_lock_each(handles);
  read_lock_each(handles);  // nested reads count
  EXPECT_EQ(read_hold_count(handles[11]->h), 2);
  for (auto& g : handles) {
    Writable w = acquire_writable(g->h);
    EXPECT_EQ(w.status.code, ErrorCode::wrong_state);
    EXPECT_EQ(w.token, nullptr);
    EXPECT_NE(message_of(**g).find("a write inside a read of the same handle"), std::string::npos);
    EXPECT_EQ((*g)->write.gate_held, 0);
  }
  read_unlock_each(handles);
  read_unlock_each(handles);
  for (auto& g : handles) {
    EXPECT_EQ(read_hold_count(g->h), 0);
    Writable w = acquire_writable(g->h);
    ASSERT_TRUE(w.status.ok());
    // The owner re-enters and reads inside its own write without the gate again.
    Writable again = acquire_writable(g->h);
    EXPECT_TRUE(again.status.ok());
    read_lock(g->h);
    read_unlock(g->h);
    release_writable(again);
    release_writable(w);
    EXPECT_EQ(commit_handle(g->h), 0);
    EXPECT_EQ((*g)->write.gate_held, 0);
  }
}

TEST(HandleLock, ReadsRunSideBySideWhileWritesWait) {
  ScratchDir dir;
  const std::string path = dir.file("r.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        read_lock(h.h);
        const int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside.fetch_sub(1);
        read_unlock(h.h);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    exclusive_enter(*h);
    EXPECT_EQ(inside.load(), 0);  // no read runs beside a write
    handle_lock_release(*h);
    ASSERT_EQ(begin_txn(h.h), 0);
    ASSERT_EQ(commit_handle(h.h), 0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(most.load(), 1);
}

TEST(WriteGate, TwoHandlesOfOneFile) {
  ScratchDir dir;
  const std::string path = dir.file("g.zeq");
  HandleGuard a(create_impl(path.c_str()));
  ASSERT_NE(a.h, nullptr);
  HandleGuard b(open_impl(path.c_str()));
  ASSERT_NE(b.h, nullptr);
  EXPECT_EQ(a->open_file, b->open_file);
  ASSERT_EQ(begin_txn(a.h), 0);
  const uint16_t t = add_table(*a, "t");
  ASSERT_TRUE(append_rows(*a, t, 4).ok());
  // On the holder's own thread the wait could never end: refused at once.
  EXPECT_EQ(begin_txn(b.h), -31701);
  EXPECT_NE(message_of(*b).find("another handle on this thread holds"), std::string::npos);
  EXPECT_EQ(b->write.gate_held, 0);
  {
    GateTimeout timeout(50);
    std::thread timed([&] {
      EXPECT_EQ(begin_txn(b.h), -31701);
      EXPECT_NE(message_of(*b).find("another handle of this database held its write transaction past the gate "
                                    "timeout"),
                std::string::npos);
      EXPECT_EQ(b->write.gate_held, 0);
    });
    timed.join();
  }
  // Without a timeout the second writer waits for the first one's commit,
  // then reloads the view it committed before writing.
  std::atomic<int32_t> got{1};
  std::thread waiter([&] { got = begin_txn(b.h); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), 1);
  ASSERT_EQ(commit_handle(a.h), 0);
  waiter.join();
  ASSERT_EQ(got.load(), 0);
  const TableRecord* seen = schema_table_by_name(b->database.schema, "t");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(dbtest::covered_rows(b->database, seen->id), 4u);
  ASSERT_TRUE(append_rows(*b, seen->id, 2, 9).ok());
  ASSERT_EQ(commit_handle(b.h), 0);
  EXPECT_EQ(rows_on_disk(path, "t"), 6);
  // And the first handle's next write takes the second one's commit in.
  ASSERT_EQ(begin_txn(a.h), 0);
  EXPECT_EQ(dbtest::covered_rows(a->database, t), 6u);
  ASSERT_EQ(rollback_txn(a.h, 1), 0);
}

TEST(WriteGate, AnotherProcessHoldsTheWriterByte) {
  ScratchDir dir;
  const std::string path = dir.file("p.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  {
    filetest::PeerLock peer(path, kWriterByteOffset, 'w');
    ASSERT_TRUE(peer.held());
    GateTimeout timeout(100);
    EXPECT_EQ(begin_txn(h.h), -31701);
    EXPECT_NE(message_of(*h).find("another process held its write transaction past the gate timeout"),
              std::string::npos);
    EXPECT_EQ(h->write.gate_held, 0);
    EXPECT_EQ(h->write.txn.open, 0);
  }
  ASSERT_EQ(begin_txn(h.h), 0);
  // While this handle holds the gate, no other process gets the writer byte.
  {
    filetest::PeerLock peer(path, kWriterByteOffset, 'w');
    EXPECT_FALSE(peer.held());
  }
  ASSERT_EQ(commit_handle(h.h), 0);
}

TEST(WriteGate, AForkedChildsCommitIsReloadedInsideTheGate) {
  ScratchDir dir;
  const std::string path = dir.file("k.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  h->settings.snapshot_mode = 1;  // no automatic refresh: only the gate reloads
  const uint64_t changes = h->view.change_count;
  const pid_t child = fork();
  if (child == 0) {
    DatabaseHandle* c = open_impl(path.c_str());
    int code = c == nullptr ? 1 : 0;
    if (code == 0 && begin_txn(c) != 0) code = 2;
    if (code == 0 && (add_table(*c, "child") == 0 ||
                      !append_rows(*c, schema_table_by_name(c->database.schema, "child")->id, 7).ok()))
      code = 3;
    if (code == 0 && commit_handle(c) != 0) code = 4;
    close_impl(c);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(schema_table_by_name(h->database.schema, "child"), nullptr);
  Writable w = acquire_writable(h.h);
  ASSERT_TRUE(w.status.ok());
  EXPECT_EQ(w.refreshed, 1);
  EXPECT_GT(h->view.change_count, changes);
  const TableRecord* seen = schema_table_by_name(h->database.schema, "child");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(dbtest::covered_rows(h->database, seen->id), 7u);
  ASSERT_TRUE(append_rows(*h, seen->id, 1, 70).ok());
  release_writable(w);
  ASSERT_EQ(commit_handle(h.h), 0);
  EXPECT_EQ(rows_on_disk(path, "child"), 8);
}

TEST(Refresh, TakesInAnotherProcessesCommit) {
  ScratchDir dir;
  const std::string path = dir.file("f.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  h->settings.snapshot_mode = 1;
  EXPECT_EQ(refresh_handle(h.h), 0);
  const pid_t child = fork();
  if (child == 0) {
    DatabaseHandle* c = open_impl(path.c_str());
    int code = c == nullptr || begin_txn(c) != 0 || add_table(*c, "x") == 0 || commit_handle(c) != 0 ? 1 : 0;
    close_impl(c);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Inside an open transaction a refresh does nothing.
  ASSERT_EQ(begin_txn(h.h), 0);
  EXPECT_EQ(refresh_handle(h.h), 0);
  ASSERT_EQ(rollback_txn(h.h, 1), 0);
  // The begin's gate reloaded the view before it let the write start.
  EXPECT_NE(schema_table_by_name(h->database.schema, "x"), nullptr);
  EXPECT_EQ(refresh_handle(h.h), 0);

  const pid_t second = fork();
  if (second == 0) {
    DatabaseHandle* c = open_impl(path.c_str());
    int code = c == nullptr || begin_txn(c) != 0 || add_table(*c, "y") == 0 || commit_handle(c) != 0 ? 1 : 0;
    close_impl(c);
    _exit(code);
  }
  ASSERT_EQ(waitpid(second, &status, 0), second);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(schema_table_by_name(h->database.schema, "y"), nullptr);
  EXPECT_EQ(refresh_handle(h.h), 1);
  EXPECT_NE(schema_table_by_name(h->database.schema, "y"), nullptr);
  EXPECT_EQ(refresh_handle(h.h), 0);
}

TEST(Refresh, SnapshotModeZeroFollowsAfterTheIdleTime) {
  ScratchDir dir;
  const std::string path = dir.file("s.zeq");
  HandleGuard h(create_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  h->settings.refresh_interval_ms = 30;
  HandleGuard w(open_impl(path.c_str()));
  ASSERT_NE(w.h, nullptr);
  ASSERT_EQ(begin_txn(w.h), 0);
  add_table(*w, "z");
  ASSERT_EQ(commit_handle(w.h), 0);
  h->view.last_check = platform::tick_ms();
  read_lock(h.h);  // read right away: no refresh
  read_unlock(h.h);
  EXPECT_EQ(schema_table_by_name(h->database.schema, "z"), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  read_lock(h.h);
  read_unlock(h.h);
  EXPECT_NE(schema_table_by_name(h->database.schema, "z"), nullptr);
}

}  // namespace
}  // namespace zeq::handletest

namespace zeq::handletest {
namespace {

// A child commits batches of kBatchRows rows until it is killed: every
// reopen holds whole batches only, never fewer than the reopen before.
TEST(Durability, AKilledCommitterLeavesAPrefixOfItsBatches) {
  constexpr uint32_t kBatchRows = 3;
  ScratchDir dir;
  const std::string path = dir.file("kill.zeq");
  {
    HandleGuard h(create_impl(path.c_str()));
    ASSERT_NE(h.h, nullptr);
    ASSERT_EQ(begin_txn(h.h), 0);
    add_table(*h, "t");
    ASSERT_EQ(commit_handle(h.h), 0);
  }
  int64_t last = 0;
  uint32_t seed = 12345;
  uint32_t scale = 1;
  const std::string failure_note = dir.file("child_failure.txt");
  auto read_note = [](const std::string& note) {
    std::string text;
    if (FILE* f = std::fopen(note.c_str(), "r")) {
      char buffer[512] = {};
      text.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f));
      std::fclose(f);
    }
    return text;
  };
  for (int round = 0; round < 200; ++round) {
    // The kill is timed from the child's open, so that a slow open on a busy
    // machine does not leave every round without a commit.
    int opened[2];
    ASSERT_EQ(pipe(opened), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(opened[0]);
      DatabaseHandle* c = open_impl(path.c_str());
      if (c == nullptr) {
        if (FILE* why = std::fopen(failure_note.c_str(), "w")) {
          std::fprintf(why, "open: %u %s", thread_last_error().code, thread_last_error().message);
          std::fclose(why);
        }
        _exit(1);
      }
      const char ready = 1;
      if (write(opened[1], &ready, 1) != 1) _exit(3);
      const uint16_t t = schema_table_by_name(c->database.schema, "t")->id;
      for (uint32_t i = 0;; ++i) {
        const int step = begin_txn(c) != 0                         ? 4
                         : !append_rows(*c, t, kBatchRows, i).ok() ? 5
                         : commit_handle(c) != 0                   ? 6
                                                                   : 0;
        if (step != 0) {
          // Tell the parent why, so that a failure under load can be read.
          FILE* why = std::fopen(failure_note.c_str(), "w");
          if (why != nullptr) {
            std::fprintf(why, "step %d batch %u: %u %s", step, i, thread_last_error().code,
                         thread_last_error().message);
            std::fclose(why);
          }
          _exit(step);
        }
      }
    }
    close(opened[1]);
    char ready = 0;
    const ssize_t got = read(opened[0], &ready, 1);
    close(opened[0]);
    seed = seed * 1103515245u + 12345u;
    if (got == 1) usleep(static_cast<useconds_t>((2000 + (seed >> 8) % 8000) * scale));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " exit " << WEXITSTATUS(status) << ": "
                                     << read_note(failure_note);
    const int64_t rows = rows_on_disk(path, "t");
    ASSERT_GE(rows, last) << "round " << round;
    ASSERT_EQ(rows % kBatchRows, 0) << "round " << round;
    // On a loaded machine a commit can outlast the window: widen it while
    // rounds land nothing, narrow it again once they do.
    if (rows == last) {
      scale = scale < 64 ? scale * 2 : scale;
    } else if (scale > 1) {
      scale /= 2;
    }
    last = rows;
  }
  EXPECT_GT(last, 0);
  // The file is still writable after all that.
  HandleGuard h(open_impl(path.c_str()));
  ASSERT_NE(h.h, nullptr);
  ASSERT_EQ(begin_txn(h.h), 0);
  ASSERT_TRUE(append_rows(*h, schema_table_by_name(h->database.schema, "t")->id, kBatchRows).ok());
  ASSERT_EQ(commit_handle(h.h), 0);
  EXPECT_EQ(rows_on_disk(path, "t"), last + kBatchRows);
}

}  // namespace
}  // namespace zeq::handletest
