// Decimal64 sum, product, quotient and text reading beside the compiler's
// decimal64 (libgcc's BID arithmetic) on the same values in the same run;
// one operation per iteration over a fixed pool of pairs. libgcc has no
// runtime text reader, so reading text is shown beside strtod.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <decimal/decimal>
#include <random>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/decimal_arith.h"

namespace {

using zeq::Decimal64;
namespace dec = std::decimal;

constexpr size_t kPool = 4096;

struct Pair {
  Decimal64 a, b;
  dec::decimal64 x, y;
};

// Amounts with 0 to 4 decimals, 16-digit values and mixed magnitudes.
std::vector<Pair> pairs() {
  std::mt19937_64 rng(11);
  std::vector<Pair> out;
  for (size_t i = 0; i < kPool; ++i) {
    uint64_t m[2];
    int32_t e[2];
    uint32_t s[2];
    for (int k = 0; k < 2; ++k) {
      switch ((i + k) % 3) {
        case 0:
          m[k] = 1 + rng() % 10000000;
          e[k] = -static_cast<int32_t>(rng() % 5);
          break;
        case 1:
          m[k] = 1000000000000000ull + rng() % 9000000000000000ull;
          e[k] = -static_cast<int32_t>(rng() % 17);
          break;
        default:
          m[k] = 1 + rng() % 999999;
          e[k] = static_cast<int32_t>(rng() % 20) - 10;
          break;
      }
      s[k] = static_cast<uint32_t>(rng() & 1);
    }
    Pair p;
    p.a = zeq::decimal64_from_parts(s[0], m[0], e[0]);
    p.b = zeq::decimal64_from_parts(s[1], m[1], e[1]);
    p.x = dec::make_decimal64(static_cast<long long>(m[0]) * (s[0] ? -1 : 1), e[0]);
    p.y = dec::make_decimal64(static_cast<long long>(m[1]) * (s[1] ? -1 : 1), e[1]);
    out.push_back(p);
  }
  return out;
}

const std::vector<Pair>& pool() {
  static const std::vector<Pair> p = pairs();
  return p;
}

template <typename Op>
void run_zeq(benchmark::State& state, Op op) {
  const std::vector<Pair>& p = pool();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(op(p[i].a, p[i].b));
    i = (i + 1) % kPool;
  }
}

template <typename Op>
void run_bid(benchmark::State& state, Op op) {
  const std::vector<Pair>& p = pool();
  size_t i = 0;
  for (auto _ : state) {
    dec::decimal64 r = op(p[i].x, p[i].y);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kPool;
  }
}

void BM_ZeqAdd(benchmark::State& s) { run_zeq(s, zeq::decimal_add); }
void BM_BidAdd(benchmark::State& s) {
  run_bid(s, [](dec::decimal64 a, dec::decimal64 b) { return a + b; });
}
void BM_ZeqMul(benchmark::State& s) { run_zeq(s, zeq::decimal_mul); }
void BM_BidMul(benchmark::State& s) {
  run_bid(s, [](dec::decimal64 a, dec::decimal64 b) { return a * b; });
}
void BM_ZeqDiv(benchmark::State& s) { run_zeq(s, zeq::decimal_div); }
void BM_BidDiv(benchmark::State& s) {
  run_bid(s, [](dec::decimal64 a, dec::decimal64 b) { return a / b; });
}

std::vector<std::string> texts() {
  std::vector<std::string> out;
  char b[zeq::kDecimal64TextCapacity];
  for (const Pair& p : pool()) {
    const uint32_t n = zeq::decimal64_format(&p.a, b, sizeof(b));
    out.emplace_back(b, n);
  }
  return out;
}

void BM_ZeqParse(benchmark::State& state) {
  const std::vector<std::string> t = texts();
  size_t i = 0;
  Decimal64 d;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::parse_decimal_text(t[i].data(), t[i].size(), &d));
    benchmark::DoNotOptimize(d);
    i = (i + 1) % kPool;
  }
}

void BM_StrtodParse(benchmark::State& state) {
  const std::vector<std::string> t = texts();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::strtod(t[i].c_str(), nullptr));
    i = (i + 1) % kPool;
  }
}

BENCHMARK(BM_ZeqAdd);
BENCHMARK(BM_BidAdd);
BENCHMARK(BM_ZeqMul);
BENCHMARK(BM_BidMul);
BENCHMARK(BM_ZeqDiv);
BENCHMARK(BM_BidDiv);
BENCHMARK(BM_ZeqParse);
BENCHMARK(BM_StrtodParse);

}  // namespace
