// Repack of the 1,000,000-row events table with every other row deleted,
// beside the SQLite library's VACUUM of the same rows (same deletions, its
// default journal and sync settings, as zeq syncs its commits); and the
// defragment of the one table, unsorted and sorted by user_id (random
// against the page order), the sorted one beside SQLite rebuilding the table
// in that order (CREATE TABLE ... AS SELECT ... ORDER BY, then DROP and
// RENAME, in one transaction). Each iteration starts from a fresh copy of
// the file built once per run. "MB/s" is the file's size before the rewrite
// over the time taken; the ratio printed is VACUUM's time over repack's
// (above 1.0: repack is faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "events_data.h"
#include "platform/clock.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using namespace zeq_bench;

constexpr uint64_t kRows = 1000000;
constexpr const char* kDeleteHalf = "delete events where [id % 2 = 0]";

double g_vacuum_seconds = 0;
double g_repack_seconds = 0;
double g_sorted_rebuild_seconds = 0;

const std::string& zeq_base() {
  static const std::string path = [] {
    ZeqDb* db = open_events_handle("repack_base.zeq", kRows);
    if (db == nullptr) return std::string();
    const int32_t deleted = zeq_dsl_exec(db, kDeleteHalf, static_cast<int32_t>(std::strlen(kDeleteHalf)));
    zeq_close(db);
    return deleted >= 0 ? scratch_path("repack_base.zeq") : std::string();
  }();
  return path;
}

// A fresh copy of the base file, opened.
ZeqDb* zeq_copy(const std::string& work) {
  remove_all(work);
  std::filesystem::copy_file(zeq_base(), work);
  return zeq_open(work.c_str());
}

void report_rate(benchmark::State& state, uint64_t bytes, double seconds) {
  state.counters["MB/s"] = seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

template <class Run, class Prepare>
double timed_zeq(benchmark::State& state, const char* name, Run run, Prepare prepare) {
  if (zeq_base().empty()) {
    state.SkipWithError("building the events table failed");
    return 0;
  }
  const std::string work = scratch_path(name);
  double total = 0;
  uint64_t bytes = 0;
  uint64_t after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ZeqDb* db = zeq_copy(work);
    // A failure ends the run at once: the timer may not be touched after it.
    if (db == nullptr || !prepare(db)) {
      std::fprintf(stderr, "%s: %s\n", name, db != nullptr ? zeq_last_error_message(db) : "the copy did not open");
      state.SkipWithError("preparing the copy failed");
      if (db != nullptr) zeq_close(db);
      break;
    }
    bytes = std::filesystem::file_size(work);
    state.ResumeTiming();
    const uint64_t start = zeq::platform::monotonic_ns();
    const int32_t result = run(db);
    total += static_cast<double>(zeq::platform::monotonic_ns() - start) / 1e9;
    state.PauseTiming();
    if (result < 0) {
      std::fprintf(stderr, "%s: %d %s\n", name, result, zeq_last_error_message(db));
      state.SkipWithError("the run failed");
      zeq_close(db);
      break;
    }
    zeq_close(db);
    after = std::filesystem::file_size(work);
    state.ResumeTiming();
  }
  const double each = total / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  report_rate(state, bytes, each);
  state.counters["file_MB_after"] = static_cast<double>(after) / 1e6;
  remove_all(work);
  return each;
}

template <class Run>
double timed_zeq(benchmark::State& state, const char* name, Run run) {
  return timed_zeq(state, name, run, [](ZeqDb*) { return true; });
}

#if ZEQ_HAVE_SQLITE3
const std::string& sqlite_base() {
  static const std::string path = [] {
    sqlite3* s = sqlite_events_file("repack_base.db", kRows);
    sqlite3_exec(s, "DELETE FROM events WHERE id % 2 = 0", nullptr, nullptr, nullptr);
    sqlite3_close(s);
    return scratch_path("repack_base.db");
  }();
  return path;
}

