// The byte copy of a database file: zeq_db_copy_file of a file holding
// 1,000,000 events (the generator of events_data.h) beside `cp` of the same
// file in the same run, all as MB/s of the file's size. The copy syncs its
// target and `cp` does not, so CpSyncCopy runs `cp` and then `sync -d` on the
// target, the like of what the copy does. The targets are removed untimed.
// Each peer prints the ratio of the speeds (zeq over it).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

namespace {

constexpr uint64_t kEvents = 1000000;

ZeqDb* events() {
  static ZeqDb* handle = zeq_bench::open_events_handle("copies-events.zeq", kEvents);
  return handle;
}

int64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

double zeq_seconds = 0;  // per copy, from the last ZeqDbCopyFile run

void ZeqDbCopyFile(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  const std::string target = zeq_bench::scratch_path("copies-target.zeq");
  zeq_bench::remove_all(target);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = zeq_db_copy_file(db, target.c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (r != 0) state.SkipWithError(zeq_last_error_message(db));
    zeq_bench::remove_all(target);
    state.ResumeTiming();
  }
  zeq_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          size_of(zeq_bench::scratch_path("copies-events.zeq")));
}
BENCHMARK(ZeqDbCopyFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void run_cp(benchmark::State& state, bool sync, const char* name) {
  if (events() == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  const std::string source = zeq_bench::scratch_path("copies-events.zeq");
  const std::string target = zeq_bench::scratch_path("copies-cp.zeq");
  std::string command = "cp '" + source + "' '" + target + "'";
  if (sync) command += " && sync -d '" + target + "'";
  zeq_bench::remove_all(target);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int r = std::system(command.c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (r != 0) state.SkipWithError("cp failed");
    zeq_bench::remove_all(target);
    state.ResumeTiming();
  }
  const double seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size_of(source));
  if (zeq_seconds > 0) {
    state.counters["zeq_over_it"] = seconds / zeq_seconds;
    std::fprintf(stderr, "db copy: zeq_db_copy_file runs at %.2fx the speed of %s (%.1f ms against %.1f ms)\n",
                 seconds / zeq_seconds, name, zeq_seconds * 1e3, seconds * 1e3);
  }
}

void CpCopy(benchmark::State& state) { run_cp(state, false, "cp"); }
void CpSyncCopy(benchmark::State& state) { run_cp(state, true, "cp + sync -d"); }
BENCHMARK(CpCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(CpSyncCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
