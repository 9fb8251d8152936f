// The host's column data checks on the 1,000,000-row events table beside the
// SQLite statements a host would run for the same answer, in the same run:
//  - ZeqUnique<Column> / SqliteUnique<Column>: zeq_validate_existing_unique
//    beside SELECT col FROM events GROUP BY col HAVING count(*) > 1 LIMIT 1,
//    for id (no repeat: every row is read), user_id, ts and kind (repeats
//    come early; zeq stops at the first, SQLite groups every row first);
//  - ZeqHasData<Column> / SqliteHasData<Column>: zeq_column_has_data beside
//    SELECT 1 FROM events WHERE col IS NOT NULL LIMIT 1, for kind (the first
//    row answers) and for extra, a column added afterwards that no row holds
//    (every row is read).
// The answers are shown as "answer" (zeq: its result; SQLite: 1 when a row
// came back).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kEvents = 1000000;

ZeqDb* events_db() {
  static ZeqDb* db = [] {
    ZeqDb* d = zeq_bench::open_events_handle("column_checks.zeq", kEvents);
    if (d != nullptr && zeq_dsl_exec(d, "table/extend events [extra: text]", -1) < 0) {
      zeq_close(d);
      d = nullptr;
    }
    return d;
  }();
  return db;
}

void zeq_unique(benchmark::State& state, const char* column) {
  ZeqDb* db = events_db();
  if (db == nullptr) {
    state.SkipWithError("the events table was not built");
    return;
  }
  int32_t answer = 0;
  for (auto _ : state) answer = zeq_validate_existing_unique(db, "events", column);
  state.counters["answer"] = answer;
}

void zeq_has_data(benchmark::State& state, const char* column) {
  ZeqDb* db = events_db();
  if (db == nullptr) {
    state.SkipWithError("the events table was not built");
    return;
  }
  int32_t answer = 0;
  for (auto _ : state) answer = zeq_column_has_data(db, "events", column);
  state.counters["answer"] = answer;
}

void ZeqUniqueId(benchmark::State& state) { zeq_unique(state, "id"); }
void ZeqUniqueUserId(benchmark::State& state) { zeq_unique(state, "user_id"); }
void ZeqUniqueTs(benchmark::State& state) { zeq_unique(state, "ts"); }
void ZeqUniqueKind(benchmark::State& state) { zeq_unique(state, "kind"); }
void ZeqHasDataKind(benchmark::State& state) { zeq_has_data(state, "kind"); }
void ZeqHasDataExtra(benchmark::State& state) { zeq_has_data(state, "extra"); }
BENCHMARK(ZeqUniqueId)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqUniqueUserId)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeqUniqueTs)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeqUniqueKind)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeqHasDataKind)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeqHasDataExtra)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* s = [] {
    sqlite3* db = zeq_bench::sqlite_events_file("column_checks.sqlite", kEvents);
    sqlite3_exec(db, "ALTER TABLE events ADD COLUMN extra TEXT", nullptr, nullptr, nullptr);
    return db;
  }();
  return s;
}

void sqlite_answer(benchmark::State& state, const std::string& sql) {
  sqlite3* db = sqlite_events();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  int answer = 0;
  for (auto _ : state) {
    answer = sqlite3_step(stmt) == SQLITE_ROW ? 1 : 0;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.counters["answer"] = answer;
}

void sqlite_unique(benchmark::State& state, const char* column) {
  sqlite_answer(state,
                std::string("SELECT ") + column + " FROM events GROUP BY " + column + " HAVING count(*) > 1 LIMIT 1");
}
void sqlite_has_data(benchmark::State& state, const char* column) {
  sqlite_answer(state, std::string("SELECT 1 FROM events WHERE ") + column + " IS NOT NULL LIMIT 1");
}

void SqliteUniqueId(benchmark::State& state) { sqlite_unique(state, "id"); }
void SqliteUniqueUserId(benchmark::State& state) { sqlite_unique(state, "user_id"); }
void SqliteUniqueTs(benchmark::State& state) { sqlite_unique(state, "ts"); }
void SqliteUniqueKind(benchmark::State& state) { sqlite_unique(state, "kind"); }
void SqliteHasDataKind(benchmark::State& state) { sqlite_has_data(state, "kind"); }
void SqliteHasDataExtra(benchmark::State& state) { sqlite_has_data(state, "extra"); }
BENCHMARK(SqliteUniqueId)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteUniqueUserId)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteUniqueTs)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteUniqueKind)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteHasDataKind)->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteHasDataExtra)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
