// Import of the million-row events table from a CSV file (the events
// generator's rows: id, ts, user_id, kind, amount, note), beside the sqlite3
// command-line tool's `.import --csv` of the same file into a table, in the
// same run; and the CSV-side costs alone: the tokenising of every field, the
// dialect analysis, and every field through the cell store into the row
// builder with no row written (the reading half of the import). Printed,
// never asserted: the import's goal is at least three times the sqlite3
// tool's speed. DuckDB's read_csv (one thread, into a database file, timed
// as a node process like the sqlite3 tool) joins the run only where node
// finds the npm package @duckdb/node-api: in ./node_modules, NODE_PATH or
// the global modules (it is looked for, never installed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "core/civil_time.h"
#include "core/memory.h"
#include "events_data.h"
#include "loader/csv/csv_dialect.h"
#include "loader/csv/csv_reader.h"
#include "loader/frame/cell_store.h"
#include "loader/frame/import_session.h"
#include "rows/bulk_rows.h"
#include "rows/row_builder.h"
#include "zeq.h"

namespace {

constexpr uint64_t kRows = 1000000;

std::string event_line(uint64_t i) {
  const zeq_bench::Event e = zeq_bench::event_of(i);
  const zeq::CivilDate date = zeq::civil_date_of_day(e.day);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%llu,%04d-%02d-%02d %02u:%02u:%02u,%llu,%s,%llu.%02llu,%s\n",
                              static_cast<unsigned long long>(e.id), date.year, date.month, date.day, e.second / 3600,
                              e.second / 60 % 60, e.second % 60, static_cast<unsigned long long>(e.user),
                              zeq_bench::kind_text(e.kind).c_str(), static_cast<unsigned long long>(e.cents / 100),
                              static_cast<unsigned long long>(e.cents % 100), zeq_bench::note_text(e.note).c_str());
  return std::string(line, static_cast<size_t>(n));
}

