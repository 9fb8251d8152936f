/*
 * Reserves through the core budget, lending it a stack-held reclaimer that is needed only during
 * the call.
 */
#include "core/budget.h"

namespace fixture {
namespace {

uint64_t give_back(void*, uint64_t wanted) { return wanted; }

}  // namespace

bool cache_reserve(Budget& budget, uint64_t bytes) {
  const Reclaimer mine{&give_back, nullptr};
  return reserve(budget, bytes, mine);
}

}  // namespace fixture
