// Top-k and the full sort on the events table of events_data.h through the
// query calls of zeq.h, as a host runs them: one long-lived read-only handle
// per table size (1,000,000 and 10,000,000 rows), each query opened, every
// row stepped and every cell of the rows a query shows read, closed again.
// The cases: the top 10 rows by amount (all six cells of each), the full
// sort by ts counted by a reduce, and the full sort by ts with every row
// stepped (no cell read). Each prints the median of 5 warm runs, its time a
// row, and the growth from 1M to 10M rows (linear is 10x).
//
// DuckDB is not on this machine: the goal line prints its figures at one
// thread on the 1M-row table (top-10 17 ms, full sort 127 ms) and the goal
// of at most twice them.
//
// Usage: bench_sort_bench [--rows N] [--case I] (one size only, N rows; only
// the I-th case, from 0, for a profiler).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

namespace {

constexpr int kRuns = 5;

struct Case {
  const char* name;
  const char* text;
  int cells;          // cells read of each row
  double duck_1m_ms;  // DuckDB at one thread, 1M rows
};

const Case kCases[] = {
    {"top-10 by amount", "from events sort [amount desc] take 10", 6, 17},
    {"full sort by ts, counted", "from events sort [ts asc] reduce [n: count()]", 1, 127},
    {"full sort by ts, rows stepped", "from events sort [ts asc]", 0, 127},
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One run: rows stepped, the cells read; -1 on a failure.
int64_t run_once(ZeqDb* db, const Case& c) {
  ZeqResult* r = zeq_dsl_open(db, c.text, -1);
  if (r == nullptr) return -1;
  int64_t rows = 0;
  char text[256];
  while (zeq_result_next(r) == 1) {
    ++rows;
    for (int col = 0; col < c.cells; ++col) {
      int32_t state = 0;
      if (zeq_result_get_text(r, col, text, sizeof text, &state) < -1) rows = -1;
    }
  }
  zeq_result_close(r);
  return rows;
}

// The median of kRuns warm runs, in ms; -1 on a failure.
double measure(ZeqDb* db, const Case& c, int64_t* rows) {
  *rows = run_once(db, c);
  if (*rows < 0) return -1;
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const double start = now_ms();
    if (run_once(db, c) != *rows) return -1;
    times.push_back(now_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

// The events table of `rows` rows in a new file, opened read-only.
ZeqDb* events_readonly(uint64_t rows) {
  const std::string name = "sort_events_" + std::to_string(rows) + ".zeq";
  ZeqDb* built = zeq_bench::open_events_handle(name.c_str(), rows);
  if (built == nullptr) return nullptr;
  zeq_close(built);
  return zeq_open_readonly(zeq_bench::scratch_path(name.c_str()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {1000000, 10000000};
  int only = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) sizes = {std::strtoull(argv[i + 1], nullptr, 10)};
    if (std::strcmp(argv[i], "--case") == 0) only = std::atoi(argv[i + 1]);
  }
  std::printf("goal: DuckDB 1.5.6 at one thread, 1M rows: top-10 17 ms, full sort 127 ms; zeq at most 2x in process\n");
  std::vector<double> first(sizeof kCases / sizeof kCases[0], 0);
  for (size_t s = 0; s < sizes.size(); ++s) {
    const uint64_t n = sizes[s];
    const double start = now_ms();
    ZeqDb* db = events_readonly(n);
    if (db == nullptr) {
      std::printf("%llu rows: building or opening the table failed\n", static_cast<unsigned long long>(n));
      return 1;
    }
    std::printf("%llu rows (built in %.0f ms)\n", static_cast<unsigned long long>(n), now_ms() - start);
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
      const Case& c = kCases[i];
      if (only >= 0 && static_cast<size_t>(only) != i) continue;
      int64_t rows = 0;
      const double ms = measure(db, c, &rows);
      if (ms < 0) {
        std::printf("  %-30s failed: %s\n", c.name, zeq_last_error_message(db));
        continue;
      }
      const double goal = c.duck_1m_ms * static_cast<double>(n) / 1e6;
      std::printf("  %-30s %9.1f ms  %7.1f ns a table row  %.2fx DuckDB's figure (scaled to the rows)", c.name, ms,
                  ms * 1e6 / static_cast<double>(n), ms / goal);
      if (s == 0) first[i] = ms;
      if (s > 0 && first[i] > 0) std::printf("  growth %.1fx", ms / first[i]);
      std::printf("  (%lld rows)\n", static_cast<long long>(rows));
    }
    zeq_close(db);
    std::filesystem::remove(zeq_bench::scratch_path(("sort_events_" + std::to_string(n) + ".zeq").c_str()));
  }
  return 0;
}