void SqliteVacuum(benchmark::State& state) {
  const std::string work = scratch_path("repack_work.db");
  double total = 0;
  uint64_t bytes = 0;
  uint64_t after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_all(work);
    std::filesystem::copy_file(sqlite_base(), work);
    bytes = std::filesystem::file_size(work);
    sqlite3* s = nullptr;
    sqlite3_open(work.c_str(), &s);
    state.ResumeTiming();
    const uint64_t start = zeq::platform::monotonic_ns();
    if (sqlite3_exec(s, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(s));
    total += static_cast<double>(zeq::platform::monotonic_ns() - start) / 1e9;
    state.PauseTiming();
    sqlite3_close(s);
    after = std::filesystem::file_size(work);
    state.ResumeTiming();
  }
  g_vacuum_seconds = total / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  report_rate(state, bytes, g_vacuum_seconds);
  state.counters["file_MB_after"] = static_cast<double>(after) / 1e6;
  remove_all(work);
}
BENCHMARK(SqliteVacuum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void SqliteSortedRebuild(benchmark::State& state) {
  const std::string work = scratch_path("sorted_work.db");
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_all(work);
    std::filesystem::copy_file(sqlite_base(), work);
    sqlite3* s = nullptr;
    sqlite3_open(work.c_str(), &s);
    state.ResumeTiming();
    const uint64_t start = zeq::platform::monotonic_ns();
    const char* rebuild =
        "BEGIN; CREATE TABLE events_sorted AS SELECT * FROM events ORDER BY user_id; DROP TABLE events; "
        "ALTER TABLE events_sorted RENAME TO events; COMMIT;";
    if (sqlite3_exec(s, rebuild, nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(s));
    total += static_cast<double>(zeq::platform::monotonic_ns() - start) / 1e9;
    state.PauseTiming();
    sqlite3_close(s);
    state.ResumeTiming();
  }
  g_sorted_rebuild_seconds = total / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  remove_all(work);
}
BENCHMARK(SqliteSortedRebuild)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void ZeqRepack(benchmark::State& state) {
  g_repack_seconds = timed_zeq(state, "repack_work.zeq", [](ZeqDb* db) { return zeq_repack(db); });
  if (g_vacuum_seconds > 0 && g_repack_seconds > 0) {
    state.counters["vs_vacuum"] = g_vacuum_seconds / g_repack_seconds;
    std::fprintf(stderr, "repack vs VACUUM: %.2fx (VACUUM %.3f s, repack %.3f s)\n",
                 g_vacuum_seconds / g_repack_seconds, g_vacuum_seconds, g_repack_seconds);
  }
}
BENCHMARK(ZeqRepack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void ZeqDefragmentTable(benchmark::State& state) {
  const double each = timed_zeq(state, "defrag_work.zeq", [](ZeqDb* db) { return zeq_defragment(db, "events"); });
  if (g_vacuum_seconds > 0 && each > 0) state.counters["vs_vacuum"] = g_vacuum_seconds / each;
}
BENCHMARK(ZeqDefragmentTable)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void ZeqDefragmentSorted(benchmark::State& state) {
  const double each = timed_zeq(
      state, "sorted_work.zeq", [](ZeqDb* db) { return zeq_defragment(db, "events"); },
      [](ZeqDb* db) { return zeq_set_defrag_sort_col(db, "events", "user_id") == 0; });
  if (g_sorted_rebuild_seconds > 0 && each > 0) {
    state.counters["vs_sqlite"] = g_sorted_rebuild_seconds / each;
    std::fprintf(stderr,
                 "sorted defragment vs SQLite CREATE TABLE AS ... ORDER BY: %.2fx (SQLite %.3f s, zeq %.3f s)\n",
                 g_sorted_rebuild_seconds / each, g_sorted_rebuild_seconds, each);
  }
}
BENCHMARK(ZeqDefragmentSorted)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
