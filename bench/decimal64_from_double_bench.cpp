// decimal64_from_double beside the conversion it replaced, one call per
// iteration over a fixed pool of one kind of double.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../tests/core/decimal64_double_oracle.h"
#include "core/decimal64.h"

namespace {

constexpr size_t kPool = 4096;

enum Kind : int { kSevenths, kMeasures, kCents, kIntegers, kAnyBits };

std::vector<double> pool(int kind) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> out;
  while (out.size() < kPool) {
    double x = 0;
    switch (kind) {
      case kSevenths: x = static_cast<double>(rng() % 1000000) / 7.0; break;  // REAL columns of quotients
      case kMeasures: x = unit(rng) * 1e6; break;                             // 16 and 17 digits
      case kCents: x = static_cast<double>(rng() % 100000) / 100.0; break;    // the events amounts
      case kIntegers: x = static_cast<double>(rng() % 100000000); break;
      default: x = std::bit_cast<double>(rng()); break;
    }
    if (std::isfinite(x)) out.push_back(x);
  }
  return out;
}

template <zeq::Decimal64 (*Convert)(double)>
void run(benchmark::State& state) {
  const auto values = pool(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Convert(values[i++ % kPool]));
  state.SetItemsProcessed(state.iterations());
}

void BM_FromDouble(benchmark::State& state) { run<zeq::decimal64_from_double>(state); }
// Called, not inlined into the loop, as the engine's function is.
[[gnu::noinline]] zeq::Decimal64 before(double x) { return zeq::oracle::from_double(x); }
void BM_FromDoubleBefore(benchmark::State& state) { run<before>(state); }

// 0: k / 7, 1: uniform up to 1e6, 2: cents, 3: integers, 4: any finite bits.
BENCHMARK(BM_FromDouble)->DenseRange(0, 4)->ArgName("kind");
BENCHMARK(BM_FromDoubleBefore)->DenseRange(0, 4)->ArgName("kind");

}  // namespace
