/*
 * Keeps a process-wide test switch that makes thread_scratch return null to threads without a
 * block; existing blocks stay reachable.
 */
#include "core/thread_scratch.h"

#include <atomic>

namespace zeq {
namespace {

std::atomic<bool> g_refuse{false};

}  // namespace

void thread_scratch_refuse_for_test(bool refuse) { g_refuse.store(refuse, std::memory_order_relaxed); }

bool thread_scratch_refused() { return g_refuse.load(std::memory_order_relaxed); }

}  // namespace zeq
