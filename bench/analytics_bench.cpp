// The analyst's queries over the events table, zeq in process through zeq.h
// on one long-lived read-only handle beside DuckDB's C API in the same
// process at one thread: a filtered count and sum, group-bys of 100 and of
// 100,000 groups with four aggregates, a top-10 by amount and a full sort by
// ts whose rows are counted. Each case prints the median of 5 warm runs of
// both engines, their ratio (zeq over DuckDB), the rows each answered and
// zeq's accounted peak over its start; the answers are compared before a
// time counts (a mismatch prints "differs").
//
// DuckDB joins the run through libduckdb.so loaded at run time: the path in
// ZEQ_BENCH_LIBDUCKDB, else the npm package @duckdb/node-bindings-linux-x64
// under ./node_modules, /work/duckdb_bench/node_modules or NODE_PATH, else
// the dynamic loader's own search. Without it the run prints "DuckDB not
// found" and zeq's times alone. The rows reach DuckDB through its appender,
// so both engines hold the same events.
//
// Usage: bench_analytics_bench [--rows N ...] [--runs N] [--case K]
// [--no-duckdb] [--row-path] (default 1,000,000 and 10,000,000 rows, each
// size a fresh pair of databases; --case K runs the K-th case alone, from 0,
// --no-duckdb zeq alone, for a profiler, and --row-path turns zeq's column
// path off, for the figures without it).
//
// Not a Google Benchmark program: the two engines' answers are checked and
// set side by side, which the framework's loop does not do.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics_duckdb.h"
#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

namespace {

using zeq_bench::Answer;
using zeq_bench::Duck;
using zeq_bench::duck_answer;
using zeq_bench::duck_build;
using zeq_bench::kCases;
using zeq_bench::load_duckdb;
using zeq_bench::QueryCase;
using zeq_bench::same;

int runs = 5;
int only_case = -1;  // --case K: that case alone (for a profiler)
bool skip_duck = false;
bool row_path = false;  // --row-path: zeq's column path off, for the before figure

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The rows of a zeq query, `column`'s numbers summed (-1: none summed).
Answer zeq_answer(ZeqDb* db, const char* text, int32_t column) {
  Answer a;
  ZeqResult* r = zeq_dsl_open(db, text, -1);
  if (r == nullptr) {
    std::printf("zeq: %s: %d %s\n", text, zeq_last_error(db), zeq_last_error_message(db));
    return a;
  }
  int32_t step = 0;
  while ((step = zeq_result_next(r)) == 1) {
    ++a.rows;
    if (column >= 0) {
      double v = 0;
      int32_t state = 0;
      if (zeq_result_get_number(r, column, &v, &state) == 0 && state == 0) a.total += v;
    }
  }
  if (step < 0) std::printf("zeq: %s: %d %s\n", text, step, zeq_last_error_message(db));
  zeq_result_close(r);
  a.ok = step == 0;
  return a;
}

ZeqDb* zeq_build(uint64_t rows) {
  const std::string path = zeq_bench::scratch_path(("analytics_" + std::to_string(rows) + ".zeq").c_str());
  std::filesystem::remove(path);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) return nullptr;
  uint16_t table = 0;
  const bool built = zeq_bench::build_events_table(db, rows, &table);
  zeq::close_database(db);
  return built ? zeq_open_readonly(path.c_str()) : nullptr;
}

void run_size(uint64_t rows, Duck* duck) {
  std::printf("\n== %llu rows ==\n", static_cast<unsigned long long>(rows));
  double start = now_ms();
  ZeqDb* db = zeq_build(rows);
  if (db == nullptr) {
    std::printf("zeq: building the events table failed\n");
    return;
  }
  std::printf("zeq table built in %.0f ms\n", now_ms() - start);
  if (row_path) zeq_set_column_path(db, 0);
  if (duck != nullptr) {
    start = now_ms();
    if (!duck_build(*duck, rows)) {
      std::printf("DuckDB: building the events table failed\n");
      duck = nullptr;
    } else {
      std::printf("DuckDB table built in %.0f ms\n", now_ms() - start);
    }
  }
  std::printf("%-48s %10s %10s %8s %10s %12s\n", "query", "zeq ms", "DuckDB ms", "ratio", "rows", "zeq peak MiB");
  for (const QueryCase& q : kCases) {
    if (only_case >= 0 && &q - kCases != only_case) continue;
    Answer za = zeq_answer(db, q.zeq, q.summed);  // warm-up, and the answer checked
    std::vector<double> zeq_times;
    uint64_t peak = 0;
    for (int i = 0; i < runs; ++i) {
      zeq_memory_peak_reset();
      ZeqMemoryInfo before{};
      zeq_memory_info(&before);
      const double t = now_ms();
      za = zeq_answer(db, q.zeq, q.summed);
      zeq_times.push_back(now_ms() - t);
      ZeqMemoryInfo after{};
      zeq_memory_info(&after);
      peak = std::max(peak, after.peak - before.in_use);
    }
    const double zt = median(zeq_times);
    if (duck == nullptr) {
      std::printf("%-48s %10.1f %10s %8s %10llu %12.1f\n", q.name, zt, "-", "-",
                  static_cast<unsigned long long>(za.rows), static_cast<double>(peak) / 1048576.0);
      continue;
    }
    Answer da = duck_answer(*duck, q.sql, q.summed);
    std::vector<double> duck_times;
    for (int i = 0; i < runs; ++i) {
      const double t = now_ms();
      da = duck_answer(*duck, q.sql, q.summed);
      duck_times.push_back(now_ms() - t);
    }
    const double dt = median(duck_times);
    char ratio[32];
    if (same(za, da)) {
      std::snprintf(ratio, sizeof ratio, "%.2fx", zt / dt);
    } else {
      std::snprintf(ratio, sizeof ratio, "differs");
      std::printf("  zeq %llu rows, total %.4f; DuckDB %llu rows, total %.4f\n",
                  static_cast<unsigned long long>(za.rows), za.total, static_cast<unsigned long long>(da.rows),
                  da.total);
    }
    std::printf("%-48s %10.1f %10.1f %8s %10llu %12.1f\n", q.name, zt, dt, ratio,
                static_cast<unsigned long long>(za.rows), static_cast<double>(peak) / 1048576.0);
  }
  zeq_close(db);
  if (duck != nullptr) {
    duck->disconnect(&duck->con);
    duck->close(&duck->db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      only_case = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-duckdb") == 0) {
      skip_duck = true;
    } else if (std::strcmp(argv[i], "--row-path") == 0) {
      row_path = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rows N ...] [--runs N] [--case K] [--no-duckdb] [--row-path]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000000, 10000000};
  Duck duck;
  const bool have_duck = !skip_duck && load_duckdb(&duck);
  if (!have_duck) std::printf("DuckDB not found: zeq's times alone\n");
  for (uint64_t rows : sizes) run_size(rows, have_duck ? &duck : nullptr);
  return 0;
}
