// CRC-32 and CRC-64 over one 256 KiB page: the engine's dispatching update,
// its slice-by-8 tables alone, and zlib's crc32 and liblzma's lzma_crc64.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/checksum.h"

#if ZEQ_HAVE_ZLIB
#include <zlib.h>
#endif
#if ZEQ_HAVE_LZMA
#include <lzma.h>
#endif

namespace {

constexpr size_t kPageBytes = 256 * 1024;

const std::vector<unsigned char>& page() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> v(kPageBytes);
    std::mt19937 rng(42);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
  }();
  return bytes;
}

template <typename F>
void run(benchmark::State& state, F checksum) {
  const auto& p = page();
  for (auto _ : state) benchmark::DoNotOptimize(checksum(p.data(), p.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.size()));
}

void BM_Crc32_Zeq(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return zeq::crc32(p, n); });
}
BENCHMARK(BM_Crc32_Zeq);

void BM_Crc32_ZeqTables(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return ~zeq::crc32_update_tables(0xFFFFFFFFu, n, p); });
}
BENCHMARK(BM_Crc32_ZeqTables);

#if ZEQ_HAVE_ZLIB
void BM_Crc32_Zlib(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return ::crc32_z(0, p, n); });
}
BENCHMARK(BM_Crc32_Zlib);
#endif

void BM_Crc64_Zeq(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return zeq::crc64(p, n); });
}
BENCHMARK(BM_Crc64_Zeq);

void BM_Crc64_ZeqTables(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return ~zeq::crc64_update_tables(~uint64_t{0}, n, p); });
}
BENCHMARK(BM_Crc64_ZeqTables);

#if ZEQ_HAVE_LZMA
void BM_Crc64_Lzma(benchmark::State& state) {
  run(state, [](const unsigned char* p, size_t n) { return lzma_crc64(p, n, 0); });
}
BENCHMARK(BM_Crc64_Lzma);
#endif

// The ceiling: one copy of the page within the cache.
void BM_Memcpy(benchmark::State& state) {
  static std::vector<unsigned char> out(kPageBytes);
  run(state, [](const unsigned char* p, size_t n) {
    std::memcpy(out.data(), p, n);
    benchmark::ClobberMemory();
    return out[0];
  });
}
BENCHMARK(BM_Memcpy);

}  // namespace
