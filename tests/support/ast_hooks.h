// Counting hooks for the query-tree allocator, for tests that check exact
// accounting or refuse one allocation after another. A CountingHooks object
// installs them for its lifetime and puts back the hooks that were there
// before; every ask and release is passed on to those hooks too (the memory
// budget's, usually), so a block allocated under one set and freed under the
// other stays accounted.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/ast_alloc.h"

namespace zeq::testing {

struct AstCounts {
  uint64_t reserved = 0;   // bytes the may-allocate hook allowed
  uint64_t released = 0;   // bytes the released hook was told
  uint64_t asks = 0;       // calls of the may-allocate hook
  uint64_t refuse_at = 0;  // refuse the ask with this number (1-based); 0 never
  bool refuse_all = false;
  AstMayAllocateHook next_may_allocate = nullptr;
  AstReleasedHook next_released = nullptr;
};

inline AstCounts& ast_counts() {
  static AstCounts counts;
  return counts;
}

inline bool counting_may_allocate(uint64_t bytes) {
  AstCounts& c = ast_counts();
  ++c.asks;
  if (c.refuse_all || c.asks == c.refuse_at) return false;
  if (c.next_may_allocate != nullptr && !c.next_may_allocate(bytes)) return false;
  c.reserved += bytes;
  return true;
}

inline void counting_released(uint64_t bytes) {
  AstCounts& c = ast_counts();
  c.released += bytes;
  if (c.next_released != nullptr) c.next_released(bytes);
}

class CountingHooks {
 public:
  CountingHooks() {
    ast_get_hooks(&saved_may_allocate_, &saved_released_);
    ast_counts() = AstCounts{};
    ast_counts().next_may_allocate = saved_may_allocate_;
    ast_counts().next_released = saved_released_;
    ast_set_hooks(counting_may_allocate, counting_released);
  }
  ~CountingHooks() { ast_set_hooks(saved_may_allocate_, saved_released_); }
  CountingHooks(const CountingHooks&) = delete;
  CountingHooks& operator=(const CountingHooks&) = delete;

  AstCounts& counts() { return ast_counts(); }
  uint64_t outstanding() const { return ast_counts().reserved - ast_counts().released; }
  // Refuses the ask-th call of the may-allocate hook from now on (1: the next); 0 none.
  void refuse_at(uint64_t ask) { ast_counts().refuse_at = ask == 0 ? 0 : ast_counts().asks + ask; }
  // Whether the ask that refuse_at chose has come.
  bool refusal_reached() const { return ast_counts().refuse_at != 0 && ast_counts().asks >= ast_counts().refuse_at; }
  void refuse_all(bool on) { ast_counts().refuse_all = on; }

 private:
  AstMayAllocateHook saved_may_allocate_ = nullptr;
  AstReleasedHook saved_released_ = nullptr;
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
