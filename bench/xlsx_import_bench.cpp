// XLSX import of the events table beside openpyxl's read-only reader on the
// same workbook, at 200,000 and 1,000,000 rows. openpyxl (/usr/bin/python3
// with python3-openpyxl) writes the workbook once per run into the scratch
// folder, in write-only mode as a large export is written: inline strings,
// a date-time format on ts, no dimension. Each iteration imports it with
// zeq_xlsx_import into a new table (the analysis included, as a host that
// gives no column specs gets it) and then has openpyxl iterate every cell
// of it in a child process; "ratio" is openpyxl's time over ours.
//
// The breakdown benchmarks show where our time goes: the analysis alone,
// the sheet reader walking every row, and the reader with the cell
// conversions the import makes but without the import frame's rows; the
// import's time beyond that last one is the frame's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench_support.h"
#include "core/memory.h"
#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xlsx_sheet.h"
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

const char kReader[] =
    "import sys, openpyxl\n"
    "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
    "n = 0\n"
    "for row in wb['events'].iter_rows(values_only=True):\n"
    "    for v in row: n += 1\n"
    "print(n)\n";

bool write_file(const std::string& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text, f);
  return std::fclose(f) == 0;
}

// The workbook of `rows` events, or "" when openpyxl is missing.
const std::string& workbook(int64_t rows) {
  static std::map<int64_t, std::string> made;
  auto found = made.find(rows);
  if (found != made.end()) return found->second;
  const std::string script = zeq_bench::scratch_path("write_events.py");
  const std::string path = zeq_bench::scratch_path(("events_" + std::to_string(rows) + ".xlsx").c_str());
  std::string result;
  if (write_file(script, kWriter) &&
      std::system(("/usr/bin/python3 " + script + " " + path + " " + std::to_string(rows) + " 2>/dev/null").c_str()) ==
          0) {
    result = path;
  }
  return made.emplace(rows, result).first->second;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One import into a fresh database; its wall time, or -1.
double zeq_import_once(const std::string& book, int64_t rows) {
  const std::string db_path = zeq_bench::scratch_path("import.zeq");
  zeq_bench::remove_all(db_path);
  ZeqDb* db = zeq_create(db_path.c_str());
  if (db == nullptr) return -1;
  ZeqXlsxImportOptions options;
  std::memset(&options, 0, sizeof options);
  options.sheet_index = -1;
  options.header_mode = -1;
  options.create_if_missing = 1;
  ZeqImportReport report;
  const Clock::time_point start = Clock::now();
  const int32_t rc = zeq_xlsx_import(db, book.c_str(), "events", nullptr, 0, &options, &report);
  const double took = seconds_since(start);
  zeq_close(db);
  zeq_bench::remove_all(db_path);
  return rc == 0 && static_cast<int64_t>(report.rows_written) == rows ? took : -1;
}

double openpyxl_once(const std::string& book) {
  const std::string script = zeq_bench::scratch_path("read_events.py");
  if (!write_file(script, kReader)) return -1;
  const Clock::time_point start = Clock::now();
  const int rc = std::system(("/usr/bin/python3 " + script + " " + book + " >/dev/null").c_str());
  const double took = seconds_since(start);
  return rc == 0 ? took : -1;
}

void BM_XlsxImportVersusOpenpyxl(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const std::string& book = workbook(rows);
  if (book.empty()) {
    state.SkipWithError("python3-openpyxl is needed to write the workbook");
    return;
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double a = zeq_import_once(book, rows);
    const double b = openpyxl_once(book);
    if (a < 0 || b < 0) {
      state.SkipWithError(a < 0 ? "zeq_xlsx_import failed" : "openpyxl failed");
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
}
BENCHMARK(BM_XlsxImportVersusOpenpyxl)->Arg(200000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// The analysis the import runs first (sample rows and the row count).
void BM_XlsxAnalyze(benchmark::State& state) {
  const std::string& book = workbook(state.range(0));
  if (book.empty()) {
    state.SkipWithError("python3-openpyxl is needed to write the workbook");
    return;
  }
  const std::string db_path = zeq_bench::scratch_path("analyze.zeq");
  zeq_bench::remove_all(db_path);
  ZeqDb* db = zeq_create(db_path.c_str());
  ZeqXlsxAnalysis* analysis = static_cast<ZeqXlsxAnalysis*>(std::calloc(1, sizeof(ZeqXlsxAnalysis)));
  for (auto _ : state) {
    if (zeq_xlsx_analyze(db, book.c_str(), nullptr, analysis) != 0) {
      state.SkipWithError("analysis failed");
      break;
    }
  }
  state.counters["declared_rows"] = static_cast<double>(analysis->declared_rows);
  std::free(analysis);
  zeq_close(db);
  zeq_bench::remove_all(db_path);
}
BENCHMARK(BM_XlsxAnalyze)->Arg(200000)->Unit(benchmark::kMillisecond);

// Every row through the sheet reader; with arg 1 also the conversions the
// import applies (a number to a double, a date-time serial to ISO text).
void BM_XlsxSheetWalk(benchmark::State& state) {
  const std::string& book = workbook(state.range(0));
  if (book.empty()) {
    state.SkipWithError("python3-openpyxl is needed to write the workbook");
    return;
  }
  const bool convert = state.range(1) != 0;
  uint64_t cells = 0;
  double sink = 0;
  for (auto _ : state) {
    zeq::XlsxPackage package;
    zeq::XlsxSheetReader* reader = nullptr;
    if (!zeq::xlsx_package_open(book.c_str(), package).ok() || !zeq::xlsx_sheet_open(package, 0, &reader).ok()) {
      state.SkipWithError("open failed");
      zeq::xlsx_package_close(package);
      return;
    }
    char iso[64];
    while (zeq::xlsx_sheet_next_row(*reader) == 1) {
      cells += reader->cell_count;
      if (!convert) continue;
      for (uint32_t i = 0; i < reader->cell_count; ++i) {
        const zeq::XlsxCell& c = reader->cells[i];
        if (c.kind != zeq::kXlsxNumber) continue;
        if (c.date_class != 0) {
          uint64_t length = 0;
          bool day60 = false;
          zeq::xlsx_serial_to_text(c.text, c.text_length, c.date_class, package.date1904 != 0, iso, sizeof iso, &length,
                                   &day60);
          sink += static_cast<double>(length);
        } else {
          double d = 0;
          if (zeq::xlsx_number_value(c.text, c.text_length, &d)) sink += d;
        }
      }
    }
    zeq::xlsx_sheet_close(reader);
    zeq::xlsx_package_close(package);
  }
  benchmark::DoNotOptimize(sink);
  state.counters["cells"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_XlsxSheetWalk)->Args({200000, 0})->Args({200000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
