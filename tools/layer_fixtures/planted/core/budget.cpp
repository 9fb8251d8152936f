/*
 * Keeps one process-wide byte count and calls the planted hook when a reservation would take it
 * past 100.
 */
#include "core/budget.h"

namespace fixture {
namespace {

std::atomic<ReclaimHook> g_reclaim{nullptr};
const CacheHooks* g_cache_hooks = nullptr;
thread_local void (*t_on_refusal)(uint64_t) = nullptr;
uint64_t g_used = 0;

}  // namespace

void set_reclaim_hook(ReclaimHook hook) { g_reclaim.store(hook); }

bool reserve(uint64_t bytes) {
  static CacheHooks fallback;
  // Loaded once, so the null test and the call use the same pointer despite a concurrent store.
  ReclaimHook hook = g_reclaim.load();
  if (g_used + bytes > 100 && hook != nullptr) hook(bytes);
  if (t_on_refusal != nullptr && g_cache_hooks != nullptr) t_on_refusal(fallback.context != nullptr);
  g_used += bytes;
  return true;
}

}  // namespace fixture
