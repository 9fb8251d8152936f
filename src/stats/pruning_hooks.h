// The statistics' hook table (ZeqIndexManager of include/zeq.h): for a
// filter on one column it answers a narrowed table scan over the pages whose
// summaries (and value filters) admit a matching row, or no stream when it
// cannot help. A page is dropped only when its summary is current (its stamp
// is the catalog's CRC of the page now) and excludes every value the filter
// asks for; every other page stays a candidate, and the where above still
// tests every row the scan yields.
//
// A pruned scan pays for itself only when it skips enough: with K candidates
// of S summarised pages it is used when S is 0 or 100 K < 90 S.
//
// Threads: the query's thread; each hook takes the manager's lock for the
// time of the call, not of the scan.
#pragma once

#include <cstdint>

#include "stats/stats_manager.h"
#include "zeq.h"

namespace zeq {

// The engine's hook table over the manager (fuzzy slot null).
void stats_hook_table(StatsManager* manager, ZeqIndexManager* out);

// Whether a candidate list of `candidates` of `summaries` pages is worth a scan.
constexpr bool prune_pays(uint64_t candidates, uint64_t summaries) {
  return summaries == 0 || 100 * candidates < 90 * summaries;
}

// The candidate pages of an equality on the column, ascending, or false when
// the hook would not prune (for tests and tools; the list is accounted).
bool equal_candidates(StatsManager* manager, uint16_t table, uint16_t column, const Value& value, uint32_t** pages,
                      uint32_t* count);

// The candidate pages of the key range [low, high] over the entry's
// summaries as they stand (nothing is renewed), through the block index or,
// with `by_blocks` false, page by page (for tests and benchmarks; the list is
// accounted). False when memory is refused or the entry is not of key form.
bool key_range_pages(StatsManager* manager, ColumnStats& entry, uint64_t low, uint64_t high, bool by_blocks,
                     uint32_t** pages, uint32_t* count);

// The predicate hook of a query run (column uses for the workload counters).
PredicateHook stats_predicate_hook(StatsManager* manager);

}  // namespace zeq
