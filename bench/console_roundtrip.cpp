// The console's whole road for the million-row events CSV (the events
// generator's rows: id, ts, user_id, kind, amount, note), as a user runs it:
// `zeq create`, `zeq import` of the file, `zeq query` of a filter as CSV into
// a file, `zeq export` of the table as CSV; beside the sqlite3 command-line
// tool doing the same in the same run: the table made with its types and
// `.import --csv --skip 1`, the same filter with `-csv -header`, and the
// table written out under `.mode csv`. Each step is its own process, timed
// from its start to its end; the two tools' runs alternate and each step
// reports the median of the runs. The filter's answers are compared (the
// same number of lines) before any time counts. Printed, never asserted.
//
// Usage: bench_console_roundtrip [--rows N] [--runs N] [--zeq PATH]
// (default 1,000,000 rows, 3 runs, build/release/zeq beside the bench
// folder).
//
// Not a Google Benchmark program: the steps are whole processes.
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
#include "core/civil_time.h"
#include "events_data.h"

namespace {

constexpr const char* kStepNames[] = {"import", "query", "export"};
constexpr int kSteps = 3;

void write_events_csv(const std::string& path, uint64_t rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fputs("id,ts,user_id,kind,amount,note\n", f);
  for (uint64_t i = 0; i < rows; ++i) {
    const zeq_bench::Event e = zeq_bench::event_of(i);
    const zeq::CivilDate date = zeq::civil_date_of_day(e.day);
    std::fprintf(f, "%llu,%04d-%02d-%02d %02u:%02u:%02u,%llu,kind_%u,%llu.%02llu,note %u\n",
                 static_cast<unsigned long long>(e.id), date.year, date.month, date.day, e.second / 3600,
                 e.second / 60 % 60, e.second % 60, static_cast<unsigned long long>(e.user), e.kind,
                 static_cast<unsigned long long>(e.cents / 100), static_cast<unsigned long long>(e.cents % 100),
                 e.note);
  }
  std::fclose(f);
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Seconds the shell command took, or a negative when it failed.
double timed(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
    return -1;
  }
  return took;
}

uint64_t lines_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000;
  int runs = 3;
  std::string tool = zeq_bench::console_tool(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--zeq") == 0) tool = argv[i + 1];
  }
  if (runs < 1) runs = 1;
  const char* sqlite = "/usr/bin/sqlite3";
  if (access(tool.c_str(), X_OK) != 0 || access(sqlite, X_OK) != 0) {
    std::printf("console round trip: needs %s and %s\n", tool.c_str(), sqlite);
    return 0;
  }
  const std::string csv = zeq_bench::scratch_path("events.csv");
  write_events_csv(csv, rows);
  std::printf("console round trip: %llu rows, %llu bytes of CSV; %s beside %s, %d runs\n",
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(std::filesystem::file_size(csv)),
              tool.c_str(), sqlite, runs);

  const std::string zeq_db = zeq_bench::scratch_path("events.zeq");
  const std::string lite_db = zeq_bench::scratch_path("events.db");
  const std::string zeq_query_out = zeq_bench::scratch_path("zeq_query.csv");
  const std::string lite_query_out = zeq_bench::scratch_path("sqlite_query.csv");
  const std::string zeq_export_out = zeq_bench::scratch_path("zeq_export.csv");
  const std::string lite_export_out = zeq_bench::scratch_path("sqlite_export.csv");
  const std::string q = shell_quoted(tool);
  const std::string zeq_steps[kSteps] = {
      q + " import " + shell_quoted(zeq_db) + " --table events --source csv --path " + shell_quoted(csv) +
          " > /dev/null",
      q + " query " + shell_quoted(zeq_db) +
          " 'from events where [amount > 900 and kind = \"kind_42\"]' --format csv > " + shell_quoted(zeq_query_out),
      q + " export " + shell_quoted(zeq_db) + " --table events --format csv " + shell_quoted(zeq_export_out) +
          " > /dev/null"};
  const std::string lite_steps[kSteps] = {
      std::string(sqlite) + " " + shell_quoted(lite_db) +
          " 'create table events(id integer primary key, ts text, user_id integer, kind text, amount real, "
          "note text)' '.import --csv --skip 1 " +
          csv + " events'",
      std::string(sqlite) + " -csv -header " + shell_quoted(lite_db) +
          " \"select * from events where amount > 900 and kind = 'kind_42'\" > " + shell_quoted(lite_query_out),
      std::string(sqlite) + " " + shell_quoted(lite_db) + " '.headers on' '.mode csv' '.output " + lite_export_out +
          "' 'select * from events'"};

  std::vector<double> zeq_times[kSteps];
  std::vector<double> lite_times[kSteps];
  for (int run = 0; run < runs; ++run) {
    for (int tool_turn = 0; tool_turn < 2; ++tool_turn) {
      const bool zeq_turn = (tool_turn == 0) == (run % 2 == 0);
      if (zeq_turn) {
        zeq_bench::remove_all(zeq_db);
        std::filesystem::remove(zeq_db + ".zeq-stats");
        if (timed(q + " create " + shell_quoted(zeq_db) + " > /dev/null") < 0) return 1;
      } else {
        zeq_bench::remove_all(lite_db);
      }
      for (int s = 0; s < kSteps; ++s) {
        const double took = timed(zeq_turn ? zeq_steps[s] : lite_steps[s]);
        if (took < 0) return 1;
        (zeq_turn ? zeq_times : lite_times)[s].push_back(took);
      }
    }
    const uint64_t zeq_lines = lines_of(zeq_query_out);
    const uint64_t lite_lines = lines_of(lite_query_out);
    const uint64_t zeq_exported = lines_of(zeq_export_out);
    const uint64_t lite_exported = lines_of(lite_export_out);
    if (zeq_lines != lite_lines || zeq_exported != lite_exported || zeq_exported != rows + 1) {
      std::printf("answers differ: query %llu vs %llu lines, export %llu vs %llu lines\n",
                  static_cast<unsigned long long>(zeq_lines), static_cast<unsigned long long>(lite_lines),
                  static_cast<unsigned long long>(zeq_exported), static_cast<unsigned long long>(lite_exported));
      return 1;
    }
  }
  double zeq_total = 0;
  double lite_total = 0;
  std::printf("%-8s %10s %10s %8s\n", "step", "zeq s", "sqlite3 s", "ratio");
  for (int s = 0; s < kSteps; ++s) {
    const double z = zeq_bench::median_of(zeq_times[s]);
    const double l = zeq_bench::median_of(lite_times[s]);
    zeq_total += z;
    lite_total += l;
    std::printf("%-8s %10.3f %10.3f %7.2fx\n", kStepNames[s], z, l, l / z);
  }
  std::printf("%-8s %10.3f %10.3f %7.2fx  (sqlite3 time / zeq time; goal 2x)\n", "total", zeq_total, lite_total,
              lite_total / zeq_total);
  return 0;
}
