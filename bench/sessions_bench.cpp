// Page-0 sessions and table locks, one round trip per iteration:
// SessionRoundTrip claims a slot, beats once and releases it;
// TableLockRoundTrip acquires and releases one exclusive table lock under a
// session held throughout. Beside them, in the same run, SQLite in WAL mode
// taking and dropping its write lock (BEGIN IMMEDIATE; ROLLBACK).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/sessions.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::scratch_path;

// A file holding page 0 of a new database, opened read-write.
bool open_fresh(const std::string& path, zeq::FileRecord* out) {
  // With the error_code form a failed remove does not throw; the wb+ open below truncates a
  // leftover file anyway.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  zeq::Outcome<zeq::FileRecord> made = zeq::file_open_utf8(path.c_str(), "wb+");
  if (!made.status.ok()) return false;
  zeq::FileHeader header = zeq::new_file_header(1, 1);
  bool ok = zeq::write_new_page0(made.value, header).ok();
  (void)zeq::file_close(made.value);
  if (!ok) return false;
  // rb+ opens without truncating, so the page just written survives.
  zeq::Outcome<zeq::FileRecord> opened = zeq::file_open_utf8(path.c_str(), "rb+");
  *out = opened.value;
  // out is filled even when the open fails; its content counts only if this is true.
  return opened.status.ok();
}

void SessionRoundTrip(benchmark::State& state) {
  zeq::FileRecord file;
  if (!open_fresh(scratch_path("session.zeq"), &file)) {
    state.SkipWithError("cannot make the file");
    return;
  }
  for (auto _ : state) {
    // The claim's slot and id feed the beat and the release. The || chain stops at the first
    // failure, and a good pass ends in a release, so this loop holds at most one slot at a time.
    zeq::Outcome<zeq::SessionClaim> claim = zeq::claim_session_slot(file);
    if (!claim.status.ok() || !zeq::write_session_heartbeat(file, claim.value.slot).ok() ||
        !zeq::release_session_slot(file, claim.value.session_id, claim.value.slot).ok()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  (void)zeq::file_close(file);
}
BENCHMARK(SessionRoundTrip)->Unit(benchmark::kMicrosecond);

void TableLockRoundTrip(benchmark::State& state) {
  zeq::FileRecord file;
  if (!open_fresh(scratch_path("locks.zeq"), &file)) {
    state.SkipWithError("cannot make the file");
    return;
  }
  // Claimed once ahead of the loop, so the time covers the lock calls alone; both carry this
  // session's id.
  zeq::Outcome<zeq::SessionClaim> claim = zeq::claim_session_slot(file);
  if (!claim.status.ok()) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    // No table stands behind the number 7, as the file has just page 0; the acquire and the
    // release have to name the same number and session.
    if (!zeq::acquire_table_lock(file, claim.value.session_id, 7, zeq::kTableLockExclusive).ok() ||
        !zeq::release_table_lock(file, claim.value.session_id, 7).ok()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  (void)zeq::release_session_slot(file, claim.value.session_id, claim.value.slot);
  (void)zeq::file_close(file);
}
BENCHMARK(TableLockRoundTrip)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
void SqliteWriteLockRoundTrip(benchmark::State& state) {
  std::string path = scratch_path("peer.sqlite");
  std::error_code ignored;
  // A file left from an earlier run would already have table t and make CREATE TABLE fail.
  std::filesystem::remove(path, ignored);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x);", nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("sqlite3 setup failed");
    // SQLite can hand back a handle even when the open fails, so this path closes it too.
    sqlite3_close(db);
    return;
  }
  for (auto _ : state) {
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, and ROLLBACK
    // drops it with no changes to undo. sqlite3_exec parses both statements on each pass.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("sqlite3 round trip failed");
      break;
    }
  }
  sqlite3_close(db);
}
BENCHMARK(SqliteWriteLockRoundTrip)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
