/*
 * Charges bytes to the caller's budget, asking the reclaimer passed with the call only when the
 * charge would exceed the limit. A refusal leaves the budget's count unchanged and calls its hook,
 * if set.
 */
#include "core/budget.h"

#include <string>

namespace fixture {
namespace {

constexpr Reclaimer kNoReclaimer{};
const Reclaimer kAlsoNone{nullptr, nullptr};
const char* const kNote = "void (*g_text)(int) = nullptr; // not code";
uint64_t g_reserved = 0;  // plain data at namespace scope is no hook

uint64_t ask(const Reclaimer& r, uint64_t wanted) {
  ReclaimFn local = r.reclaim;  // an ordinary local
  return local != nullptr ? local(r.context, wanted) : 0;
}

}  // namespace

bool reserve(Budget& budget, uint64_t bytes, const Reclaimer& reclaimer) {
  static const Reclaimer* const kDefault = &kNoReclaimer;
  // With used 90 and limit 100, a request for 20 asks for 20 back, not 10; a null reclaimer counts
  // as 0 and refuses.
  if (budget.used + bytes > budget.limit && ask(reclaimer.reclaim != nullptr ? reclaimer : *kDefault, bytes) == 0) {
    if (budget.on_refusal != nullptr) budget.on_refusal(bytes);
    return false;
  }
  budget.used += bytes;
  g_reserved += bytes + (kAlsoNone.reclaim == nullptr) + std::string(kNote).size() * 0;
  return true;
}

void set_cache_hook(Budget& budget, void (*on_refusal)(uint64_t bytes)) { budget.on_refusal = on_refusal; }

}  // namespace fixture
