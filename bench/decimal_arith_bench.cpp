// Decimal64 sum, product, quotient and text reading beside the compiler's
// decimal64 (libgcc's BID arithmetic) on the same values in the same run;
// one operation per iteration over a fixed pool of pairs. libgcc has no
// runtime text reader, so reading text is shown beside strtod. A compiler
// without decimal floating point (clang) runs zeq's side alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/decimal_arith.h"

// libstdc++ ships the header to every compiler, but only one that predefines
// the decimal types' limits can compile it.
#if defined(__DEC64_MANT_DIG__) && __has_include(<decimal/decimal>)
#define ZEQ_BENCH_BID 1
#include <decimal/decimal>
#else
#define ZEQ_BENCH_BID 0
#endif

namespace {

using zeq::Decimal64;
#if ZEQ_BENCH_BID
namespace dec = std::decimal;
#endif

constexpr size_t kPool = 4096;

struct Pair {
  Decimal64 a, b;
#if ZEQ_BENCH_BID
  dec::decimal64 x, y;
#endif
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
#if ZEQ_BENCH_BID
    p.x = dec::make_decimal64(static_cast<long long>(m[0]) * (s[0] ? -1 : 1), e[0]);
    p.y = dec::make_decimal64(static_cast<long long>(m[1]) * (s[1] ? -1 : 1), e[1]);
#endif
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

#if ZEQ_BENCH_BID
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

void BM_BidAdd(benchmark::State& s) {
  run_bid(s, [](dec::decimal64 a, dec::decimal64 b) { return a + b; });
}
void BM_BidMul(benchmark::State& s) {
  run_bid(s, [](dec::decimal64 a, dec::decimal64 b) { return a * b; });
}
void BM_BidDiv(benchmark::State& s) {
  run_bid(s, [](dec::decimal64 a, dec::decimal64 b) { return a / b; });
}
#endif

void BM_ZeqAdd(benchmark::State& s) { run_zeq(s, zeq::decimal_add); }
void BM_ZeqMul(benchmark::State& s) { run_zeq(s, zeq::decimal_mul); }
void BM_ZeqDiv(benchmark::State& s) { run_zeq(s, zeq::decimal_div); }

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

// Each of zeq's operations beside the compiler's, where it has them.
#if ZEQ_BENCH_BID
#define ZEQ_BENCH_BESIDE(bid) BENCHMARK(bid)
#else
#define ZEQ_BENCH_BESIDE(bid)
#endif
BENCHMARK(BM_ZeqAdd);
ZEQ_BENCH_BESIDE(BM_BidAdd);
BENCHMARK(BM_ZeqMul);
ZEQ_BENCH_BESIDE(BM_BidMul);
BENCHMARK(BM_ZeqDiv);
ZEQ_BENCH_BESIDE(BM_BidDiv);
BENCHMARK(BM_ZeqParse);
BENCHMARK(BM_StrtodParse);

}  // namespace
