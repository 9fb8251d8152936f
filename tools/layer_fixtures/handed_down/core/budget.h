// A budget that asks for memory back through the record its caller hands
// down with the call: what the layer check allows.
#pragma once

#include <cstdint>

namespace fixture {

using ReclaimFn = uint64_t (*)(void* context, uint64_t wanted);

struct Reclaimer {
  ReclaimFn reclaim = nullptr;
  void* context = nullptr;
};

struct Budget {
  uint64_t used = 0;
  uint64_t limit = 0;
  void (*on_refusal)(uint64_t bytes) = nullptr;  // a member: it travels with the budget
};

bool reserve(Budget& budget, uint64_t bytes, const Reclaimer& reclaimer);
// Sets the hook of one cache record: the record is where it lives.
void set_cache_hook(Budget& budget, void (*on_refusal)(uint64_t bytes));

}  // namespace fixture
