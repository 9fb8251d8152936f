// The process-wide settings of the statistics: eight plain values with fixed
// defaults, read at each decision and written by the host's setters and the
// console tool's global options. A change counts from the next decision;
// nothing is recomputed when one changes.
//
// Threads: any, without a lock; each value is a relaxed atomic, so a decision
// uses the one value it read.
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr uint32_t kStatsBudgetLowTenths = 20;
inline constexpr uint32_t kStatsBudgetHighTenths = 50;
inline constexpr uint32_t kStatsBudgetDefaultTenths = 25;
inline constexpr uint64_t kStatsMinimumBudget = 16777216;
inline constexpr int32_t kStatsDefaultDbThreshold = 16384;

enum class MemoryMode : uint32_t { off = 0, automatic = 1, on = 2 };

struct StatsSettings {
  uint8_t enabled;
  uint8_t veil;
  uint32_t budget_tenths;
  uint64_t minimum_budget;
  int32_t db_threshold;
  uint8_t profiles;
  MemoryMode planner_memory;
  MemoryMode workload_memory;
};

// A copy of the eight values as they stand now.
StatsSettings stats_settings();

// The setters answer as the host's exports do: 0 (switch, budget, planner
// memory), the old value (veil, profiles, workload memory), or -10001 with
// nothing changed for a value outside the range.
int32_t set_stats_enabled(int32_t on);
int32_t set_stats_veil(int32_t on);
int32_t set_stats_budget(int32_t tenths);
void set_stats_db_threshold(int32_t pages);
int32_t set_stats_profiles(int32_t on);
int32_t set_planner_memory(int32_t mode);
int32_t set_workload_memory(int32_t mode);

// Whether a database of this many pages counts as large: the page count is
// compared with the threshold as an unsigned number, so a negative threshold
// makes no database large.
bool stats_database_is_large(uint64_t page_count);

// Puts every setting back to its default (for tests).
void reset_stats_settings();

}  // namespace zeq
