// Seconds kept by name across a bench program's runs, and the ratio of two of
// them printed and set as a counter of the benchmark that reports them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace zeq_bench {

inline std::map<std::string, double>& named_seconds() {
  static std::map<std::string, double> s;
  return s;
}

// other's seconds over base's; nothing when either was not timed.
inline void report_ratio(benchmark::State& state, const char* base, const char* other, const char* label,
                         int label_width) {
  const auto& s = named_seconds();
  const auto x = s.find(base), y = s.find(other);
  if (x == s.end() || y == s.end() || x->second <= 0) return;
  state.counters[label] = y->second / x->second;
  std::printf("%-*s %8.2fx\n", label_width, label, y->second / x->second);
}

}  // namespace zeq_bench
