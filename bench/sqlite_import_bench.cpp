// Import of the million-row events table from a SQLite file, beside the
// sqlite3 library stepping a `SELECT *` over every row of the same file in
// the same run, and the engine's own reader walking it without an import.
// Printed, never asserted: the import's goal is at least half the speed of
// the library's read. (The CSV import of the same rows is csv_import_bench.)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "core/memory.h"
#include "events_data.h"
#include "loader/sqlite/import.h"
#include "loader/sqlite/reader.h"
#include "loader/sqlite/schema.h"
#include "zeq.h"

namespace {

constexpr uint64_t kRows = 1000000;

#if ZEQ_HAVE_SQLITE3
const std::string& events_file() {
  static const std::string path = [] {
    sqlite3* s = zeq_bench::sqlite_events_file("events.sqlite", kRows);
    sqlite3_close(s);
    return zeq_bench::scratch_path("events.sqlite");
  }();
  return path;
}

void BM_SqliteLibrarySelectAll(benchmark::State& state) {
  const std::string& path = events_file();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM events", -1, &st, nullptr);
    uint64_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < 6; ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_TEXT) bytes += static_cast<uint64_t>(sqlite3_column_bytes(st, i));
      }
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.counters["rows"] = static_cast<double>(rows);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_SqliteLibrarySelectAll)->Unit(benchmark::kMillisecond);

void BM_SqliteReaderWalk(benchmark::State& state) {
  const std::string& path = events_file();
  for (auto _ : state) {
    zeq::SqliteFile file;
    zeq::sqlite_open(path.c_str(), &file);
    zeq::SqliteFindTable find;
    find.wanted = "events";
    zeq::sqlite_master_walk(&file, zeq::sqlite_master_find, &find);
    zeq::mem_free(find.sql);
    zeq::SqliteCursor cursor;
    zeq::sqlite_cursor_open(&cursor, &file, find.root_page);
    zeq::ErrorCode e = zeq::ErrorCode::none;
    uint64_t rows = 0, bytes = 0;
    while (zeq::sqlite_cursor_next(&cursor, &e) == zeq::SqliteStep::row) {
      ++rows;
      for (uint32_t i = 0; i < 6; ++i) {
        const zeq::SqliteValue v = zeq::sqlite_column_value(&cursor, i, &e);
        if (v.kind == zeq::SqliteKind::text) bytes += v.length;
      }
    }
    benchmark::DoNotOptimize(bytes);
    zeq::sqlite_cursor_free(&cursor);
    zeq::sqlite_close(&file);
    state.counters["rows"] = static_cast<double>(rows);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_SqliteReaderWalk)->Unit(benchmark::kMillisecond);

void BM_SqliteImportEvents(benchmark::State& state) {
  const std::string& source = events_file();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = zeq_bench::scratch_path(("import_" + std::to_string(run++) + ".zeq").c_str());
    zeq_bench::remove_all(target);
    ZeqDb* db = zeq_create(target.c_str());
    state.ResumeTiming();
    ZeqSqliteImportOptions options = {};
    options.create_if_missing = 1;
    ZeqImportReport report;
    const int32_t rc = zeq_sqlite_import(db, source.c_str(), "events", "events", nullptr, 0, &options, &report);
    state.PauseTiming();
    if (rc != 0) state.SkipWithError(zeq_last_error_message(db));
    state.counters["rows"] = static_cast<double>(report.rows_written);
    zeq_close(db);
    zeq_bench::remove_all(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_SqliteImportEvents)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
