// Inflate beside zlib on the same raw DEFLATE streams, and a whole worksheet
// read row by row beside openpyxl's read-only reader on the same workbook.
//
// Inflate: "bytes_per_second" counts output bytes. The sheet: openpyxl runs as
// a child process (/usr/bin/python3 with python3-openpyxl) over the workbook
// it wrote, once per iteration; its wall time is the peer's figure, printed
// beside ours in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memory.h"
#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xlsx_sheet.h"
#include "loader/zip/inflate.h"
#include "zlib_peer.h"

#if defined(ZEQ_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Worksheet-like text: rows of cells with numbers, shared-string indexes and
// dates, the shape deflate meets in workbooks.
Bytes sheet_text(size_t size) {
  std::mt19937 rng(7);
  std::string out = "<worksheet><sheetData>";
  for (uint32_t r = 1; out.size() < size; ++r) {
    out += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
           std::to_string(rng() % 100000) + "</v></c><c r=\"B" + std::to_string(r) + "\" t=\"s\"><v>" +
           std::to_string(rng() % 5000) + "</v></c><c r=\"C" + std::to_string(r) + "\" s=\"1\"><v>4" +
           std::to_string(rng() % 10000) + "." + std::to_string(rng() % 1000) + "</v></c></row>";
  }
  out.resize(size);
  return Bytes(out.begin(), out.end());
}

#if defined(ZEQ_HAVE_ZLIB)
const Bytes& stream_for(int level) {
  static Bytes text = sheet_text(8u << 20);
  static Bytes streams[10];
  if (streams[level].empty()) streams[level] = zeq_bench::raw_deflate(text, level);
  return streams[level];
}

void BM_InflateZeq(benchmark::State& state) {
  const Bytes& stream = stream_for(static_cast<int>(state.range(0)));
  uint64_t produced = 0;
  for (auto _ : state) {
    uint8_t* out = nullptr;
    uint64_t length = 0;
    if (!zeq::inflate_to_buffer(stream.data(), stream.size(), 8u << 20, 0, &out, &length).ok()) {
      state.SkipWithError("inflate failed");
      break;
    }
    produced += length;
    zeq::mem_free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(produced));
}
BENCHMARK(BM_InflateZeq)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_InflateZlib(benchmark::State& state) {
  const Bytes& stream = stream_for(static_cast<int>(state.range(0)));
  Bytes out((8u << 20) + 16);
  uint64_t produced = 0;
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
      state.SkipWithError("zlib inflate failed");
      break;
    }
    produced += z.total_out;
    inflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(produced));
}
BENCHMARK(BM_InflateZlib)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_InflateStepZeq(benchmark::State& state) {
  const Bytes& stream = stream_for(6);
  Bytes buffer(1u << 20);
  uint64_t produced = 0;
  for (auto _ : state) {
    zeq::InflateState s;
    s.input = stream.data();
    s.input_length = stream.size();
    uint64_t fill = 0;
    while (s.done == 0) {
      const uint64_t before = fill;
      if (!zeq::inflate_step(s, buffer.data(), buffer.size(), &fill).ok()) break;
      produced += fill - before;
      if (fill > zeq::kInflateWindow) {
        std::memmove(buffer.data(), buffer.data() + fill - zeq::kInflateWindow, zeq::kInflateWindow);
        fill = zeq::kInflateWindow;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(produced));
}
BENCHMARK(BM_InflateStepZeq)->Unit(benchmark::kMillisecond);
#endif

// The workbook openpyxl writes: 100,000 rows of an events table.
const std::string& events_workbook() {
  static std::string path;
  if (!path.empty()) return path;
  path = "/tmp/zeq_bench_events.xlsx";
  const std::string script =
      "import datetime as dt, random, sys, openpyxl\n"
      "from openpyxl.cell import WriteOnlyCell\n"
      "wb = openpyxl.Workbook(write_only=True); ws = wb.create_sheet('events'); r = random.Random(1)\n"
      "ws.append(['id', 'kind', 'amount', 'at', 'note'])\n"
      "for i in range(100000):\n"
      "    c = WriteOnlyCell(ws, value=dt.datetime(2020, 1, 1) + dt.timedelta(seconds=97 * i))\n"
      "    c.number_format = 'yyyy-mm-dd hh:mm:ss'\n"
      "    ws.append([i, 'kind%d' % r.randrange(40), r.random() * 1000, c, 'n' * (i % 30)])\n"
      "wb.save(sys.argv[1])\n";
  std::FILE* f = std::fopen("/tmp/zeq_bench_events.py", "w");
  if (f != nullptr) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  if (std::system(("/usr/bin/python3 /tmp/zeq_bench_events.py " + path + " 2>/dev/null").c_str()) != 0)
    path.assign(1, '-');
  return path;
}

void BM_SheetReadZeq(benchmark::State& state) {
  const std::string& path = events_workbook();
  if (path == "-") {
    state.SkipWithError("python3-openpyxl is needed to write the workbook");
    return;
  }
  uint64_t cells = 0;
  for (auto _ : state) {
    zeq::XlsxPackage package;
    if (!zeq::xlsx_package_open(path.c_str(), package).ok()) {
      state.SkipWithError("open failed");
      break;
    }
    zeq::XlsxSheetReader* reader = nullptr;
    if (zeq::xlsx_sheet_open(package, 0, &reader).ok()) {
      while (zeq::xlsx_sheet_next_row(*reader) == 1) cells += reader->cell_count;
      zeq::xlsx_sheet_close(reader);
    }
    zeq::xlsx_package_close(package);
  }
  state.counters["cells"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SheetReadZeq)->Unit(benchmark::kMillisecond);

void BM_SheetReadOpenpyxl(benchmark::State& state) {
  const std::string& path = events_workbook();
  if (path == "-") {
    state.SkipWithError("python3-openpyxl is needed to write the workbook");
    return;
  }
  const std::string command =
      "/usr/bin/python3 -c \"import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
      "n = sum(1 for row in wb.active.iter_rows(values_only=True) for v in row)\n\" " +
      path;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("openpyxl failed");
      break;
    }
  }
}
BENCHMARK(BM_SheetReadOpenpyxl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
