// Fault injection for the row-layer tests: runs an operation once for every
// allocation it makes, each time with the memory limit set so that exactly
// that allocation (the first one not yet let through) is refused, until a run
// meets no refusal. The refused size comes from the budget's over-budget
// hook; the limit is set from the bytes in use when the run starts, so a run
// that leaked would shift every later one (and the check sees it).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "core/memory.h"
#include "storage/shared_page_cache.h"

namespace zeq::refusal {

struct Seen {
  bool refused = false;
  uint64_t size = 0;
  uint64_t used = 0;
};
inline Seen g_seen;

inline void record(uint64_t n) {
  if (g_seen.refused) return;
  g_seen = Seen{true, n, memory_budget().in_use.load()};
}

// The shared page cache is met cold by every run and keeps what it takes in
// during one: a refusal met from cached pages would end a sweep before the
// operation's later allocations were refused. Its bytes are not the
// operation's and are left out of every comparison.
struct ColdPageCache {
  ColdPageCache() {
    set_shared_page_cache_reclaim(false);
    (void)shared_page_cache_drop_unleased();
  }
  ~ColdPageCache() { set_shared_page_cache_reclaim(true); }
  ColdPageCache(const ColdPageCache&) = delete;
  ColdPageCache& operator=(const ColdPageCache&) = delete;
};

// How a sweep counts and steps. held() gives the bytes compared from before
// setup to after teardown (null: the bytes in use). A step above 0 sets each
// run's limit at least that many bytes above the last one until it nears the
// peak of the unlimited run (four steps short of it), then goes allocation
// by allocation again: for operations of thousands of allocations whose
// last ones matter most.
struct Sweep {
  uint64_t (*held)() = nullptr;
  uint64_t step = 0;
  uint32_t max_runs = 4000;
};

// op() answers the operation's code; check(code, run) is called after each
// refused run, with the bytes in use already back to where they were when
// the run started. Answers the number of refused runs.
// setup() runs before the limit is set and teardown() after it is lifted
// (a transaction begun and rolled back around the operation); the bytes in
// use are compared from before setup to after teardown.
template <class Setup, class Op, class Teardown, class Check>
uint32_t each_refusal_swept(Setup&& setup, Op&& op, Teardown&& teardown, Check&& check, const Sweep& how) {
  MemoryBudget& budget = memory_budget();
  ColdPageCache cold;
  auto held = [&] {
    (void)shared_page_cache_drop_unleased();
    return (how.held != nullptr ? how.held() : budget.in_use.load()) - shared_page_cache_bytes();
  };
  const uint64_t saved_limit = budget.limit.load();
  OverBudgetHook saved_hook = budget.over_budget_hook.exchange(&record);
  // One run without a limit first: structures that grow once and are kept
  // (bitmaps, caches) are then in place and not taken for leaks.
  setup();
  (void)shared_page_cache_drop_unleased();
  const uint64_t first_base = budget.in_use.load();
  if (how.step != 0) (void)memory_peak_reset();
  (void)op();
  const uint64_t peak = budget.peak.load();
  teardown();
  const uint64_t band = 4 * how.step;
  const uint64_t stepped_until = how.step != 0 && peak > first_base + band ? peak - first_base - band : 0;
  uint64_t extra = 0;
  uint32_t runs = 0;
  for (; runs < how.max_runs; ++runs) {
    const uint64_t outer = held();
    setup();
    (void)shared_page_cache_drop_unleased();
    const uint64_t base = budget.in_use.load();
    g_seen = Seen{};
    budget.notify_second.store(0);
    set_memory_limit(base + extra);
    const auto code = op();
    set_memory_limit(saved_limit);
    teardown();
    if (!g_seen.refused) break;
    EXPECT_EQ(held(), outer) << "run " << runs << ": bytes left behind";
    check(code, runs);
    const uint64_t next = g_seen.used + g_seen.size - base;
    extra = next < stepped_until ? std::max(next, extra + how.step) : next;
  }
  budget.over_budget_hook.store(saved_hook);
  budget.notify_second.store(0);
  return runs;
}

template <class Setup, class Op, class Teardown, class Check>
uint32_t each_refusal_around(Setup&& setup, Op&& op, Teardown&& teardown, Check&& check, uint32_t max_runs = 4000) {
  Sweep how;
  how.max_runs = max_runs;
  return each_refusal_swept(setup, op, teardown, check, how);
}

template <class Op, class Check>
uint32_t each_refusal(Op&& op, Check&& check, uint32_t max_runs = 4000) {
  return each_refusal_around([] {}, op, [] {}, check, max_runs);
}

}  // namespace zeq::refusal
