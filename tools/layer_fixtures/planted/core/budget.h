// A budget that asks a cache above it for memory back through a hook the
// cache plants at run time: the shape the layer check refuses.
#pragma once

#include <atomic>
#include <cstdint>

namespace fixture {

using ReclaimHook = uint64_t (*)(uint64_t wanted);
void set_reclaim_hook(ReclaimHook hook);

struct CacheHooks {
  void (*drop)(void* cache);
  void* context;
};

bool reserve(uint64_t bytes);

}  // namespace fixture
