// Import of the million-row events table written as NDJSON (one object a
// line: id, ts, user_id, kind, amount, note), beside /usr/bin/python3's json
// module reading the same file line by line, in the same run; and the copy
// of the events table from another zeq file, beside the sqlite3 tool's
// `attach` + `insert into ... select` of the same rows between two SQLite
// files. Printed, never asserted. DuckDB's read_json is not installable on
// this machine, so no DuckDB figure is taken.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "core/civil_time.h"
#include "events_data.h"
#include "loader/ndjson/ndjson_reader.h"
#include "zeq.h"

namespace {

// Shared by the NDJSON file, the count Python asserts and the source tables of the database copy,
// so both sides of each comparison handle the same number of rows.
constexpr uint64_t kRows = 1000000;

std::string event_line(uint64_t i) {
  const zeq_bench::Event e = zeq_bench::event_of(i);
  const zeq::CivilDate date = zeq::civil_date_of_day(e.day);
  char line[200];
  // The second of the day is split into hours, minutes and seconds: 3661 gives 01:01:01. Cents are
  // written as a decimal with two digits after the point, so 1205 becomes 12.05; without the zero
  // padding it would read 12.5.
  const int n = std::snprintf(
      line, sizeof line,
      "{\"id\": %llu, \"ts\": \"%04d-%02d-%02dT%02u:%02u:%02u\", \"user_id\": %llu, \"kind\": \"%s\", \"amount\": "
      "%llu.%02llu, \"note\": \"%s\"}\n",
      static_cast<unsigned long long>(e.id), date.year, date.month, date.day, e.second / 3600, e.second / 60 % 60,
      e.second % 60, static_cast<unsigned long long>(e.user), zeq_bench::kind_text(e.kind).c_str(),
      static_cast<unsigned long long>(e.cents / 100), static_cast<unsigned long long>(e.cents % 100),
      zeq_bench::note_text(e.note).c_str());
  return std::string(line, static_cast<size_t>(n));
}

// Writes the file at the first call and afterwards only returns its path, so the benchmarks here
// read the same file.
const std::string& events_ndjson() {
  static const std::string path = [] {
    const std::string p = zeq_bench::scratch_path("events.ndjson");
    std::FILE* f = std::fopen(p.c_str(), "wb");
    for (uint64_t i = 0; i < kRows; ++i) std::fputs(event_line(i).c_str(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One import into a new database file (kept when `keep` names it).
double zeq_import_once(const std::string& target, uint64_t* rows) {
  // Leftovers of an earlier run are removed first, so the import always starts with a new
  // database.
  zeq_bench::remove_all(target);
  ZeqDb* db = zeq_create(target.c_str());
  ZeqNdjsonImportOptions options = {};
  options.version = 1;
  options.create_if_missing = 1;
  ZeqImportReport report;
  // The clock covers the import call alone; creating and closing the database are outside it.
  const auto start = std::chrono::steady_clock::now();
  const int32_t rc = zeq_ndjson_import(db, events_ndjson().c_str(), "events", nullptr, 0, &options, &report);
  const double took = seconds_since(start);
  // The message is asked for through the handle, so this has to come before zeq_close.
  if (rc != 0) std::fprintf(stderr, "zeq ndjson import failed: %s\n", zeq_last_error_message(db));
  *rows = report.rows_written;
  zeq_close(db);
  // A failed import returns -1, which the caller leaves out of its best time.
  return rc == 0 ? took : -1;
}

// Times the whole command, including the start of the shell and of Python. The script parses each
// line and drops the object, storing nothing, while the import beside it writes a database. If the
// count of lines is not kRows, the assert makes the command fail and the result is -1.
double python_once() {
  const std::string command =
      "/usr/bin/python3 -c \"import json,sys\nn=0\nfor line in open(sys.argv[1],'rb'):\n"
      "    if line.strip():\n        json.loads(line); n+=1\nassert n==" +
      std::to_string(kRows) + "\" '" + events_ndjson() + "'";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double took = seconds_since(start);
  return rc == 0 ? took : -1;
}

// Reading and parsing lines with no database involved, which shows how much of an import's time
// goes to the text itself.
void BM_NdjsonReadLinesEvents(benchmark::State& state) {
  // One parsed line is reused for the lines of all passes and freed once after the loop, so
  // parsing need not start from an empty object each time.
  zeq::ParsedLine line;
  uint64_t bytes = 0;
  for (auto _ : state) {
    zeq::NdjsonFile file;
    if (!zeq::ndjson_file_open(events_ndjson().c_str(), file).ok()) {
      state.SkipWithError("cannot open the file");
      break;
    }
    uint64_t lines = 0;
    const char* text = nullptr;
    uint64_t length = 0;
    // A result of 1 means a line was delivered; any other value ends the loop.
    while (zeq::ndjson_file_next(file, &text, &length) == 1) {
      if (zeq::parse_ndjson_line(text, length, line) != zeq::ErrorCode::none) state.SkipWithError("malformed");
      ++lines;
    }
    state.counters["lines"] = static_cast<double>(lines);
    // Taken before the file is closed, for the rate computed after the loop.
    bytes = file.size;
    zeq::ndjson_file_close(file);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  zeq::parsed_line_free(line);
}
BENCHMARK(BM_NdjsonReadLinesEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

// The NDJSON import and Python's reading side by side, best of three each.
void BM_NdjsonImportVsPython(benchmark::State& state) {
  for (auto _ : state) {
    // Larger than any real time, so the first run that succeeds replaces it.
    double best_zeq = 1e30, best_python = 1e30;
    uint64_t rows = 0;
    // The two sides take turns within each round, so a change in the machine's load is likely to
    // touch both. Each database is deleted before Python starts.
    for (int i = 0; i < 3; ++i) {
      const std::string target = zeq_bench::scratch_path(("ndjson_" + std::to_string(i) + ".zeq").c_str());
      const double z = zeq_import_once(target, &rows);
      zeq_bench::remove_all(target);
      const double p = python_once();
      // The test for a positive time drops the -1 of a failed run, which would otherwise win as
      // the smallest.
      if (z > 0 && z < best_zeq) best_zeq = z;
      if (p > 0 && p < best_python) best_python = p;
    }
    // With UseManualTime, the time shown is the best import and not the whole pass, which also
    // includes the Python runs.
    state.SetIterationTime(best_zeq);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["zeq_import_s"] = best_zeq;
    state.counters["python_json_read_s"] = best_python;
    // Above 1 means the import was faster: 2 s for Python against 0.5 s gives 4.
    state.counters["speedup_vs_python"] = best_python / best_zeq;
  }
  std::fprintf(stderr, "duckdb: not installable on this machine; no DuckDB read_json figure\n");
}
BENCHMARK(BM_NdjsonImportVsPython)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The `where 0` makes a table with the source's columns and no rows, and the second statement then
// copies the rows. The time includes starting the tool. The target is removed after success and
// failure alike.
double sqlite3_copy_once(const std::string& source, int run) {
  const std::string target = zeq_bench::scratch_path(("copy_" + std::to_string(run) + ".db").c_str());
  zeq_bench::remove_all(target);
  const std::string command = "sqlite3 '" + target + "' \"attach '" + source +
                              "' as src; create table events as select * from src.events where 0; insert into "
                              "events select * from src.events;\"";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double took = seconds_since(start);
  zeq_bench::remove_all(target);
  return rc == 0 ? took : -1;
}

// The events table copied from another zeq file, beside the sqlite3 tool's
// attach and insert-select between two SQLite files of the same rows.
void BM_DatabaseImportVsSqlite3(benchmark::State& state) {
  // Must name the same file as the call below, which is given only the short name; the import
  // later opens the source by this path.
  const std::string source = zeq_bench::scratch_path("events_source.zeq");
  ZeqDb* made = zeq_bench::open_events_handle("events_source.zeq", kRows);
  if (made == nullptr) {
    state.SkipWithError("the source could not be built");
    return;
  }
  // Closed before the import, which opens the source file itself.
  zeq_close(made);
  // The shell's `command -v` succeeds only if the tool is found. Without it the SQLite side is not
  // run.
  const bool cli = std::system("command -v sqlite3 >/dev/null 2>&1") == 0;
  // Stays empty when the SQLite library is not built in, since there is then no source file to
  // copy; the loop and the clean-up both test for that.
  std::string sqlite_source;
#if ZEQ_HAVE_SQLITE3
  sqlite3* s = zeq_bench::sqlite_events_file("events_source.db", kRows);
  sqlite3_close(s);
  sqlite_source = zeq_bench::scratch_path("events_source.db");
#endif
  for (auto _ : state) {
    double best_zeq = 1e30, best_cli = 1e30;
    uint64_t rows = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string target = zeq_bench::scratch_path(("dbimport_" + std::to_string(i) + ".zeq").c_str());
      zeq_bench::remove_all(target);
      ZeqDb* db = zeq_create(target.c_str());
      ZeqDbImportReport report;
      const auto start = std::chrono::steady_clock::now();
      const int32_t rc = zeq_zeq_import(db, source.c_str(), "events", "events", nullptr, &report);
      const double z = seconds_since(start);
      if (rc != 0) std::fprintf(stderr, "zeq import failed: %s\n", report.message);
      rows = report.rows_written;
      zeq_close(db);
      zeq_bench::remove_all(target);
      if (rc == 0 && z < best_zeq) best_zeq = z;
      // The SQLite copy needs both the command-line tool and the source file made through the
      // library.
      if (cli && !sqlite_source.empty()) {
        const double c = sqlite3_copy_once(sqlite_source, i);
        if (c > 0 && c < best_cli) best_cli = c;
      }
    }
    state.SetIterationTime(best_zeq);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["zeq_import_s"] = best_zeq;
    state.counters["sqlite3_attach_insert_s"] = best_cli;
    state.counters["speedup_vs_sqlite3"] = best_cli / best_zeq;
  }
  // The sources are kept through the three rounds and deleted only here.
  zeq_bench::remove_all(source);
  if (!sqlite_source.empty()) zeq_bench::remove_all(sqlite_source);
}
BENCHMARK(BM_DatabaseImportVsSqlite3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
