// CSV export of the 1,000,000-row events table beside the sqlite3 console
// on the same rows in the same run: zeq_csv_export of the table, the export
// of a query over it, and `sqlite3 -csv file "select * from events" > out`
// run through the shell. Each is timed once, after an untimed round that
// warms the pages for both zeq exports alike (the table's cold figure is
// reported too); the counters give milliseconds, megabytes written and the
// ratio of the console's time to zeq's (above 1: zeq is faster; the goal is
// 2 or more).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "events_data.h"
#include "handle/handle.h"
#include "loader/csv/csv_export.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kRows = 1000000;

template <class F>
double timed(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double megabytes(const std::string& path) {
  std::error_code ignored;
  return static_cast<double>(std::filesystem::file_size(path, ignored)) / 1e6;
}

void CsvExportVsSqliteCli(benchmark::State& state) {
  ZeqDb* db = zeq_bench::open_events_handle("csv_events.zeq", kRows);
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::string table_out = zeq_bench::scratch_path("events_table.csv");
  const std::string query_out = zeq_bench::scratch_path("events_query.csv");
  auto table_export = [&] {
    if (zeq_csv_export(db, "events", table_out.c_str(), nullptr, nullptr) != 0) {
      state.SkipWithError(zeq_last_error_message(db));
    }
  };
  auto query_export = [&] {
    ZeqCsvExportReport report{};
    auto* h = reinterpret_cast<zeq::DatabaseHandle*>(db);
    if (!zeq::csv_export(*h, nullptr, query_out.c_str(), nullptr, &report, "from events", -1).ok()) {
      state.SkipWithError(report.message);
    }
  };
  // The first export decodes every page into the shared cache and the second
  // finds them there: both are timed after one untimed round, and the table's
  // first, cold export is reported beside them.
  const double cold_s = timed(table_export);
  query_export();
  double table_s = 0, query_s = 0;
  for (auto _ : state) {
    table_s = timed(table_export);
    query_s = timed(query_export);
  }
  zeq_close(db);
  state.counters["zeq_table_cold_ms"] = cold_s * 1e3;
  state.counters["zeq_table_ms"] = table_s * 1e3;
  state.counters["zeq_query_ms"] = query_s * 1e3;
  state.counters["zeq_MB"] = megabytes(table_out);
  std::printf("zeq table export: %.0f ms (cold: %.0f ms), %.1f MB\n", table_s * 1e3, cold_s * 1e3,
              megabytes(table_out));
  std::printf("zeq query export: %.0f ms, %.1f MB\n", query_s * 1e3, megabytes(query_out));
#if ZEQ_HAVE_SQLITE3
  sqlite3* s = zeq_bench::sqlite_events_file("csv_events.sqlite", kRows);
  sqlite3_close(s);
  const std::string cli_out = zeq_bench::scratch_path("events_cli.csv");
  const std::string command = "sqlite3 -csv '" + zeq_bench::scratch_path("csv_events.sqlite") +
                              "' 'select * from events' > '" + cli_out + "'";
  const double cli_s = timed([&] {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 -csv failed");
  });
  state.counters["cli_ms"] = cli_s * 1e3;
  state.counters["cli_MB"] = megabytes(cli_out);
  state.counters["table_x_cli"] = cli_s / table_s;
  state.counters["query_x_cli"] = cli_s / query_s;
  std::printf("sqlite3 -csv: %.0f ms, %.1f MB\n", cli_s * 1e3, megabytes(cli_out));
  std::printf("ratio sqlite3 CLI / zeq: table %.2fx, query %.2fx (goal >= 2x)\n", cli_s / table_s, cli_s / query_s);
#endif
}
BENCHMARK(CsvExportVsSqliteCli)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
