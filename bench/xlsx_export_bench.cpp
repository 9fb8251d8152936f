// XLSX export of the events table (events_data.h) beside openpyxl's
// write-only mode writing the same rows (/usr/bin/python3 with
// python3-openpyxl), at 200,000 and 1,000,000 rows. Each iteration runs our
// export, then openpyxl's writer in a child process, one after the other;
// "ratio" is openpyxl's time over ours. openpyxl's time includes making its
// rows in Python, as a host that exports with it would.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

namespace {

using Clock = std::chrono::steady_clock;

// The events table's rows as events_data.h defines them, written by openpyxl.
const char kWriter[] =
    "import datetime as dt, sys, openpyxl\n"
    "from openpyxl.cell import WriteOnlyCell\n"
    "rows = int(sys.argv[2])\n"
    "wb = openpyxl.Workbook(write_only=True); ws = wb.create_sheet('events')\n"
    "ws.append(['id', 'ts', 'user_id', 'kind', 'amount', 'note'])\n"
    "M = (1 << 64) - 1; base = dt.datetime(2024, 1, 1)\n"
    "for i in range(rows):\n"
    "    x = (i * 0x9E3779B97F4A7C15) & M; x ^= x >> 31\n"
    "    c = WriteOnlyCell(ws, value=base + dt.timedelta(days=x % 366, seconds=(x >> 9) % 86400))\n"
    "    c.number_format = 'yyyy-mm-dd hh:mm:ss'\n"
    "    ws.append([i + 1, c, (x >> 17) % 100000, 'kind_%d' % ((x >> 37) % 100), ((x >> 23) % 100000) / 100,\n"
    "               'note %d' % ((x >> 41) % 1000)])\n"
    "wb.save(sys.argv[1])\n";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

ZeqDb* events_handle(int64_t rows) {
  static std::map<int64_t, ZeqDb*> made;
  auto found = made.find(rows);
  if (found != made.end()) return found->second;
  ZeqDb* db = zeq_bench::open_events_handle(("xlsx_export_" + std::to_string(rows) + ".zeq").c_str(),
                                            static_cast<uint64_t>(rows));
  return made.emplace(rows, db).first->second;
}

double zeq_export_once(ZeqDb* db, const std::string& path, int64_t rows, int64_t* bytes) {
  const char* names[] = {"events"};
  ZeqXlsxExportReport report;
  const Clock::time_point start = Clock::now();
  const int32_t rc = zeq_xlsx_export(db, names, 1, path.c_str(), nullptr, &report);
  const double took = seconds_since(start);
  *bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  return rc == 0 && report.rows == rows ? took : -1;
}

double openpyxl_once(const std::string& path, int64_t rows, int64_t* bytes) {
  const std::string script = zeq_bench::scratch_path("write_events.py");
  std::FILE* f = std::fopen(script.c_str(), "w");
  if (f == nullptr) return -1;
  std::fputs(kWriter, f);
  std::fclose(f);
  const Clock::time_point start = Clock::now();
  const int rc = std::system(
      ("/usr/bin/python3 " + script + " " + path + " " + std::to_string(rows) + " 2>/dev/null").c_str());
  const double took = seconds_since(start);
  if (rc != 0) return -1;
  *bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  return took;
}

void BM_XlsxExportVersusOpenpyxl(benchmark::State& state) {
  const int64_t rows = state.range(0);
  ZeqDb* db = events_handle(rows);
  if (db == nullptr) {
    state.SkipWithError("building the events table failed");
    return;
  }
  const std::string ours_path = zeq_bench::scratch_path("events_zeq.xlsx");
  const std::string theirs_path = zeq_bench::scratch_path("events_openpyxl.xlsx");
  double ours = 0, theirs = 0;
  int64_t our_bytes = 0, their_bytes = 0;
  for (auto _ : state) {
    const double a = zeq_export_once(db, ours_path, rows, &our_bytes);
    const double b = openpyxl_once(theirs_path, rows, &their_bytes);
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "zeq_xlsx_export failed" : "openpyxl failed (python3-openpyxl installed?)");
      return;
    }
    ours += a;
    theirs += b;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zeq_s"] = ours / n;
  state.counters["openpyxl_s"] = theirs / n;
  state.counters["ratio"] = theirs / ours;
  state.counters["zeq_rows_per_s"] = static_cast<double>(rows) * n / ours;
  state.counters["zeq_MB"] = static_cast<double>(our_bytes) / 1e6;
  state.counters["openpyxl_MB"] = static_cast<double>(their_bytes) / 1e6;
}
BENCHMARK(BM_XlsxExportVersusOpenpyxl)->Arg(200000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// Our export alone, for its rows per second over repeated runs.
void BM_XlsxExport(benchmark::State& state) {
  const int64_t rows = state.range(0);
  ZeqDb* db = events_handle(rows);
  if (db == nullptr) {
    state.SkipWithError("building the events table failed");
    return;
  }
  const std::string path = zeq_bench::scratch_path("events_only.xlsx");
  int64_t bytes = 0;
  for (auto _ : state) {
    if (zeq_export_once(db, path, rows, &bytes) < 0) {
      state.SkipWithError("zeq_xlsx_export failed");
      return;
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XlsxExport)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
