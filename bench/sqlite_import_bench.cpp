// Import of the million-row events table from a SQLite file, beside the
// sqlite3 library stepping a `SELECT *` over every row of the same file in
// the same run, the engine's own reader walking it without an import (values
// copied, and in place as the import takes them), and the CSV import of the
// same rows written out as CSV. Printed, never asserted: the import's goal
// is at least half the speed of the library's read (the ratio benchmark).
#include <benchmark/benchmark.h>

#include <chrono>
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

// Measures how fast the same rows leave a SQLite file by several roads: the sqlite3 library, the
// engine's own reader, and full imports from SQLite and from CSV. The source files are built on
// first use and kept in function statics, so the benchmarks share them, and the CSV is written out
// from the SQLite file. library_read_once and import_once time themselves and return seconds,
// which the callers hand over as manual time. The ratio benchmark calls both helpers in turn and
// compares their best times. A second set, on wide rows, sets the library against the reader
// alone.
constexpr uint64_t kRows = 1000000;

#if ZEQ_HAVE_SQLITE3
const std::string& events_file() {
  // The lambda runs once, on the first call; later calls return the stored path. The writing
  // connection is closed before the path is handed out, so readers open a finished file.
  static const std::string path = [] {
    sqlite3* s = zeq_bench::sqlite_events_file("events.sqlite", kRows);
    sqlite3_close(s);
    return zeq_bench::scratch_path("events.sqlite");
  }();
  return path;
}

// The same rows as CSV, each value as the library renders it.
const std::string& events_csv() {
  static const std::string path = [] {
    const std::string p = zeq_bench::scratch_path("events.csv");
    std::FILE* f = std::fopen(p.c_str(), "wb");
    // This header line is what the CSV import skips or reads as names by setting options.header to
    // 1.
    std::fputs("id,ts,user_id,kind,amount,note\n", f);
    sqlite3* db = nullptr;
    sqlite3_open_v2(events_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM events", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < 6; ++i) {
        if (i != 0) std::fputc(',', f);
        std::fputs(reinterpret_cast<const char*>(sqlite3_column_text(st, i)), f);
      }
      std::fputc('\n', f);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::fclose(f);
    return p;
  }();
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One `SELECT *` stepped over every row; seconds.
double library_read_once(uint64_t* rows_out) {
  // Fetched before the clock starts, since the first call may have to build the whole file.
  const std::string& path = events_file();
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM events", -1, &st, nullptr);
  uint64_t rows = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < 6; ++i) {
      // Only text cells are asked for their size; sqlite3_column_bytes on a number would first
      // convert it to text and add work to the read.
      if (sqlite3_column_type(st, i) == SQLITE_TEXT) bytes += static_cast<uint64_t>(sqlite3_column_bytes(st, i));
    }
  }
  // Keeps the sum alive, so the compiler cannot drop the work that feeds it.
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(st);
  sqlite3_close(db);
  *rows_out = rows;
  // The time returned takes in opening, preparing, stepping, finalizing and closing.
  return seconds_since(start);
}

// One import into a fresh database, SQLite or CSV; seconds, negative on a
// failure.
double import_once(bool csv, int run, uint64_t* rows) {
  // Resolved ahead of the clock, so a source file built on first use is not counted.
  const std::string& source = csv ? events_csv() : events_file();
  // The run number names the target file. Callers keep to separate ranges (from 0, from 100, 200
  // to 202, 300 to 302), so their targets do not collide.
  const std::string target = zeq_bench::scratch_path(("import_" + std::to_string(run) + ".zeq").c_str());
  zeq_bench::remove_all(target);
  ZeqDb* db = zeq_create(target.c_str());
  ZeqImportReport report = {};
  // Starts after zeq_create and is read before zeq_close, so the time is that of the import call
  // alone.
  const auto start = std::chrono::steady_clock::now();
  int32_t rc = 0;
  if (csv) {
    ZeqCsvImportOptions options = {};
    options.version = 1;
    options.header = 1;
    // The target database was created just above and has no events table, so the import has to
    // make it.
    options.create_if_missing = 1;
    rc = zeq_csv_import(db, source.c_str(), "events", nullptr, 0, &options, &report);
  } else {
    ZeqSqliteImportOptions options = {};
    options.create_if_missing = 1;
    rc = zeq_sqlite_import(db, source.c_str(), "events", "events", nullptr, 0, &options, &report);
  }
  const double took = seconds_since(start);
  // The message is read through the handle, so this must come before the close.
  if (rc != 0) std::fprintf(stderr, "import failed: %s\n", zeq_last_error_message(db));
  *rows = report.rows_written;
  zeq_close(db);
  zeq_bench::remove_all(target);
  // A failure gives -1, which no real run can return; callers test for a value below zero.
  return rc == 0 ? took : -1;
}

