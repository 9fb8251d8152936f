// The analyst's five queries over the events table as a user runs them:
// each one `zeq query <db> "<ZEQ>"` process (start, open, query, printing in
// the default boxed table and exit, timed from spawn to exit) beside DuckDB
// in this process at one thread, warm, on the same rows. Each case prints
// the median of 5 runs of both (after one untimed run each) and their ratio
// (console over DuckDB). Before a time counts, the console's answer is
// taken as CSV (every row, read through a pipe) and compared with DuckDB's
// on its rows and a sum over one column; a mismatch prints "differs".
//
// The default table shows at most 1000 rows and counts the rest, so the
// full sort is timed so (every row sorted, 1000 printed, all counted) and
// also as `--format csv` into /dev/null, every row written.
//
// A user who loads a table and then queries it from the console runs
// `zeq stats <db> --refresh` once after the load to keep the page summaries
// beside the file (a database this small holds them in memory only), so that
// a fresh process can prune pages as a long-lived one does. The bench does
// the same after the build and prints it; the column "no summaries" is each
// query's console time before that step (on a database reused from --db-dir
// whose statistics file is already there, it is moved aside for that pass).
//
// The time split comes from trivial runs of the same binary: `zeq --version`
// (process start and exit), `zeq query <db> "table/list"` (plus open and
// close) and `zeq query <db> "from events take 1"` (plus the first row map
// and page).
//
// Usage: bench_analytics_console_bench [--rows N ...] [--runs N] [--case K]
// [--zeq PATH] [--db-dir DIR] [--no-duckdb] [--no-csv] (default 1,000,000
// and 10,000,000 rows; the console is build/release/zeq beside the bench
// folder; --db-dir keeps the databases in DIR, reused by a later run, for a
// profiler; --no-csv leaves out the sort as CSV, whose console holds the
// whole output, past a few MiB in a temporary file, before it prints, and
// checks its row count on the table's footer instead).
//
// Not a Google Benchmark program: the steps are whole processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "analytics_duckdb.h"
#include "bench_support.h"
#include "events_data.h"

namespace {

using zeq_bench::Answer;
using zeq_bench::Duck;
using zeq_bench::kCases;
using zeq_bench::QueryCase;

int runs = 5;
int only_case = -1;
bool csv_sort = true;  // --no-csv: the full sort in the default table alone
std::string tool;
std::string db_dir;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The events database of `rows` rows: in --db-dir when given (built there
// once), else a fresh scratch file; empty when building failed.
std::string events_database(uint64_t rows) {
  const std::string name = "analytics_console_" + std::to_string(rows) + ".zeq";
  const std::string path = db_dir.empty() ? zeq_bench::scratch_path(name.c_str()) : db_dir + "/" + name;
  if (!db_dir.empty() && std::filesystem::exists(path)) return path;
  zeq_bench::remove_all(path);
  std::error_code ignored;
  std::filesystem::remove(path + ".zeq-stats", ignored);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) return {};
  uint16_t table = 0;
  const bool built = zeq_bench::build_events_table(db, rows, &table);
  zeq::close_database(db);
  return built ? path : std::string();
}

// Runs argv with standard output into `out` (null: /dev/null) and standard
// error into /dev/null; the seconds from spawn to exit, negative on failure.
// A spawn, not a fork: forking this process, which holds DuckDB's copy of the
// rows, costs tens of milliseconds that are no part of the console's time.
double run_timed(const std::vector<std::string>& args, const char* out = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out != nullptr ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed (%d): %s %s\n", WEXITSTATUS(status), args[0].c_str(),
                 args.size() > 3 ? args[3].c_str() : "");
    return -1;
  }
  return took;
}

