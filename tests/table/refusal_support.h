// Fault injection for the row-layer tests: runs an operation once for every
// allocation it makes, each time with the memory limit set so that exactly
// that allocation (the first one not yet let through) is refused, until a run
// meets no refusal. The refused size comes from the budget's over-budget
// hook; the limit is set from the bytes in use when the run starts, so a run
// that leaked would shift every later one (and the check sees it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/memory.h"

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

// op() answers the operation's code; check(code, run) is called after each
// refused run, with the bytes in use already back to where they were when
// the run started. Answers the number of refused runs.
template <class Op, class Check>
uint32_t each_refusal(Op&& op, Check&& check, uint32_t max_runs = 4000) {
  MemoryBudget& budget = memory_budget();
  const uint64_t saved_limit = budget.limit.load();
  OverBudgetHook saved_hook = budget.over_budget_hook.exchange(&record);
  uint64_t extra = 0;
  uint32_t runs = 0;
  for (; runs < max_runs; ++runs) {
    const uint64_t base = budget.in_use.load();
    g_seen = Seen{};
    budget.notify_second.store(0);
    set_memory_limit(base + extra);
    const auto code = op();
    set_memory_limit(saved_limit);
    if (!g_seen.refused) break;
    EXPECT_EQ(budget.in_use.load(), base) << "run " << runs << ": bytes left behind";
    check(code, runs);
    extra = g_seen.used + g_seen.size - base;
  }
  budget.over_budget_hook.store(saved_hook);
  budget.notify_second.store(0);
  return runs;
}

}  // namespace zeq::refusal