void BM_SqliteLibrarySelectAll(benchmark::State& state) {
  uint64_t rows = 0;
  for (auto _ : state) state.SetIterationTime(library_read_once(&rows));
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_SqliteLibrarySelectAll)->Unit(benchmark::kMillisecond)->UseManualTime();

// kInPlace is fixed at compile time, so the choice between the two column calls costs no test per
// cell, and both variants share the rest of the walk.
template <bool kInPlace>
void BM_SqliteReaderWalk(benchmark::State& state) {
  const std::string& path = events_file();
  for (auto _ : state) {
    zeq::SqliteFile file;
    zeq::sqlite_open(path.c_str(), &file);
    zeq::SqliteFindTable find;
    find.wanted = "events";
    // The walk over the master table fills find with the wanted table's root page, where the
    // cursor then starts. It also leaves the table's SQL text in find.sql, which is not needed
    // here and is freed by the caller.
    zeq::sqlite_master_walk(&file, zeq::sqlite_master_find, &find);
    zeq::mem_free(find.sql);
    zeq::SqliteCursor cursor;
    zeq::sqlite_cursor_open(&cursor, &file, find.root_page);
    zeq::ErrorCode e = zeq::ErrorCode::none;
    uint64_t rows = 0, bytes = 0;
    while (zeq::sqlite_cursor_next(&cursor, &e) == zeq::SqliteStep::row) {
      ++rows;
      for (uint32_t i = 0; i < 6; ++i) {
        const zeq::SqliteValue v = kInPlace ? zeq::sqlite_column_in_place(&cursor, i, &e)
                                            : zeq::sqlite_column_value(&cursor, i, &e);
        // Reading the first byte touches the text itself, not just its length.
        if (v.kind == zeq::SqliteKind::text) bytes += v.length + v.bytes[0];
      }
    }
    benchmark::DoNotOptimize(bytes);
    // The cursor was opened on the file, so it is released first.
    zeq::sqlite_cursor_free(&cursor);
    zeq::sqlite_close(&file);
    state.counters["rows"] = static_cast<double>(rows);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_SqliteReaderWalk<false>)->Name("BM_SqliteReaderWalk")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteReaderWalk<true>)->Name("BM_SqliteReaderWalkInPlace")->Unit(benchmark::kMillisecond);

