#include "stats/equal_pages.h"

#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "stats/stats_keys.h"

namespace zeq {
namespace {

struct KeyArrays {
  uint64_t* lows = nullptr;
  uint64_t* highs = nullptr;
  ~KeyArrays() {
    mem_free(lows);
    mem_free(highs);
  }
  bool reserve(uint32_t n) {
    lows = static_cast<uint64_t*>(mem_alloc(sizeof(uint64_t) * n));
    highs = static_cast<uint64_t*>(mem_alloc(sizeof(uint64_t) * n));
    return lows != nullptr && highs != nullptr;
  }
};

}  // namespace

ValueSummary column_value_summary(const ColumnStats& e) {
  if (e.pages == 0 || e.form == kFormGeo) return {};
  KeyArrays pairs;
  if (!pairs.reserve(e.pages)) return {};
  uint32_t n = 0;
  for (uint32_t i = 0; i < e.pages; ++i) {
    if (e.form == kFormKey && e.keys != nullptr && e.keys[i].greatest >= e.keys[i].least) {
      pairs.lows[n] = e.keys[i].least;
      pairs.highs[n++] = e.keys[i].greatest;
    } else if (e.form == kFormText && e.texts != nullptr && e.texts[i].longest >= e.texts[i].shortest) {
      pairs.lows[n] = e.texts[i].low_prefix[0];
      pairs.highs[n++] = e.texts[i].high_prefix[0];
    }
  }
  return eq_pages_fraction(pairs.lows, pairs.highs, n);
}

ValueSummary eq_pages_fraction(const uint64_t* lows, const uint64_t* highs, uint32_t n) {
  if (n == 0) return {};
  KeyArrays sorted;
  if (!sorted.reserve(n)) return {};
  std::memcpy(sorted.lows, lows, sizeof(uint64_t) * n);
  std::memcpy(sorted.highs, highs, sizeof(uint64_t) * n);
  std::sort(sorted.lows, sorted.lows + n);
  std::sort(sorted.highs, sorted.highs + n);
  const uint32_t samples = std::min<uint32_t>(n, 1024);
  double sum = 0.0;
  for (uint32_t i = 0; i < samples; ++i) {
    const uint32_t j = static_cast<uint32_t>(uint64_t{n} * i / samples);
    const uint64_t mid = lows[j] + (highs[j] - lows[j]) / 2;
    // Pages whose range holds mid: those starting at or below it, less those
    // that ended before it.
    const uint64_t a = static_cast<uint64_t>(std::upper_bound(sorted.lows, sorted.lows + n, mid) - sorted.lows);
    const uint64_t b = static_cast<uint64_t>(std::lower_bound(sorted.highs, sorted.highs + n, mid) - sorted.highs);
    sum += static_cast<double>(a) - static_cast<double>(b);
  }
  ValueSummary r;
  r.valid = 1;
  r.fraction = sum / samples / n;
  r.pages = n;
  return r;
}

}  // namespace zeq
