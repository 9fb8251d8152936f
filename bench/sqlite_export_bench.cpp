// SQLite export and SQL dump of the 1,000,000-row events table beside the
// sqlite3 console on the same rows in the same run: zeq_sqlite_export beside
// `sqlite3 new.db ".import --csv events.csv events"` (the rows as CSV, made
// by zeq_csv_export beforehand and not timed), and zeq_sqldump_export
// beside `sqlite3 events.sqlite .dump > out`. The four are run in turn,
// three rounds, and each keeps its best time, so that a busy machine skews
// neither side; the counters give milliseconds and the ratio of the
// console's time to zeq's (above 1: zeq is faster; the goal is 1 or more).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kRows = 1000000;
constexpr int kRounds = 3;

// Seconds of one run of f, kept in *best when lower (or the first).
template <class F>
void timed(double* best, int round, F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (round == 0 || s < *best) *best = s;
}

double megabytes(const std::string& path) {
  std::error_code ignored;
  return static_cast<double>(std::filesystem::file_size(path, ignored)) / 1e6;
}

void SqliteExportVsSqliteCli(benchmark::State& state) {
  ZeqDb* db = zeq_bench::open_events_handle("sqlite_export_events.zeq", kRows);
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::string lite_out = zeq_bench::scratch_path("events_export.db");
  const std::string dump_out = zeq_bench::scratch_path("events_export.sql");
  const char* names[] = {"events"};
#if ZEQ_HAVE_SQLITE3
  const std::string csv = zeq_bench::scratch_path("events_export.csv");
  if (zeq_csv_export(db, "events", csv.c_str(), nullptr, nullptr) != 0) state.SkipWithError("csv export failed");
  sqlite3* s = zeq_bench::sqlite_events_file("sqlite_export_events.sqlite", kRows);
  sqlite3_close(s);
  const std::string cli_db = zeq_bench::scratch_path("events_cli_import.db");
  const std::string cli_dump = zeq_bench::scratch_path("events_cli.sql");
  const std::string import = "sqlite3 '" + cli_db + "' \".import --csv '" + csv + "' events\"";
  const std::string dump = "sqlite3 '" + zeq_bench::scratch_path("sqlite_export_events.sqlite") + "' .dump > '" +
                           cli_dump + "'";
  double import_s = 0, cli_dump_s = 0;
#endif
  double lite_s = 0, dump_s = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      timed(&lite_s, round, [&] {
        if (zeq_sqlite_export(db, names, 1, lite_out.c_str(), nullptr, nullptr) != 0) {
          state.SkipWithError(zeq_last_error_message(db));
        }
      });
      timed(&dump_s, round, [&] {
        if (zeq_sqldump_export(db, names, 1, dump_out.c_str(), nullptr, nullptr) != 0) {
          state.SkipWithError(zeq_last_error_message(db));
        }
      });
#if ZEQ_HAVE_SQLITE3
      std::filesystem::remove(cli_db);  // .import makes its table in a new file
      timed(&import_s, round, [&] {
        if (std::system(import.c_str()) != 0) state.SkipWithError("sqlite3 .import failed");
      });
      timed(&cli_dump_s, round, [&] {
        if (std::system(dump.c_str()) != 0) state.SkipWithError("sqlite3 .dump failed");
      });
#endif
    }
  }
  zeq_close(db);
  state.counters["zeq_sqlite_ms"] = lite_s * 1e3;
  state.counters["zeq_dump_ms"] = dump_s * 1e3;
  std::printf("zeq sqlite export: %.0f ms, %.1f MB\n", lite_s * 1e3, megabytes(lite_out));
  std::printf("zeq sql dump: %.0f ms, %.1f MB\n", dump_s * 1e3, megabytes(dump_out));
#if ZEQ_HAVE_SQLITE3
  state.counters["cli_import_ms"] = import_s * 1e3;
  state.counters["cli_dump_ms"] = cli_dump_s * 1e3;
  state.counters["sqlite_x_cli"] = import_s / lite_s;
  state.counters["dump_x_cli"] = cli_dump_s / dump_s;
  std::printf("sqlite3 .import: %.0f ms, %.1f MB\n", import_s * 1e3, megabytes(cli_db));
  std::printf("sqlite3 .dump: %.0f ms, %.1f MB\n", cli_dump_s * 1e3, megabytes(cli_dump));
  std::printf("ratio sqlite3 CLI / zeq: sqlite export %.2fx, sql dump %.2fx (goal >= 1x)\n", import_s / lite_s,
              cli_dump_s / dump_s);
#endif
}
BENCHMARK(SqliteExportVsSqliteCli)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