const std::string& events_csv() {
  static const std::string path = [] {
    const std::string p = zeq_bench::scratch_path("events.csv");
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fputs("id,ts,user_id,kind,amount,note\n", f);
    for (uint64_t i = 0; i < kRows; ++i) std::fputs(event_line(i).c_str(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One zeq import into a fresh database; seconds, or a negative on failure.
double zeq_import_once(int run, uint64_t* rows) {
  const std::string target = zeq_bench::scratch_path(("csv_" + std::to_string(run) + ".zeq").c_str());
  zeq_bench::remove_all(target);
  ZeqDb* db = zeq_create(target.c_str());
  ZeqCsvImportOptions options = {};
  options.version = 1;
  options.header = 1;
  options.create_if_missing = 1;
  ZeqImportReport report;
  const auto start = std::chrono::steady_clock::now();
  const int32_t rc = zeq_csv_import(db, events_csv().c_str(), "events", nullptr, 0, &options, &report);
  const double took = seconds_since(start);
  if (rc != 0) std::fprintf(stderr, "zeq csv import failed: %s\n", zeq_last_error_message(db));
  *rows = report.rows_written;
  zeq_close(db);
  zeq_bench::remove_all(target);
  return rc == 0 ? took : -1;
}

double sqlite3_cli_once(int run) {
  const std::string target = zeq_bench::scratch_path(("cli_" + std::to_string(run) + ".db").c_str());
  zeq_bench::remove_all(target);
  const std::string command = "sqlite3 '" + target + "' \".import --csv '" + events_csv() + "' events\"";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double took = seconds_since(start);
  zeq_bench::remove_all(target);
  return rc == 0 ? took : -1;
}

// node with the module folders DuckDB's package may sit in.
std::string node_command() {
  return "NODE_PATH=\"${NODE_PATH:+$NODE_PATH:}$PWD/node_modules:$(npm root -g 2>/dev/null)\" node";
}

bool duckdb_found() {
  static const bool found = std::system(
                                (node_command() + " -e \"require('@duckdb/node-api')\" >/dev/null 2>&1").c_str()) == 0;
  return found;
}

double duckdb_once(int run) {
  const std::string script = zeq_bench::scratch_path("duckdb_import.js");
  if (std::FILE* f = std::fopen(script.c_str(), "wb"); f != nullptr) {
    std::fputs(
        "const { DuckDBInstance } = require('@duckdb/node-api');\n"
        "(async () => {\n"
        "  const [csv, target] = process.argv.slice(2);\n"
        "  const db = await DuckDBInstance.create(target, { threads: '1' });\n"
        "  const c = await db.connect();\n"
        "  await c.run(`CREATE TABLE events AS SELECT * FROM read_csv('${csv}', header = true)`);\n"
        "})().catch(e => { console.error(e); process.exit(1); });\n",
        f);
    std::fclose(f);
  }
  const std::string target = zeq_bench::scratch_path(("duck_" + std::to_string(run) + ".duckdb").c_str());
  zeq_bench::remove_all(target);
  const std::string command = node_command() + " '" + script + "' '" + events_csv() + "' '" + target + "'";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double took = seconds_since(start);
  zeq_bench::remove_all(target);
  return rc == 0 ? took : -1;
}

void BM_CsvTokeniseEvents(benchmark::State& state) {
  zeq::CsvText text;
  if (!zeq::csv_load_text(events_csv().c_str(), 0, &text).ok()) {
    state.SkipWithError("cannot load the file");
    return;
  }
  for (auto _ : state) {
    zeq::CsvReader r{text.length, text.text, 0, ',', '"'};
    char field[256];
    uint64_t fields = 0, bytes = 0;
    for (;;) {
      const zeq::CsvField f = zeq::csv_read_field(r, sizeof field, field);
      if (f.end == zeq::CsvFieldEnd::end_of_input) break;
      ++fields;
      bytes += f.length;
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["fields"] = static_cast<double>(fields);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.length));
  zeq::mem_free(text.text);
}
BENCHMARK(BM_CsvTokeniseEvents)->Unit(benchmark::kMillisecond);

void BM_CsvLoadTextEvents(benchmark::State& state) {
  for (auto _ : state) {
    zeq::CsvText text;
    if (!zeq::csv_load_text(events_csv().c_str(), 0, &text).ok()) state.SkipWithError("cannot load the file");
    benchmark::DoNotOptimize(text.length);
    zeq::mem_free(text.text);
  }
}
BENCHMARK(BM_CsvLoadTextEvents)->Unit(benchmark::kMillisecond);

void BM_CsvAnalyzeEvents(benchmark::State& state) {
  ZeqCsvAnalysis analysis;
  for (auto _ : state) {
    if (!zeq::csv_analyze(nullptr, events_csv().c_str(), nullptr, &analysis).ok()) state.SkipWithError("analysis");
  }
  state.counters["row_estimate"] = static_cast<double>(analysis.row_estimate);
}
BENCHMARK(BM_CsvAnalyzeEvents)->Unit(benchmark::kMillisecond);

// The records' fields through the cell store into one pending row of a
// table of the import's own column types, no row written: what the import
// spends between the file's bytes and the row builder.
void BM_CsvCellStoreEvents(benchmark::State& state) {
  const std::string target = zeq_bench::scratch_path("cells.zeq");
  zeq_bench::remove_all(target);
  ZeqDb* db = zeq_create(target.c_str());
  ZeqCsvImportOptions options = {};
  options.version = 1;
  options.header = 1;
  options.create_if_missing = 1;
  ZeqImportReport report;
  zeq::CsvText text;
  if (zeq_csv_import(db, events_csv().c_str(), "events", nullptr, 0, &options, &report) != 0 ||
      !zeq::csv_load_text(events_csv().c_str(), 0, &text).ok()) {
    state.SkipWithError("cannot set up");
    zeq_close(db);
    return;
  }
  zeq::DatabaseHandle& h = *reinterpret_cast<zeq::DatabaseHandle*>(db);
  static const char* const kNames[] = {"id", "ts", "user_id", "kind", "amount", "note"};
  zeq::CellTarget targets[6];
  for (int32_t i = 0; i < 6; ++i) {
    zeq::CellTarget& t = targets[i];
    t.source_column = i;
    t.column = zeq::find_column_index(h, "events", kNames[i]).value;
    t.type = zeq::column_type_at(h, "events", t.column).value;
    t.is_id = i == 0 ? 1 : 0;
    t.road = zeq::cell_road_of(t);
  }
  uint8_t blob[zeq::kCellBlobBytes];
  zeq::CellStore store;
  store.handle = &h;
  store.blob_buffer = blob;
  uint64_t cells = 0;
  for (auto _ : state) {
    (void)zeq::row_create_impl(h, "events");
    zeq::CsvReader r{text.length, text.text, 0, ',', '"'};
    zeq::csv_skip_record(r);
    zeq::SourceValue values[6];
    for (;;) {
      uint32_t n = 0;
      zeq::CsvField f;
      do {
        const uint64_t start = r.position;
        f = zeq::csv_read_field(r, 0, nullptr);
        if (f.end == zeq::CsvFieldEnd::end_of_input || n == 6) break;
        values[n].kind = zeq::SourceKind::text;
        values[n].data = text.text + start;
        values[n].length = f.length;
        values[n].utf8_checked = 1;
        ++n;
      } while (f.end == zeq::CsvFieldEnd::more);
      if (n < 6) break;
      for (const zeq::CellTarget& t : targets)
        cells += zeq::store_cell(store, t, values[t.source_column]) == zeq::CellResult::stored;
    }
    zeq::builder_reset_row(h);
  }
  state.counters["cells"] = static_cast<double>(cells) / static_cast<double>(state.iterations());
  zeq::mem_free(text.text);
  zeq_close(db);
  zeq_bench::remove_all(target);
}
BENCHMARK(BM_CsvCellStoreEvents)->Unit(benchmark::kMillisecond);

void BM_CsvImportEvents(benchmark::State& state) {
  int run = 0;
  zeq::MemoryBudget& budget = zeq::memory_budget();
  for (auto _ : state) {
    uint64_t rows = 0;
    // The most the engine held at once beyond what it held before: the
    // page images the import keeps in memory show here.
    zeq::memory_peak_reset();
    const uint64_t before = budget.in_use.load();
    const double took = zeq_import_once(run++, &rows);
    if (took < 0) state.SkipWithError("import failed");
    state.SetIterationTime(took);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["peak_mb"] = static_cast<double>(budget.peak.load() - before) / (1024.0 * 1024.0);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_CsvImportEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same import with every row through the one-row insert: what the bulk
// road saves.
void BM_CsvImportEventsOneRowRoad(benchmark::State& state) {
  zeq::bulk_rows_set_enabled(false);
  int run = 0;
  for (auto _ : state) {
    uint64_t rows = 0;
    const double took = zeq_import_once(200 + run++, &rows);
    if (took < 0) state.SkipWithError("import failed");
    state.SetIterationTime(took);
    state.counters["rows"] = static_cast<double>(rows);
  }
  zeq::bulk_rows_set_enabled(true);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_CsvImportEventsOneRowRoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Sqlite3CliImportEvents(benchmark::State& state) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
    state.SkipWithError("the sqlite3 command-line tool is not installed");
    return;
  }
  int run = 0;
  for (auto _ : state) {
    const double took = sqlite3_cli_once(run++);
    if (took < 0) state.SkipWithError("sqlite3 .import failed");
    state.SetIterationTime(took);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}
BENCHMARK(BM_Sqlite3CliImportEvents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Both imports side by side, best of three each; the ratio is the speed-up.
void BM_CsvImportRatio(benchmark::State& state) {
  const bool duckdb = duckdb_found();
  for (auto _ : state) {
    double best_zeq = 1e30, best_cli = 1e30, best_duck = 1e30;
    for (int i = 0; i < 3; ++i) {
      uint64_t rows = 0;
      const double z = zeq_import_once(100 + i, &rows);
      const double c = sqlite3_cli_once(100 + i);
      const double d = duckdb ? duckdb_once(100 + i) : -1;
      if (z > 0 && z < best_zeq) best_zeq = z;
      if (c > 0 && c < best_cli) best_cli = c;
      if (d > 0 && d < best_duck) best_duck = d;
    }
    state.SetIterationTime(best_zeq);
    state.counters["zeq_s"] = best_zeq;
    state.counters["sqlite3_cli_s"] = best_cli;
    state.counters["speedup_vs_sqlite3_cli"] = best_cli / best_zeq;
    state.counters["duckdb_present"] = duckdb ? 1 : 0;
    if (best_duck < 1e30) {
      state.counters["duckdb_s"] = best_duck;
      state.counters["speedup_vs_duckdb"] = best_duck / best_zeq;
    }
  }
  if (!duckdb) std::fprintf(stderr, "duckdb: node finds no @duckdb/node-api package; no DuckDB read_csv figure\n");
}
BENCHMARK(BM_CsvImportRatio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
