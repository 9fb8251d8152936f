// A one-row insert into a table of a million rows, as a user runs it: one
// `zeq exec --file` process with a program of one insert (the statement and
// its _history entry), beside one `sqlite3 db "insert ..."` process on the
// same rows; then a fresh process's query of the top thousand ids
// (`id > 999000`) beside sqlite3's select. Each step is its own process,
// timed from its start to its end; the two tools' runs alternate and each
// reports the median. The sync calls (fsync and fdatasync) of one insert of
// each tool are counted with strace when the machine has it. The query's
// answers are compared (the same number of lines) before any time counts.
// Printed, never asserted.
//
// Usage: bench_append_process_bench [--rows N] [--runs N] [--zeq PATH]
// (default 1,000,000 rows, 15 runs, build/release/zeq beside the bench
// folder).
//
// Not a Google Benchmark program: the steps are whole processes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using zeq_bench::run_timed;

uint64_t lines_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// fsync and fdatasync calls of the command, from strace's summary; -1 when
// it cannot be counted.
long syncs_of(const std::vector<std::string>& args) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) return -1;
  const std::string report = zeq_bench::scratch_path("strace.txt");
  std::vector<std::string> traced = {strace, "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", report};
  traced.insert(traced.end(), args.begin(), args.end());
  if (run_timed(traced) < 0) return -1;
  std::ifstream in(report);
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    // "  99.00  0.000400  66  6  fdatasync": the calls are the fourth field.
    if (line.find("fsync") == std::string::npos && line.find("fdatasync") == std::string::npos) continue;
    if (line.find("total") != std::string::npos) continue;
    char name[64] = {};
    double percent = 0;
    double seconds = 0;
    long per_call = 0;
    long calls = 0;
    if (std::sscanf(line.c_str(), "%lf %lf %ld %ld %63s", &percent, &seconds, &per_call, &calls, name) == 5) {
      total += calls;
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000;
  int runs = 15;
  std::string tool = zeq_bench::console_tool(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--zeq") == 0) tool = argv[i + 1];
  }
  if (runs < 1) runs = 1;
  const std::string sqlite = "/usr/bin/sqlite3";
  if (access(tool.c_str(), X_OK) != 0 || access(sqlite.c_str(), X_OK) != 0) {
    std::printf("append process: needs %s and %s\n", tool.c_str(), sqlite.c_str());
    return 0;
  }
  const std::string csv = zeq_bench::scratch_path("rows.csv");
  {
    std::FILE* f = std::fopen(csv.c_str(), "wb");
    if (f == nullptr) return 1;
    std::fputs("id,name,amount\n", f);
    for (uint64_t i = 1; i <= rows; ++i) {
      std::fprintf(f, "%llu,name %llu,%llu.5\n", static_cast<unsigned long long>(i), static_cast<unsigned long long>(i),
                   static_cast<unsigned long long>(i % 1000));
    }
    std::fclose(f);
  }
  const std::string zeq_db = zeq_bench::scratch_path("rows.zeq");
  const std::string lite_db = zeq_bench::scratch_path("rows.db");
  zeq_bench::remove_all(zeq_db);
  zeq_bench::remove_all(lite_db);
  if (run_timed({tool, "create", zeq_db}) < 0 ||
      run_timed({tool, "import", zeq_db, "--table", "t", "--source", "csv", "--path", csv}) < 0 ||
      run_timed({sqlite, lite_db, "create table t(id integer primary key, name text, amount real)",
                 ".import --csv --skip 1 " + csv + " t"}) < 0) {
    return 1;
  }
  const uint64_t top = rows > 1000 ? rows - 1000 : 0;
  const std::string zeq_out = zeq_bench::scratch_path("zeq_query.csv");
  const std::string lite_out = zeq_bench::scratch_path("sqlite_query.csv");
  const std::vector<std::string> zeq_query = {tool,       "query",
                                              zeq_db,     "from t where [id > " + std::to_string(top) + "]",
                                              "--format", "csv"};
  const std::vector<std::string> lite_query = {sqlite, "-csv", lite_db,
                                               "select * from t where id > " + std::to_string(top)};
  if (run_timed(zeq_query, zeq_out.c_str()) < 0 || run_timed(lite_query, lite_out.c_str()) < 0) return 1;
  // zeq's CSV has a header line.
  if (lines_of(zeq_out) != lines_of(lite_out) + 1) {
    std::printf("append process: the queries disagree (%llu and %llu lines)\n",
                static_cast<unsigned long long>(lines_of(zeq_out)),
                static_cast<unsigned long long>(lines_of(lite_out)));
    return 1;
  }

  const std::string program = zeq_bench::scratch_path("one.zeq");
  uint64_t next_id = rows * 10;
  auto zeq_insert = [&] {
    std::FILE* f = std::fopen(program.c_str(), "wb");
    std::fprintf(f, "insert t [id: %llu name: \"x\" amount: 1]\n", static_cast<unsigned long long>(++next_id));
    std::fclose(f);
    return std::vector<std::string>{tool, "exec", zeq_db, "--file", program};
  };
  auto lite_insert = [&] {
    return std::vector<std::string>{sqlite, lite_db, "insert into t values(" + std::to_string(++next_id) + ", 'x', 1)"};
  };
  const long zeq_syncs = syncs_of(zeq_insert());
  const long lite_syncs = syncs_of(lite_insert());

  std::vector<double> zeq_times, lite_times, zeq_reads, lite_reads;
  for (int run = 0; run < runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (run % 2 == 0)) {
        zeq_times.push_back(run_timed(zeq_insert()));
        zeq_reads.push_back(run_timed(zeq_query));
      } else {
        lite_times.push_back(run_timed(lite_insert()));
        lite_reads.push_back(run_timed(lite_query));
      }
    }
  }
  const double zi = zeq_bench::median_of(zeq_times);
  const double li = zeq_bench::median_of(lite_times);
  const double zq = zeq_bench::median_of(zeq_reads);
  const double lq = zeq_bench::median_of(lite_reads);
  std::printf("append process: %llu rows, %d runs, %s beside %s\n", static_cast<unsigned long long>(rows), runs,
              tool.c_str(), sqlite.c_str());
  std::printf("  one-row insert   zeq %7.2f ms  sqlite3 %7.2f ms  ratio %.2f  syncs zeq %ld sqlite3 %ld\n", zi * 1e3,
              li * 1e3, zi / li, zeq_syncs, lite_syncs);
  std::printf("  id > %llu query  zeq %7.2f ms  sqlite3 %7.2f ms  ratio %.2f\n", static_cast<unsigned long long>(top),
              zq * 1e3, lq * 1e3, zq / lq);
  zeq_bench::remove_all(zeq_db);
  zeq_bench::remove_all(lite_db);
  zeq_bench::remove_all(csv);
  return 0;
}
