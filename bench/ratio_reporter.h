// The console table as usual, with each run's real and CPU time per
// iteration kept by benchmark name (the least of its repetitions, the one
// the machine's other work disturbed least), so that a benchmark's main can
// print the ratios of its pairs at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zeq_bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        keep_least(times_, run.benchmark_name(), run.GetAdjustedRealTime());
        keep_least(cpu_times_, run.benchmark_name(), run.GetAdjustedCPUTime());
      }
    }
  }
  const std::map<std::string, double>& times() const { return times_; }
  const std::map<std::string, double>& cpu_times() const { return cpu_times_; }

 private:
  static void keep_least(std::map<std::string, double>& kept, const std::string& name, double time) {
    auto [it, added] = kept.emplace(name, time);
    if (!added && time < it->second) it->second = time;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_times_;
};

// The time kept for the run named `name`, or for the one whose name starts
// with it and a '/' (the arguments and settings the library appends); 0 when
// none ran or it failed.
inline double time_of(const std::map<std::string, double>& kept, const std::string& name) {
  for (const auto& [run, time] : kept) {
    if (run == name ||
        (run.size() > name.size() && run.compare(0, name.size(), name) == 0 && run[name.size()] == '/')) {
      return time;
    }
  }
  return 0;
}

// Runs the registered benchmarks into the reporter, each five times with
// the repetitions of all taken in turn (so that a change in the machine's
// load falls on both sides of a pair); the caller's own flags still win.
// False when a flag is not the library's.
inline bool run_interleaved(int argc, char** argv, TimesReporter& reporter) {
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> flags{argv[0], repetitions, interleaving};
  for (int i = 1; i < argc; ++i) flags.push_back(argv[i]);
  flags.push_back(nullptr);
  int count = static_cast<int>(flags.size()) - 1;
  benchmark::Initialize(&count, flags.data());
  if (benchmark::ReportUnrecognizedArguments(count, flags.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}

// One line "  label  measured / base = ratio", or why there is none.
inline void print_ratio(const char* label, double measured, double base) {
  if (measured <= 0 || base <= 0) {
    std::printf("  %-48s (not both measured)\n", label);
  } else {
    std::printf("  %-48s %.2f\n", label, measured / base);
  }
}

}  // namespace zeq_bench
