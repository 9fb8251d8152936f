// HTML export of the 1,000,000-row events table beside the sqlite3 console
// on the same rows in the same run: zeq_html_export of the table, the same
// with a colour rule on the amount column, and `sqlite3 -html file "select
// * from events" > out` through the shell. Each is timed once; the counters
// give milliseconds, megabytes written, MB/s and the ratio of the console's
// time to zeq's (above 1: zeq is faster). The console writes bare rows (no
// page, no header); zeq writes the whole page, so its file is larger.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void HtmlExportVsSqliteCli(benchmark::State& state) {
  ZeqDb* db = zeq_bench::open_events_handle("html_events.zeq", kRows);
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::string plain_out = zeq_bench::scratch_path("events_plain.html");
  const std::string coloured_out = zeq_bench::scratch_path("events_coloured.html");
  const char* names[] = {"events"};
  double plain_s = 0, coloured_s = 0;
  for (auto _ : state) {
    ZeqHtmlExportOptions options{};
    options.no_colors = 1;
    plain_s = timed([&] {
      if (zeq_html_export(db, names, 1, plain_out.c_str(), &options, nullptr) != 0) {
        state.SkipWithError(zeq_last_error_message(db));
      }
    });
    const char* sheet = "green.2: amount > 500\ntext red: amount < 10";
    if (zeq_colors_set_sheet(db, "events", sheet, static_cast<int32_t>(std::strlen(sheet))) != 0 ||
        zeq_colors_set_enabled(db, "events", 1) != 0) {
      state.SkipWithError(zeq_last_error_message(db));
    }
    coloured_s = timed([&] {
      if (zeq_html_export(db, names, 1, coloured_out.c_str(), nullptr, nullptr) != 0) {
        state.SkipWithError(zeq_last_error_message(db));
      }
    });
  }
  zeq_close(db);
  const double plain_mb = megabytes(plain_out), coloured_mb = megabytes(coloured_out);
  state.counters["zeq_ms"] = plain_s * 1e3;
  state.counters["zeq_MB"] = plain_mb;
  state.counters["zeq_MB_per_s"] = plain_mb / plain_s;
  state.counters["zeq_coloured_ms"] = coloured_s * 1e3;
  state.counters["zeq_coloured_MB_per_s"] = coloured_mb / coloured_s;
  std::printf("zeq html export: %.0f ms, %.1f MB, %.0f MB/s\n", plain_s * 1e3, plain_mb, plain_mb / plain_s);
  std::printf("zeq html export with colour rules: %.0f ms, %.1f MB, %.0f MB/s\n", coloured_s * 1e3, coloured_mb,
              coloured_mb / coloured_s);
#if ZEQ_HAVE_SQLITE3
  sqlite3* s = zeq_bench::sqlite_events_file("html_events.sqlite", kRows);
  sqlite3_close(s);
  const std::string cli_out = zeq_bench::scratch_path("events_cli.html");
  const std::string command = "sqlite3 -html '" + zeq_bench::scratch_path("html_events.sqlite") +
                              "' 'select * from events' > '" + cli_out + "'";
  const double cli_s = timed([&] {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 -html failed");
  });
  const double cli_mb = megabytes(cli_out);
  state.counters["cli_ms"] = cli_s * 1e3;
  state.counters["cli_MB"] = cli_mb;
  state.counters["cli_MB_per_s"] = cli_mb / cli_s;
  state.counters["zeq_x_cli"] = cli_s / plain_s;
  std::printf("sqlite3 -html: %.0f ms, %.1f MB, %.0f MB/s\n", cli_s * 1e3, cli_mb, cli_mb / cli_s);
  std::printf("ratio sqlite3 CLI time / zeq time: %.2fx\n", cli_s / plain_s);
#endif
}
BENCHMARK(HtmlExportVsSqliteCli)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
