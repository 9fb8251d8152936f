// The host's session and table-lock exports, one round trip per iteration,
// beside SQLite in WAL mode taking and dropping its write lock (BEGIN
// IMMEDIATE; ROLLBACK) in the same run; and the progress calls another
// thread makes while commits run on the handle.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

// Times calls of the host interface against databases that fresh builds from nothing for each
// benchmark, inside one scratch directory made on first use. The round trips hold one handle open
// for the whole loop, test the return codes and stop at the first failure. The progress and stop
// benchmarks hold a BusyHandle instead, whose thread keeps committing while the benchmark's thread
// calls in on the same handle. That thread has to be joined before the handle is closed.
std::string scratch_path(const char* name) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/zeq-settings-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir + "/" + name;
}

ZeqDb* fresh(const char* name) {
  const std::string path = scratch_path(name);
  std::error_code ignored;
  // The error_code form does not throw, so a file that is not there yet is no failure.
  std::filesystem::remove(path, ignored);
  return zeq_create(path.c_str());
}

void ExportSessionRoundTrip(benchmark::State& state) {
  ZeqDb* db = fresh("sessions.zeq");
  if (db == nullptr) {
    state.SkipWithError("cannot create");
    return;
  }
  for (auto _ : state) {
    if (zeq_session_open(db) != 0 || zeq_session_heartbeat(db) != 0 || zeq_session_close(db) != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  zeq_close(db);
}
BENCHMARK(ExportSessionRoundTrip)->Unit(benchmark::kMicrosecond);

void ExportTableLockRoundTrip(benchmark::State& state) {
  ZeqDb* db = fresh("locks.zeq");
  // The session is opened once, ahead of the loop, so the timing covers the lock calls alone.
  if (db == nullptr || zeq_session_open(db) != 0) {
    state.SkipWithError("no session");
    zeq_close(db);
    return;
  }
  for (auto _ : state) {
    if (zeq_table_lock_acquire(db, "_grants") != 0 || zeq_table_lock_release(db, "_grants") != 0) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  (void)zeq_session_close(db);
  zeq_close(db);
}
BENCHMARK(ExportTableLockRoundTrip)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
void SqliteWriteLockRoundTripBeside(benchmark::State& state) {
  std::string path = scratch_path("peer.sqlite");
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x);", nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite3 setup failed");
    // sqlite3_open can leave a handle behind even when it fails, so both failures close it here.
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("sqlite3 round trip failed");
      break;
    }
  }
  sqlite3_close(db);
}
BENCHMARK(SqliteWriteLockRoundTripBeside)->Unit(benchmark::kMicrosecond);
#endif

// Commits (the compression switch flipped, each a synced commit) run on one
// thread while the benchmark's thread asks for progress.
struct BusyHandle {
  ZeqDb* db = nullptr;
  std::atomic<bool> stop{false};
  std::thread committer;
  explicit BusyHandle(const char* name) : db(fresh(name)) {
    // With no database no thread starts, committer stays unjoinable and the destructor skips the
    // join.
    if (db == nullptr) return;
    committer = std::thread([this] {
      int32_t on = 0;
      zeq_op_begin(db);
      while (!stop.load(std::memory_order_relaxed)) {
        (void)zeq_set_page_compression(db, on);
        // Flips between 0 and 1, so each call asks for the opposite of the call before it.
        on ^= 1;
      }
      zeq_op_end(db);
    });
  }
  ~BusyHandle() {
    stop = true;
    // The thread uses db until it sees stop, so the join must come before the close. Relaxed loads
    // are enough, as stop guards no other data.
    if (committer.joinable()) committer.join();
    zeq_close(db);
  }
};

void ProgressDuringCommits(benchmark::State& state) {
  BusyHandle busy("progress.zeq");
  if (busy.db == nullptr) {
    state.SkipWithError("cannot create");
    return;
  }
  uint64_t op = 0, done = 0, total = 0;
  const char* stage = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(zeq_progress(busy.db, &op, &done, &total, &stage));
}
BENCHMARK(ProgressDuringCommits)->Unit(benchmark::kNanosecond);

void OpShouldStopDuringCommits(benchmark::State& state) {
  BusyHandle busy("stop.zeq");
  if (busy.db == nullptr) {
    state.SkipWithError("cannot create");
    return;
  }
  uint64_t i = 0;
  // The counter rises by one a call (1, 2, 3), so no two calls pass the same value.
  for (auto _ : state) benchmark::DoNotOptimize(zeq_op_should_stop(busy.db, "bench", ++i, 0));
}
BENCHMARK(OpShouldStopDuringCommits)->Unit(benchmark::kNanosecond);

}  // namespace