// Runs the command with its standard output into a pipe, handing each line
// to `take`, so that a large answer takes no disk; false when the command
// failed.
template <class Take>
bool read_lines_of(const std::vector<std::string>& args, Take take) {
  int ends[2];
  if (pipe(ends) != 0) return false;
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  std::FILE* in = fdopen(ends[0], "r");
  if (in == nullptr) {
    close(ends[0]);
    if (spawned == 0) waitpid(pid, nullptr, 0);
    return false;
  }
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, in) >= 0) take(line);
  std::free(line);
  std::fclose(in);
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The rows of the CSV the command writes, past its header line, field
// `column` summed (-1: none). The fields here never hold a comma or a quote.
Answer csv_answer(const std::vector<std::string>& args, int32_t column) {
  Answer a;
  bool header = true;
  a.ok = read_lines_of(args, [&](const char* line) {
    if (header) {
      header = false;
      return;
    }
    ++a.rows;
    const char* at = line;
    for (int32_t c = 0; c < column && at != nullptr; ++c) {
      at = std::strchr(at, ',');
      if (at != nullptr) ++at;
    }
    if (column >= 0 && at != nullptr) a.total += std::strtod(at, nullptr);
  });
  return a;
}

// The rows of the default table by its footer: "(N rows)", or the whole
// count it gives below a cut one.
Answer table_rows_answer(const std::vector<std::string>& args) {
  Answer a;
  a.ok = read_lines_of(args, [&](const char* line) {
    unsigned long long rows = 0;
    if (std::sscanf(line, "(%llu row", &rows) == 1 || std::sscanf(line, "(the result holds %llu rows", &rows) == 1) {
      a.rows = rows;
    }
  });
  return a;
}

// The median milliseconds of `runs` runs of the command after one untimed
// run; -1 when a run failed.
double console_ms(const std::vector<std::string>& args) {
  if (run_timed(args) < 0) return -1;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double t = run_timed(args);
    if (t < 0) return -1;
    times.push_back(t * 1e3);
  }
  return zeq_bench::median_of(times);
}

double duck_ms(Duck& duck, const QueryCase& q, Answer* answer) {
  *answer = zeq_bench::duck_answer(duck, q.sql, q.summed);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double t = now_ms();
    *answer = zeq_bench::duck_answer(duck, q.sql, q.summed);
    times.push_back(now_ms() - t);
  }
  return zeq_bench::median_of(times);
}

void print_line(const char* name, double console, double duck, const char* ratio, double bare = -1) {
  char duck_text[32] = "-";
  char bare_text[32] = "-";
  if (duck >= 0) std::snprintf(duck_text, sizeof duck_text, "%.1f", duck);
  if (bare >= 0) std::snprintf(bare_text, sizeof bare_text, "%.1f", bare);
  std::printf("%-52s %11.1f %10s %8s %13s\n", name, console, duck_text, ratio, bare_text);
}

// Each case's console time (default table) before the statistics are kept
// beside the file; -1 for a case left out or failed.
std::vector<double> times_without_summaries(const std::string& db) {
  std::vector<double> times(std::size(kCases), -1);
  const std::string sidecar = db + ".zeq-stats";
  const std::string aside = sidecar + ".aside";
  std::error_code ignored;
  const bool moved = std::filesystem::exists(sidecar) && (std::filesystem::rename(sidecar, aside, ignored), !ignored);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    if (only_case >= 0 && static_cast<int>(i) != only_case) continue;
    times[i] = console_ms({tool, "query", db, kCases[i].zeq});
  }
  if (moved) std::filesystem::rename(aside, sidecar, ignored);
  return times;
}

