// The statistics build of the 1,000,000 events (events_data.h): every
// eligible column's page summaries made from nothing (ts, user_id, kind,
// amount, note), with the data profiles a first build gathers and without
// them, beside the SQLite library in the same run reading the same five
// columns once: a full scan for their least and greatest values (what a
// page summary holds, for the whole table) and a CREATE INDEX on one of
// them. StatsBuildRatios prints the ratios of the timings taken before it.
// Printed, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "api/export_frame.h"
#include "bench_support.h"
#include "named_seconds.h"
#include "events_data.h"
#include "rows/cell_reads.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

// Times rebuilding the column summaries of one table, with and without profiles, against two
// SQLite jobs on the same number of events. The zeq side drops the summaries before each build and
// the SQLite side drops its index after each creation, so repeated iterations do the same work.
// Results meet in a map keyed by name, which the ratios read after the other benchmarks have
// filled it.
constexpr uint64_t kEvents = 1000000;

std::map<std::string, double>& seconds() { return zeq_bench::named_seconds(); }

// Opened on the first call and kept, so both build variants work on the same handle and table.
ZeqDb* events() {
  static ZeqDb* handle = zeq_bench::open_events_handle("stats-build-events.zeq", kEvents);
  return handle;
}

void zeq_build(benchmark::State& state, bool profiles, const char* name) {
  ZeqDb* db = events();
  // Null is carried through these two lines: no database gives no manager, and no manager gives no
  // table. The single check on t covers the three cases.
  zeq::StatsManager* m = db == nullptr ? nullptr : zeq::handle_stats(*zeq::as_handle(db));
  const zeq::TableRecord* t = m == nullptr ? nullptr : zeq::table_named(zeq::as_handle(db)->database.schema, "events");
  if (t == nullptr) {
    state.SkipWithError("no events table or no statistics");
    return;
  }
  // The call returns the previous setting, which is put back after the loop. The early return
  // above comes before the change, so it has nothing to restore.
  const int32_t was = zeq_set_stats_profiles(profiles ? 1 : 0);
  double took = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, later iterations would find the summaries of the one before. It stays outside
    // both the benchmark's timer and the local clock.
    for (uint16_t c = 0; c < t->column_count; ++c) zeq::column_stats_forget(m, t->id, c);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!zeq::stats_build_table(m, t->id)) state.SkipWithError("the build failed");
    // Only the build is summed, so the stored figure leaves out the forgetting and the cost of
    // pausing the timer.
    took += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  zeq_set_stats_profiles(was);
  seconds()[name] = took / static_cast<double>(state.iterations());
  // For 0.05 s per build this gives 0.05 * 1000 / 1 = 50 ms.
  state.counters["ms_per_million_rows"] = seconds()[name] * 1000 / (kEvents / 1e6);
  state.counters["bytes_held"] = static_cast<double>(zeq::stats_usage_bytes(m));
}

void StatsBuild(benchmark::State& s) { zeq_build(s, true, "build"); }
void StatsBuildNoProfiles(benchmark::State& s) { zeq_build(s, false, "build without profiles"); }

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* s = zeq_bench::sqlite_events_file("stats-build-events.sqlite", kEvents);
  return s;
}

void SqliteMinMaxScan(benchmark::State& state) {
  sqlite3* s = sqlite_events();
  sqlite3_stmt* st = nullptr;
  // Ten aggregates in one statement are answered by one pass over the table, which matches a build
  // that reads the five columns together.
  sqlite3_prepare_v2(s,
                     "SELECT min(ts), max(ts), min(user_id), max(user_id), min(kind), max(kind), min(amount), "
                     "max(amount), min(note), max(note) FROM events",
                     -1, &st, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The aggregates give a single row, so this one step performs the scan; the reset below lets
    // the next iteration repeat it.
    sqlite3_step(st);
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 2));
    sqlite3_reset(st);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sqlite3_finalize(st);
  seconds()["sqlite min/max scan"] = took.count() / static_cast<double>(state.iterations());
}

void SqliteCreateIndex(benchmark::State& state) {
  sqlite3* s = sqlite_events();
  double took = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The local clock covers the creation alone. The index is dropped again with the timer paused,
    // because creating the same name twice would fail, and the file is left without it at the end.
    sqlite3_exec(s, "CREATE INDEX events_user ON events(user_id)", nullptr, nullptr, nullptr);
    took += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    sqlite3_exec(s, "DROP INDEX events_user", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  seconds()["sqlite create index"] = took / static_cast<double>(state.iterations());
}
#endif

void StatsBuildRatios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(seconds().size());
  auto ratio = [&](const char* a, const char* b, const char* label) {
    zeq_bench::report_ratio(state, a, b, label, 52);
  };
  // The first name is the divisor: a 50 ms build beside a 200 ms scan reads as 4.
  ratio("build", "sqlite min/max scan", "sqlite min/max scan of 5 columns / build");
  ratio("build without profiles", "sqlite min/max scan", "sqlite min/max scan / build without profiles");
  ratio("build", "sqlite create index", "sqlite index of 1 column / build of 5");
}

}  // namespace

BENCHMARK(StatsBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(StatsBuildNoProfiles)->Unit(benchmark::kMillisecond);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteMinMaxScan)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteCreateIndex)->Unit(benchmark::kMillisecond);
#endif
// Registered last, because benchmarks run in registration order by default and the names must be
// stored before they are compared.
BENCHMARK(StatsBuildRatios)->Iterations(1);
