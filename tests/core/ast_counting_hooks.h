// Counting hooks for the query-tree allocator, for tests that check exact
// accounting. A CountingHooks object installs them for its lifetime and puts
// back whatever hooks were there before (the memory budget may have its own).
#pragma once

#include <cstdint>

#include "core/ast_alloc.h"

namespace zeq::testing {

struct AstCounts {
  uint64_t reserved = 0;     // bytes the may-allocate hook allowed
  uint64_t released = 0;     // bytes the released hook was told
  uint64_t asks = 0;         // calls of the may-allocate hook
  uint64_t refuse_at = 0;    // refuse the ask with this number (1-based); 0 never
  bool refuse_all = false;
};

inline AstCounts& ast_counts() {
  static AstCounts counts;
  return counts;
}

inline bool counting_may_allocate(uint64_t bytes) {
  AstCounts& c = ast_counts();
  ++c.asks;
  if (c.refuse_all || c.asks == c.refuse_at) return false;
  c.reserved += bytes;
  return true;
}

inline void counting_released(uint64_t bytes) { ast_counts().released += bytes; }

class CountingHooks {
 public:
  CountingHooks() {
    ast_get_hooks(&saved_may_allocate_, &saved_released_);
    ast_counts() = AstCounts{};
    ast_set_hooks(counting_may_allocate, counting_released);
  }
  ~CountingHooks() { ast_set_hooks(saved_may_allocate_, saved_released_); }
  CountingHooks(const CountingHooks&) = delete;
  CountingHooks& operator=(const CountingHooks&) = delete;

  AstCounts& counts() { return ast_counts(); }
  uint64_t outstanding() const { return ast_counts().reserved - ast_counts().released; }
  // Refuses the ask-th call of the may-allocate hook from now on (1: the next); 0 none.
  void refuse_at(uint64_t ask) {
    ast_counts().refuse_at = ask == 0 ? 0 : ast_counts().asks + ask;
  }
  void refuse_all(bool on) { ast_counts().refuse_all = on; }

 private:
  AstMayAllocateHook saved_may_allocate_ = nullptr;
  AstReleasedHook saved_released_ = nullptr;
};

}  // namespace zeq::testing