void run_size(uint64_t rows, Duck* duck) {
  std::printf("\n== %llu rows ==\n", static_cast<unsigned long long>(rows));
  double start = now_ms();
  const std::string db = events_database(rows);
  if (db.empty()) {
    std::printf("zeq: building the events table failed\n");
    return;
  }
  std::printf("zeq database %s ready in %.0f ms (%.1f MiB)\n", db.c_str(), now_ms() - start,
              static_cast<double>(std::filesystem::file_size(db)) / 1048576.0);
  if (duck != nullptr) {
    start = now_ms();
    if (!zeq_bench::duck_build(*duck, rows)) {
      std::printf("DuckDB: building the events table failed\n");
      duck = nullptr;
    } else {
      std::printf("DuckDB table built in %.0f ms\n", now_ms() - start);
    }
  }
  const std::vector<double> bare = times_without_summaries(db);
  start = now_ms();
  if (run_timed({tool, "stats", db, "--refresh"}) < 0) {
    std::printf("zeq stats %s --refresh failed\n", db.c_str());
    return;
  }
  std::printf("zeq stats <db> --refresh in %.0f ms\n", now_ms() - start);
  const double started = console_ms({tool, "--version"});
  const double opened = console_ms({tool, "query", db, "table/list"});
  const double first = console_ms({tool, "query", db, "from events take 1"});
  std::printf(
      "console split: process start and exit %.1f ms, open and close +%.1f ms, first row map and page +%.1f ms\n",
      started, opened - started, first - opened);
  std::printf("%-52s %11s %10s %8s %13s\n", "query (console: default table)", "console ms", "DuckDB ms", "ratio",
              "no summaries");
  for (const QueryCase& q : kCases) {
    const int index = static_cast<int>(&q - kCases);
    if (only_case >= 0 && index != only_case) continue;
    const std::vector<std::string> table = {tool, "query", db, q.zeq};
    const std::vector<std::string> csv = {tool, "query", db, q.zeq, "--format", "csv"};
    // Without the CSV run a count of rows is taken from the table itself.
    const Answer console_answer = !csv_sort && q.summed < 0 ? table_rows_answer(table) : csv_answer(csv, q.summed);
    if (!console_answer.ok) {
      std::printf("%-52s console run failed\n", q.name);
      continue;
    }
    const double console = console_ms(table);
    const double as_csv = index == 4 && csv_sort ? console_ms(csv) : -1;
    double duck_time = -1;
    char ratio[32] = "-";
    char csv_ratio[32] = "-";
    if (duck != nullptr) {
      Answer duck_answer;
      duck_time = duck_ms(*duck, q, &duck_answer);
      if (!zeq_bench::same(console_answer, duck_answer)) {
        std::snprintf(ratio, sizeof ratio, "differs");
        std::printf("  console %llu rows, total %.4f; DuckDB %llu rows, total %.4f\n",
                    static_cast<unsigned long long>(console_answer.rows), console_answer.total,
                    static_cast<unsigned long long>(duck_answer.rows), duck_answer.total);
      } else if (console > 0 && duck_time > 0) {
        std::snprintf(ratio, sizeof ratio, "%.2fx", console / duck_time);
        if (as_csv > 0) std::snprintf(csv_ratio, sizeof csv_ratio, "%.2fx", as_csv / duck_time);
      }
    }
    print_line(q.name, console, duck_time, ratio, bare[index]);
    if (as_csv >= 0) print_line("  the same, every row as CSV into /dev/null", as_csv, duck_time, csv_ratio);
  }
  if (duck != nullptr) {
    duck->disconnect(&duck->con);
    duck->close(&duck->db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tool = zeq_bench::console_tool(argv[0]);
  std::vector<uint64_t> sizes;
  bool skip_duck = false;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--rows") == 0 && has_value) {
      sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--runs") == 0 && has_value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--case") == 0 && has_value) {
      only_case = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--zeq") == 0 && has_value) {
      tool = argv[++i];
    } else if (std::strcmp(argv[i], "--db-dir") == 0 && has_value) {
      db_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--no-duckdb") == 0) {
      skip_duck = true;
    } else if (std::strcmp(argv[i], "--no-csv") == 0) {
      csv_sort = false;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--rows N ...] [--runs N] [--case K] [--zeq PATH] [--db-dir DIR] [--no-duckdb] [--no-csv]\n",
          argv[0]);
      return 2;
    }
  }
  if (access(tool.c_str(), X_OK) != 0) {
    std::printf("analytics console: needs the console at %s (--zeq PATH)\n", tool.c_str());
    return 0;
  }
  if (sizes.empty()) sizes = {1000000, 10000000};
  std::printf("console: %s\n", tool.c_str());
  Duck duck;
  const bool have_duck = !skip_duck && zeq_bench::load_duckdb(&duck);
  if (!have_duck) std::printf("DuckDB not found: the console's times alone\n");
  for (uint64_t rows : sizes) run_size(rows, have_duck ? &duck : nullptr);
  return 0;
}
