// The archive of the older half of the 1,000,000-row events table (ts
// before 2024-07-02) into an archive database, beside the SQLite library
// moving the same rows into an attached database in one transaction
// (INSERT INTO archive.events SELECT ... WHERE ts < cut; DELETE ...). Each
// iteration starts from a fresh copy of the file built once per run; the
// zeq time includes sorting the table newest first. The ratio printed is
// SQLite's time over zeq's (above 1.0: zeq is faster).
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
constexpr const char* kCut = "2024-07-02";

double g_sqlite_seconds = 0;

const std::string& zeq_base() {
  static const std::string path = [] {
    ZeqDb* db = open_events_handle("archive_base.zeq", kRows);
    if (db == nullptr) return std::string();
    const int32_t set = zeq_set_defrag_sort_col(db, "events", "ts");
    zeq_close(db);
    return set == 0 ? scratch_path("archive_base.zeq") : std::string();
  }();
  return path;
}

void ZeqArchiveHalf(benchmark::State& state) {
  if (zeq_base().empty()) {
    state.SkipWithError("building the events table failed");
    return;
  }
  const std::string work = scratch_path("archive_work.zeq"), into = scratch_path("archive_into.zeq");
  double total = 0;
  uint64_t moved_pages = 0, moved_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_all(work);
    remove_all(into);
    std::filesystem::copy_file(zeq_base(), work);
    ZeqDb* db = zeq_open(work.c_str());
    ZeqDb* archive = zeq_create_archive(db, into.c_str());
    state.ResumeTiming();
    const uint64_t start = zeq::platform::monotonic_ns();
    const int32_t result = zeq_archive(db, "events", kCut, archive, "events", 0);
    total += static_cast<double>(zeq::platform::monotonic_ns() - start) / 1e9;
    state.PauseTiming();
    if (result < 0) state.SkipWithError(zeq_last_error_message(db));
    moved_pages = zeq_archive_pages_moved(db);
    moved_rows = static_cast<uint64_t>(zeq_row_count(archive, "events"));
    zeq_close(archive);
    zeq_close(db);
    state.ResumeTiming();
  }
  const double each = total / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  state.counters["pages_whole"] = static_cast<double>(moved_pages);
  state.counters["rows_archived"] = static_cast<double>(moved_rows);
  state.counters["rows/s"] = each > 0 ? static_cast<double>(moved_rows) / each : 0;
  if (g_sqlite_seconds > 0 && each > 0) {
    state.counters["vs_sqlite"] = g_sqlite_seconds / each;
    std::fprintf(stderr, "archive vs SQLite INSERT SELECT + DELETE: %.2fx (SQLite %.3f s, zeq %.3f s)\n",
                 g_sqlite_seconds / each, g_sqlite_seconds, each);
  }
  remove_all(work);
  remove_all(into);
}

#if ZEQ_HAVE_SQLITE3
const std::string& sqlite_base() {
  static const std::string path = [] {
    sqlite3* s = sqlite_events_file("archive_base.db", kRows);
    sqlite3_close(s);
    return scratch_path("archive_base.db");
  }();
  return path;
}

void SqliteArchiveHalf(benchmark::State& state) {
  const std::string work = scratch_path("archive_work.db"), into = scratch_path("archive_into.db");
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_all(work);
    remove_all(into);
    std::filesystem::copy_file(sqlite_base(), work);
    sqlite3* s = nullptr;
    sqlite3_open(work.c_str(), &s);
    const std::string attach = "ATTACH DATABASE '" + into + "' AS archive";
    sqlite3_exec(s, attach.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(s,
                 "CREATE TABLE archive.events(id INTEGER PRIMARY KEY, ts TEXT, user_id INTEGER, kind TEXT, "
                 "amount REAL, note TEXT)",
                 nullptr, nullptr, nullptr);
    const std::string move = std::string("BEGIN; INSERT INTO archive.events SELECT * FROM events WHERE ts < '") + kCut +
                             "'; DELETE FROM events WHERE ts < '" + kCut + "'; COMMIT;";
    state.ResumeTiming();
    const uint64_t start = zeq::platform::monotonic_ns();
    if (sqlite3_exec(s, move.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(s));
    total += static_cast<double>(zeq::platform::monotonic_ns() - start) / 1e9;
    state.PauseTiming();
    sqlite3_close(s);
    state.ResumeTiming();
  }
  g_sqlite_seconds = total / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  remove_all(work);
  remove_all(into);
}
BENCHMARK(SqliteArchiveHalf)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(ZeqArchiveHalf)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
