/*
 * Plants a callback in core, where later reservations past the threshold reach it.
 */
#include "core/budget.h"

namespace fixture {
namespace {

uint64_t give_back(uint64_t wanted) { return wanted; }

}  // namespace

void install_cache_hooks() { set_reclaim_hook(&give_back); }

}  // namespace fixture
