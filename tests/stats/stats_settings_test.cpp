// The statistics settings: their defaults, the ranges of the setters and
// what each setter answers; the large-database test against the threshold.
#include <gtest/gtest.h>

#include "stats/stats_settings.h"
#include "zeq.h"

namespace zeq {
namespace {

struct Reset {
  Reset() { reset_stats_settings(); }
  ~Reset() { reset_stats_settings(); }
};

TEST(StatsSettings, Defaults) {
  Reset reset;
  const StatsSettings s = stats_settings();
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.veil, 1);
  EXPECT_EQ(s.budget_tenths, 25u);
  EXPECT_EQ(s.minimum_budget, 16777216u);
  EXPECT_EQ(s.db_threshold, 16384);
  EXPECT_EQ(s.profiles, 1);
  EXPECT_EQ(s.planner_memory, MemoryMode::automatic);
  EXPECT_EQ(s.workload_memory, MemoryMode::automatic);
}

TEST(StatsSettings, SettersAnswerAndRefuseAsDocumented) {
  Reset reset;
  EXPECT_EQ(zeq_set_stats(0), 0);
  EXPECT_EQ(zeq_set_stats(2), -10001);
  EXPECT_EQ(stats_settings().enabled, 0);
  EXPECT_EQ(zeq_set_stats_veil(0), 1);
  EXPECT_EQ(zeq_set_stats_veil(0), 0);
  EXPECT_EQ(zeq_set_stats_veil(-1), -10001);
  EXPECT_EQ(zeq_set_stats_profiles(0), 1);
  EXPECT_EQ(zeq_set_stats_profiles(3), -10001);
  EXPECT_EQ(stats_settings().profiles, 0);
  EXPECT_EQ(zeq_set_planner_memory(2), 0);
  EXPECT_EQ(zeq_set_planner_memory(3), -10001);
  EXPECT_EQ(stats_settings().planner_memory, MemoryMode::on);
  EXPECT_EQ(zeq_set_workload_memory(0), 1);
  EXPECT_EQ(zeq_set_workload_memory(2), 0);
  EXPECT_EQ(zeq_set_workload_memory(-1), -10001);
  EXPECT_EQ(stats_settings().workload_memory, MemoryMode::on);
  // The two memories are apart: the planner's mode is not the workload's.
  EXPECT_EQ(stats_settings().planner_memory, MemoryMode::on);
}

TEST(StatsSettings, TheBudgetRange) {
  Reset reset;
  const struct {
    int32_t tenths;
    int32_t answer;
    uint32_t kept;
  } cases[] = {{19, -10001, 25}, {20, 0, 20}, {51, -10001, 20}, {50, 0, 50}, {-30, -10001, 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(zeq_set_stats_budget(c.tenths), c.answer) << c.tenths;
    EXPECT_EQ(stats_settings().budget_tenths, c.kept) << c.tenths;
  }
}

TEST(StatsSettings, TheThresholdIsComparedAsUnsigned) {
  Reset reset;
  EXPECT_FALSE(stats_database_is_large(16384));
  EXPECT_TRUE(stats_database_is_large(16385));
  zeq_set_stats_db_threshold(-1);
  EXPECT_EQ(stats_settings().db_threshold, -1);
  EXPECT_FALSE(stats_database_is_large(1u << 31));
  zeq_set_stats_db_threshold(0);
  EXPECT_TRUE(stats_database_is_large(1));
  EXPECT_FALSE(stats_database_is_large(0));
}

}  // namespace
}  // namespace zeq
