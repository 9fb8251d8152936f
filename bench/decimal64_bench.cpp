// Decimal64 conversions and comparisons, one call per iteration over a fixed
// pool of varied inputs (time per iteration = time per call).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/decimal64.h"

namespace {

using zeq::Decimal64;

// Times Decimal64 formatting, conversion and comparison over pools of 4096 values. The pools are
// filled from fixed seeds before the timed loop, so runs see the same inputs and generation is not
// timed. Loops walk a pool by an index taken modulo its size, which as a power of two can be
// reduced with a mask. Varied neighbours keep one repeated value from setting the result.
constexpr size_t kPool = 4096;

// Short decimals, 16-digit decimals, integers and tiny or huge magnitudes.
std::vector<Decimal64> decimal_pool(bool large_form) {
  std::mt19937_64 rng(7);
  std::vector<Decimal64> out;
  for (size_t i = 0; i < kPool; ++i) {
    uint64_t m;
    int32_t e;
    if (large_form) {
      // Gives coefficients from 9007199254740992 (2^53) to 9999999999999998, all of 16 digits; the
      // exponent below runs from -30 to 9.
      m = (1ull << 53) + rng() % (9999999999999999ull - (1ull << 53));
      e = static_cast<int32_t>(rng() % 40) - 30;
    } else {
      switch (i % 4) {
        case 0:
          m = rng() % 100000;
          // The cast comes before the minus because rng() is unsigned and negating it would wrap.
          // The exponent is 0 to -3, so 12345 with -2 stands for 123.45.
          e = -static_cast<int32_t>(rng() % 4);
          break;  // prices, counts
        case 1:
          m = rng() % (1ull << 53);
          e = -static_cast<int32_t>(rng() % 17);
          break;
        case 2:
          m = rng() % 1000000000;
          e = 0;
          break;
        default:
          // Adding 1 keeps zero out, so the wide exponents, -30 to 29, always scale a real
          // magnitude.
          m = 1 + rng() % 999;
          e = static_cast<int32_t>(rng() % 60) - 30;
          break;
      }
    }
    out.push_back(zeq::decimal64_from_parts(static_cast<uint32_t>(rng() & 1), m, e));
  }
  return out;
}

// Kind 0 spans 0.00 to 999.99, and most of those values have no exact binary form. Any kind other
// than 0 or 1 gives integers.
std::vector<double> double_pool(int kind) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> out;
  for (size_t i = 0; i < kPool; ++i) {
    switch (kind) {
      case 0: out.push_back(static_cast<double>(rng() % 100000) / 100.0); break;  // two decimals
      case 1: out.push_back(unit(rng) * 1e6); break;                              // 16-17 digits
      default: out.push_back(static_cast<double>(rng() % 100000000)); break;      // integers
    }
  }
  return out;
}

void BM_Format(benchmark::State& state) {
  const auto pool = decimal_pool(state.range(0) != 0);
  char buf[zeq::kDecimal64TextCapacity];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::decimal64_format(&pool[i++ % kPool], buf, sizeof buf));
    // Makes the compiler treat the text in buf as read, so the writes to it cannot be removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Format)->Arg(0)->Arg(1)->ArgName("large_form");

void BM_FormatFixed2(benchmark::State& state) {
  const auto pool = decimal_pool(false);
  char buf[zeq::kDecimal64TextCapacity + 20];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::decimal64_format_fixed(&pool[i++ % kPool], 2, buf, sizeof buf));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatFixed2);

void BM_FromDouble(benchmark::State& state) {
  const auto pool = double_pool(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zeq::decimal64_from_double(pool[i++ % kPool]));
  state.SetItemsProcessed(state.iterations());
}
// 0: two-decimal values, 1: full-precision doubles, 2: integers.
BENCHMARK(BM_FromDouble)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind");

void BM_ToDouble(benchmark::State& state) {
  const auto pool = decimal_pool(state.range(0) != 0);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zeq::decimal64_to_double(&pool[i++ % kPool]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToDouble)->Arg(0)->Arg(1)->ArgName("large_form");

// A double to its canonical text and back: from_double, format, to_double.
void BM_TextRoundTrip(benchmark::State& state) {
  const auto pool = double_pool(static_cast<int>(state.range(0)));
  char buf[zeq::kDecimal64TextCapacity];
  size_t i = 0;
  for (auto _ : state) {
    const Decimal64 d = zeq::decimal64_from_double(pool[i++ % kPool]);
    benchmark::DoNotOptimize(zeq::decimal64_format(&d, buf, sizeof buf));
    // Reads d and not the text in buf, so the time covers three calls but no parsing of text.
    benchmark::DoNotOptimize(zeq::decimal64_to_double(&d));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextRoundTrip)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind");

void BM_Compare(benchmark::State& state) {
  const auto pool = decimal_pool(false);
  size_t i = 0;
  for (auto _ : state) {
    // The second index pairs 0 with 3, 1 with 10 and so on. The two differ by 6i + 3, which is
    // odd, so modulo 4096 an entry never meets itself.
    benchmark::DoNotOptimize(zeq::decimal64_compare(pool[i % kPool], pool[(i * 7 + 3) % kPool]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compare);

// Equal leading positions, so the exponents must be lined up.
void BM_CompareSameMagnitude(benchmark::State& state) {
  std::vector<Decimal64> a, b;
  std::mt19937_64 rng(3);
  for (size_t k = 0; k < kPool; ++k) {
    const uint64_t m = 1000 + rng() % 9000;
    a.push_back(zeq::decimal64_from_parts(0, m, -2));
    // For m = 1234, a is 12.34 and b is 12.34000, 12.34001 or 12.34002. The pairs are thus equal
    // or differ only in the last digit, which the leading digits cannot settle.
    b.push_back(zeq::decimal64_from_parts(0, m * 1000 + rng() % 3, -5));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::decimal64_compare(a[i % kPool], b[i % kPool]));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompareSameMagnitude);

void BM_FromInt128Wide(benchmark::State& state) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> words;
  for (size_t k = 0; k < 2 * kPool; ++k) words.push_back(rng());
  size_t i = 0;
  for (auto _ : state) {
    // Each pass takes two neighbouring words, so the 8192 words give 4096 inputs before they
    // repeat. The shift leaves 44 bits in the second word, 108 bits in all.
    uint64_t m[2] = {words[(2 * i) % (2 * kPool)], words[(2 * i + 1) % (2 * kPool)] >> 20};
    benchmark::DoNotOptimize(zeq::decimal64_from_int128(0, 380, m));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromInt128Wide);

}  // namespace
