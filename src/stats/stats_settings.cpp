/*
 * Keeps the process-wide statistics settings in independent relaxed atomics and hands them out as
 * one struct, with the minimum budget added as a constant. Setters that have a range check it
 * before they store, so a refused value changes nothing. Some answer with the value they replaced,
 * others with a plain 0.
 */
#include "stats/stats_settings.h"

#include <atomic>

#include "core/error_code.h"

namespace zeq {
namespace {

std::atomic<uint8_t> g_enabled{1};
std::atomic<uint8_t> g_veil{1};
std::atomic<uint32_t> g_budget{kStatsBudgetDefaultTenths};
std::atomic<int32_t> g_threshold{kStatsDefaultDbThreshold};
std::atomic<uint8_t> g_profiles{1};
std::atomic<uint32_t> g_planner{static_cast<uint32_t>(MemoryMode::automatic)};
std::atomic<uint32_t> g_workload{static_cast<uint32_t>(MemoryMode::automatic)};

// Refusals are negative, so a caller can tell them from 0 and from an old value.
constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);

// The exchange reads the old value and writes the new one in a single step, so no other thread's
// change can slip in between.
int32_t swap_switch(std::atomic<uint8_t>& slot, int32_t on) {
  if (on != 0 && on != 1) return kInvalid;
  return slot.exchange(static_cast<uint8_t>(on), std::memory_order_relaxed);
}

int32_t store_mode(std::atomic<uint32_t>& slot, int32_t mode) {
  if (mode < 0 || mode > 2) return kInvalid;
  slot.store(static_cast<uint32_t>(mode), std::memory_order_relaxed);
  return 0;
}

}  // namespace

StatsSettings stats_settings() {
  constexpr auto r = std::memory_order_relaxed;
  // Each value is loaded on its own, so a setter running meanwhile can leave the copy with one
  // setting old and another new.
  return StatsSettings{g_enabled.load(r),
                       g_veil.load(r),
                       g_budget.load(r),
                       kStatsMinimumBudget,
                       g_threshold.load(r),
                       g_profiles.load(r),
                       static_cast<MemoryMode>(g_planner.load(r)),
                       static_cast<MemoryMode>(g_workload.load(r))};
}

int32_t set_stats_enabled(int32_t on) {
  if (on != 0 && on != 1) return kInvalid;
  g_enabled.store(static_cast<uint8_t>(on), std::memory_order_relaxed);
  return 0;
}

int32_t set_stats_veil(int32_t on) { return swap_switch(g_veil, on); }

int32_t set_stats_budget(int32_t tenths) {
  // Both ends are in range: 20 and 50 are stored, 19 and 51 refused.
  if (tenths < static_cast<int32_t>(kStatsBudgetLowTenths) || tenths > static_cast<int32_t>(kStatsBudgetHighTenths))
    return kInvalid;
  g_budget.store(static_cast<uint32_t>(tenths), std::memory_order_relaxed);
  return 0;
}

void set_stats_db_threshold(int32_t pages) { g_threshold.store(pages, std::memory_order_relaxed); }

int32_t set_stats_profiles(int32_t on) { return swap_switch(g_profiles, on); }

int32_t set_planner_memory(int32_t mode) { return store_mode(g_planner, mode); }

int32_t set_workload_memory(int32_t mode) {
  // One unsigned test covers both ends: -1 becomes 4294967295 and is refused just as 3 is.
  if (static_cast<uint32_t>(mode) > 2) return kInvalid;
  return static_cast<int32_t>(g_workload.exchange(static_cast<uint32_t>(mode), std::memory_order_relaxed));
}

bool stats_database_is_large(uint64_t page_count) {
  const uint32_t threshold = static_cast<uint32_t>(g_threshold.load(std::memory_order_relaxed));
  // Strictly greater: at the default of 16384, a database of 16384 pages is not large and one of
  // 16385 is.
  return page_count > threshold;
}

void reset_stats_settings() {
  constexpr auto r = std::memory_order_relaxed;
  g_enabled.store(1, r);
  g_veil.store(1, r);
  g_budget.store(kStatsBudgetDefaultTenths, r);
  g_threshold.store(kStatsDefaultDbThreshold, r);
  g_profiles.store(1, r);
  g_planner.store(static_cast<uint32_t>(MemoryMode::automatic), r);
  g_workload.store(static_cast<uint32_t>(MemoryMode::automatic), r);
}

}  // namespace zeq
