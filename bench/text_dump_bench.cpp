// The text dump of the events table beside SQLite's: zeq_db_dump_text
// against the sqlite3 console's `.dump` of the same rows, and the replay
// (zeq_db_restore_text into an empty database) against the sqlite3 console
// reading its own dump into an empty file. Both sides write and read real
// files in the scratch folder; each case reports the median of 3 runs and
// the ratio (SQLite's time over zeq's: above 1 means zeq is faster).
//
// Usage: bench_text_dump [--rows N] [--sqlite3 PATH] [--dump-only]
// [--replay-only] (default 1,000,000 rows and /usr/bin/sqlite3; without the
// console the SQLite side is skipped; --dump-only and --replay-only time
// zeq's dump or zeq's replay alone, for a profiler). Not a Google Benchmark program: the two engines' times are set
// side by side, and each replay is checked by its row count before it counts.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

namespace {

constexpr int kRuns = 3;

double median_ms(const std::function<bool()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[kRuns / 2];
}

uint64_t file_bytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

int64_t zeq_rows(ZeqDb* db) {
  char out[4096];
  const char* q = "from events reduce [n: count()]";
  if (zeq_dsl_query_ascii(db, q, static_cast<int32_t>(std::strlen(q)), out, sizeof out) < 0) return -1;
  const char* digits = std::strpbrk(out + std::strlen("+---"), "0123456789");
  // The box holds the header "n" and then the count.
  while (digits != nullptr && (digits[-1] != ' ')) digits = std::strpbrk(digits + 1, "0123456789");
  return digits == nullptr ? -1 : std::atoll(digits);
}

void print_case(const char* name, double zeq_ms, double peer_ms, const char* peer) {
  if (peer_ms < 0) {
    std::printf("%-28s zeq %9.1f ms   %s: not available\n", name, zeq_ms, peer);
    return;
  }
  std::printf("%-28s zeq %9.1f ms   %s %9.1f ms   ratio %.2fx\n", name, zeq_ms, peer, peer_ms, peer_ms / zeq_ms);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000;
  std::string sqlite3 = "/usr/bin/sqlite3";
  bool dump_only = false;
  bool replay_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump-only") == 0) dump_only = true;
    if (std::strcmp(argv[i], "--replay-only") == 0) replay_only = true;
    if (i + 1 >= argc) continue;
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[++i], nullptr, 10);
    if (std::strcmp(argv[i], "--sqlite3") == 0) sqlite3 = argv[++i];
  }
  const bool have_console = std::filesystem::exists(sqlite3);
  ZeqDb* db = zeq_bench::open_events_handle("text_dump_events.zeq", rows);
  if (db == nullptr) {
    std::fprintf(stderr, "could not build the events table\n");
    return 1;
  }
  const std::string zeqt = zeq_bench::scratch_path("events.zeqt");
  const double dump_ms = median_ms([&] { return zeq_db_dump_text(db, zeqt.c_str()) == 0; });
  if (dump_ms < 0) {
    std::fprintf(stderr, "text dump failed: %s\n", zeq_last_error_message(db));
    return 1;
  }
  if (dump_only) {
    std::printf("text dump of %llu rows: %.1f ms\n", static_cast<unsigned long long>(rows), dump_ms);
    zeq_close(db);
    return 0;
  }
  const double replay_ms = median_ms([&] {
    const std::string path = zeq_bench::scratch_path("replayed.zeq");
    std::filesystem::remove(path);
    ZeqDb* target = zeq_create(path.c_str());
    const bool ok = target != nullptr && zeq_db_restore_text(target, zeqt.c_str()) == 0 &&
                    zeq_rows(target) == static_cast<int64_t>(rows);
    if (!ok && target != nullptr) std::fprintf(stderr, "replay failed: %s\n", zeq_last_error_message(target));
    if (target != nullptr) zeq_close(target);
    return ok;
  });
  zeq_close(db);
  if (replay_only) {
    std::printf("replay of %llu rows: %.1f ms\n", static_cast<unsigned long long>(rows), replay_ms);
    return replay_ms < 0 ? 1 : 0;
  }

  double sqlite_dump_ms = -1;
  double sqlite_replay_ms = -1;
  const std::string sql = zeq_bench::scratch_path("events.sql");
#if ZEQ_HAVE_SQLITE3
  if (have_console) {
    sqlite3_close(zeq_bench::sqlite_events_file("events.sqlite", rows));
    const std::string source = zeq_bench::scratch_path("events.sqlite");
    sqlite_dump_ms = median_ms([&] { return run_shell(sqlite3 + " '" + source + "' .dump > '" + sql + "'"); });
    sqlite_replay_ms = median_ms([&] {
      const std::string target = zeq_bench::scratch_path("replayed.sqlite");
      std::filesystem::remove(target);
      return run_shell(sqlite3 + " '" + target + "' < '" + sql + "'");
    });
  }
#endif
  std::printf("events table, %llu rows: zeq program %.1f MB, sqlite3 .dump %.1f MB\n",
              static_cast<unsigned long long>(rows), static_cast<double>(file_bytes(zeqt)) / 1e6,
              static_cast<double>(file_bytes(sql)) / 1e6);
  print_case("text dump", dump_ms, sqlite_dump_ms, "sqlite3 .dump");
  print_case("replay of the dump", replay_ms, sqlite_replay_ms, "sqlite3 < dump");
  return 0;
}
