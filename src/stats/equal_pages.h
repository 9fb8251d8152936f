// How well a column's values cluster by page: the share of its pages that an
// equality lookup of one value can be expected to read, measured from the
// pages' key ranges at up to 1,024 sample points.
//
// Pure functions over the caller's records, any thread (the caller holds the
// manager's lock for an entry it owns).
#pragma once

#include <cstdint>

#include "stats/stats_manager.h"

namespace zeq {

struct ValueSummary {
  uint8_t valid = 0;
  double fraction = __builtin_nan("");
  uint32_t pages = 0;
};

// The entry must hold one summary per page (not grouped).
ValueSummary column_value_summary(const ColumnStats& entry);
ValueSummary eq_pages_fraction(const uint64_t* lows, const uint64_t* highs, uint32_t n);

}  // namespace zeq
