// The query-tree allocator's watch for tests that check exact accounting or
// refuse one allocation after another: a CountingHooks object keeps it on for
// its lifetime. The budget is charged all the while, so a block allocated
// under the watch and freed after it stays accounted.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/ast_alloc.h"

namespace zeq::testing {

class CountingHooks {
 public:
  CountingHooks() { ast_watch_start(); }
  ~CountingHooks() { ast_watch_stop(); }
  CountingHooks(const CountingHooks&) = delete;
  CountingHooks& operator=(const CountingHooks&) = delete;

  AstAllocCounts counts() const { return ast_watch_counts(); }
  uint64_t outstanding() const { return counts().reserved - counts().released; }
  // Refuses the ask-th ask of the budget from now on (1: the next); 0 none.
  void refuse_at(uint64_t ask) {
    refuse_at_ = ask == 0 ? 0 : counts().asks + ask;
    ast_watch_refuse_at(refuse_at_);
  }
  // Whether the ask that refuse_at chose has come.
  bool refusal_reached() const { return refuse_at_ != 0 && counts().asks >= refuse_at_; }
  void refuse_all(bool on) { ast_watch_refuse_all(on); }

 private:
  uint64_t refuse_at_ = 0;
};

// Runs `attempt(n, hooks)` with the n-th ask of the query-tree allocator
// refused, for n = 1, 2, ..., until an attempt succeeds without meeting its
// refusal. Each attempt frees all it made (checked here) and checks its own
// failure; an attempt that succeeded past its refusal (a path around it) goes
// on to the next. Answers whether an attempt finished so within `most`
// refusals, none having failed its checks or left bytes behind, and the asks
// of that attempt.
struct RefusalRun {
  bool finished = false;
  uint64_t asks = 0;
};

template <typename Attempt>
RefusalRun refuse_each_ask(uint64_t most, const Attempt& attempt) {
  for (uint64_t n = 1; n < most; ++n) {
    CountingHooks hooks;
    hooks.refuse_at(n);
    const bool ok = attempt(n, hooks);
    EXPECT_EQ(hooks.outstanding(), 0u) << "refusal " << n;
    if (hooks.outstanding() != 0 || ::testing::Test::HasFailure()) return {};
    if (ok && !hooks.refusal_reached()) return {true, hooks.counts().asks};
  }
  return {};
}

}  // namespace zeq::testing