// Rows whose payloads spill onto overflow pages: 40,000 of a 5,000-byte
// text and a 3,000-byte blob, on 4 KiB pages.
const std::string& wide_file() {
  static const std::string path = [] {
    sqlite3* s = zeq_bench::open_bulk_sqlite("wide.sqlite");
    // The recursive g counts from 1 to 40000 within the statement, so all rows go in with one
    // INSERT. The precision in %.5000c repeats a single character 5,000 times.
    sqlite3_exec(s,
                 "CREATE TABLE wide (id INTEGER PRIMARY KEY, t TEXT, b BLOB);"
                 "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 40000) "
                 "INSERT INTO wide SELECT n, printf('%.5000c', 'a' + n % 26), randomblob(3000) FROM g;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(s);
    return zeq_bench::scratch_path("wide.sqlite");
  }();
  return path;
}

// The library stepping `SELECT *` over the wide rows, each text and blob
// touched; then the engine's reader walking them in place.
void BM_SqliteLibraryWideRows(benchmark::State& state) {
  const std::string& path = wide_file();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM wide", -1, &st, nullptr);
    uint64_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The blob is stored after the 5,000-byte text, so on 4 KiB pages its first byte lies beyond
      // the row's first page and the overflow chain must be followed to reach it.
      bytes += static_cast<const uint8_t*>(sqlite3_column_blob(st, 2))[0];
      bytes += static_cast<uint64_t>(sqlite3_column_bytes(st, 1));
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_SqliteLibraryWideRows)->Unit(benchmark::kMillisecond);

void BM_SqliteReaderWideRows(benchmark::State& state) {
  const std::string& path = wide_file();
  for (auto _ : state) {
    zeq::SqliteFile file;
    zeq::sqlite_open(path.c_str(), &file);
    zeq::SqliteFindTable find;
    find.wanted = "wide";
    zeq::sqlite_master_walk(&file, zeq::sqlite_master_find, &find);
    zeq::mem_free(find.sql);
    zeq::SqliteCursor cursor;
    zeq::sqlite_cursor_open(&cursor, &file, find.root_page);
    zeq::ErrorCode e = zeq::ErrorCode::none;
    uint64_t bytes = 0;
    while (zeq::sqlite_cursor_next(&cursor, &e) == zeq::SqliteStep::row) {
      // Asks for the blob first and the text second, the same order as in the library's loop, so
      // both do like work.
      bytes += zeq::sqlite_column_in_place(&cursor, 2, &e).bytes[0];
      bytes += zeq::sqlite_column_in_place(&cursor, 1, &e).length;
    }
    benchmark::DoNotOptimize(bytes);
    // Taken while the file is still open, as the close follows below.
    state.counters["pages_read"] = static_cast<double>(file.pages_read);
    zeq::sqlite_cursor_free(&cursor);
    zeq::sqlite_close(&file);
  }
}
BENCHMARK(BM_SqliteReaderWideRows)->Unit(benchmark::kMillisecond);

void BM_SqliteImportEvents(benchmark::State& state) {
  int run = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    // run++ gives every iteration a target of its own: 0, 1 and 2 for the three iterations.
    const double took = import_once(false, run++, &rows);
    if (took < 0) state.SkipWithError("import failed");
    state.SetIterationTime(took);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_SqliteImportEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_CsvImportSameRows(benchmark::State& state) {
  // Builds the CSV ahead of the loop, and with it the SQLite file it is written from.
  events_csv();
  int run = 100;
  uint64_t rows = 0;
  for (auto _ : state) {
    const double took = import_once(true, run++, &rows);
    if (took < 0) state.SkipWithError("import failed");
    state.SetIterationTime(took);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_CsvImportSameRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The three side by side, best of three each, taken in turns so that the
// machine's load falls on all alike. ratio_vs_library is the goal's figure
// (at least 0.5).
void BM_SqliteImportRatio(benchmark::State& state) {
  // Both source files are ready after this call, so no round is held up by building them.
  events_csv();
  for (auto _ : state) {
    // A start value far above any real time, so the first good run replaces it.
    double library = 1e30, sqlite = 1e30, csv = 1e30;
    for (int i = 0; i < 3; ++i) {
      uint64_t rows = 0;
      const double l = library_read_once(&rows);
      const double s = import_once(false, 200 + i, &rows);
      const double c = import_once(true, 300 + i, &rows);
      if (l > 0 && l < library) library = l;
      // The test above zero drops a failed import, which returns -1 and would otherwise win as the
      // lowest. Times of 2.0, -1 and 1.5 leave 1.5.
      if (s > 0 && s < sqlite) sqlite = s;
      if (c > 0 && c < csv) csv = c;
    }
    // The time reported is the best SQLite import, not the length of the whole iteration.
    state.SetIterationTime(sqlite);
    state.counters["library_read_s"] = library;
    state.counters["sqlite_import_s"] = sqlite;
    state.counters["csv_import_s"] = csv;
    // A library read of 0.2 s beside an import of 0.4 s gives 0.5, which just meets the goal.
    state.counters["ratio_vs_library"] = library / sqlite;
    // Above 1 means the SQLite import beat the CSV import.
    state.counters["sqlite_vs_csv"] = csv / sqlite;
  }
}
BENCHMARK(BM_SqliteImportRatio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
#endif

}  // namespace
