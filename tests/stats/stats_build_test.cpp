// Builds of a table's statistics: what a build keeps and renews, what the
// pay rule prunes, the planner memory's advice, and builds and queries with
// every allocation refused in turn, which may cost pruning or fail the
// query with 40002 but never change its rows nor leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "stats/data_profile.h"
#include "stats/pruning_hooks.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"
#include "storage/shared_page_cache.h"
#include "support/memory_limit.h"
#include "support/python.h"
#include "support/stats_check.h"
#include "zeq.h"

namespace zeq {
namespace {

DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text << ": " << zeq_last_error_message(db);
}

// Bytes charged beyond the idle scratch buffers, which the process keeps
// once made and gives back under pressure.
uint64_t held() {
  uint64_t scratch = 0;
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) {
    if (scratch_slots()[i].buffer.load() != nullptr) scratch += kScratchBufferBytes;
  }
  return memory_budget().in_use.load() - scratch;
}

class StatsBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    // Buffers the process keeps once made are made before the count starts.
    {
      const std::string warm = testing::temp_path("zeq_stats_warm");
      std::remove(warm.c_str());
      ZeqDb* db = zeq_create(warm.c_str());
      ASSERT_NE(db, nullptr);
      exec(db, "table/create w [id: number n: number]");
      exec(db, "insert w [[id: 1 n: 2]]");
      (void)testing::query_rows(db, "from w where [n = 2] show [id]");
      zeq_close(db);
      std::remove(warm.c_str());
    }
    set_memory_limit(0);
    base_ = held();
    path_ = testing::temp_path("zeq_stats_build");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    exec(db_, "table/create t [id: number n: number s: text g: geo-point flag: bool pad: text]");
    // Ten pages or so: n climbs with the id, so each page holds one run of it.
    for (int batch = 0; batch < 15; ++batch) {
      std::string values;
      for (int i = 0; i < 200; ++i) {
        const int id = batch * 200 + i + 1;
        values += "[id: " + std::to_string(id) + " n: " + std::to_string(id) + " s: \"w" + std::to_string(id % 97) +
                  "\" g: [" + std::to_string(id % 80) + ", " + std::to_string(id % 170) + "] flag: true pad: \"" +
                  std::string(1000, 'p') + "\"] ";
      }
      exec(db_, "insert t [" + values + "]");
    }
    table_ = 0;
    for (uint16_t i = 0; i < handle_of(db_).database.schema.table_count; ++i) {
      if (std::string(handle_of(db_).database.schema.tables[i].name) == "t") {
        table_ = handle_of(db_).database.schema.tables[i].id;
      }
    }
    ASSERT_NE(table_, 0);
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    set_memory_limit(0);
    EXPECT_EQ(held(), base_) << "bytes left charged";
    reset_stats_settings();
  }
  StatsManager* manager() { return handle_stats(handle_of(db_)); }

  std::string path_;
  ZeqDb* db_ = nullptr;
  uint16_t table_ = 0;
  uint64_t base_ = 0;
};

TEST_F(StatsBuild, EligibleColumnsOnlyAndRewrittenPagesRenewed) {
  StatsManager* m = manager();
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(stats_build_table(m, table_));
  // id is served by the catalog; bool has no form.
  EXPECT_EQ(find_entry(m, table_, 0), nullptr);
  EXPECT_EQ(find_entry(m, table_, 4), nullptr);
  ColumnStats* n = find_entry(m, table_, 1);
  ASSERT_NE(n, nullptr);
  ASSERT_GE(n->pages, 8u);
  const uint32_t pages = n->pages;
  uint32_t total = 0, stale = 0;
  count_stale_pages(m, *n, &total, &stale);
  EXPECT_EQ(stale, 0u);
  const std::vector<KeySummary> before(n->keys, n->keys + pages);
  exec(db_, "change t [n: -7] where [id = 2999]");
  count_stale_pages(m, *find_entry(m, table_, 1), &total, &stale);
  EXPECT_EQ(stale, 1u) << "one page was written";
  n = column_stats_get(m, table_, 1);
  ASSERT_NE(n, nullptr);
  count_stale_pages(m, *n, &total, &stale);
  EXPECT_EQ(stale, 0u);
  // The written page moved to a new page number (which may be a reused,
  // lower one): its summary is the one key whose page is new.
  auto holds = [](const KeySummary* keys, uint32_t count, uint32_t page) {
    return std::any_of(keys, keys + count, [&](const KeySummary& k) { return k.page == page; });
  };
  const KeySummary* renewed = nullptr;
  const KeySummary* gone = nullptr;
  for (uint32_t i = 0; i < n->pages; ++i) {
    if (!holds(before.data(), pages, n->keys[i].page)) {
      EXPECT_EQ(renewed, nullptr) << "a second new page " << n->keys[i].page;
      renewed = &n->keys[i];
    }
  }
  for (const KeySummary& k : before) {
    if (!holds(n->keys, n->pages, k.page)) gone = &k;
  }
  ASSERT_NE(renewed, nullptr);
  ASSERT_NE(gone, nullptr);
  EXPECT_NE(renewed->stamp, gone->stamp);
  EXPECT_LT(renewed->least, gone->least) << "the renewed page holds -7 now";
  EXPECT_EQ(testing::query_rows(db_, "from t where [n = -7] show [id]"), "\"rows\":[[2999]]");
}

std::string dump_of(ZeqDb* db, const char* table) {
  std::vector<char> text(1 << 21);
  const int32_t n = zeq_stats_dump_json(db, table, 0, text.data(), static_cast<int32_t>(text.size()));
  if (n < 0) return "failed " + std::to_string(n);
  std::string json(text.data(), static_cast<size_t>(n));
  // A build's duration is the one thing two builds of the same rows differ in.
  for (size_t at = json.find("\"build_ms\":"); at != std::string::npos; at = json.find("\"build_ms\":", at + 1)) {
    json.erase(at, json.find_first_of(",}", at) - at);
  }
  return json;
}

// A query's first build makes the page summaries it plans on and leaves the
// data profiles to their first reader, who gets what a build with profiles
// gives; queries in between, and the rewrites they see, keep them owed.
TEST_F(StatsBuild, AQueryLeavesProfilesToTheirFirstReader) {
  StatsManager* m = manager();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(testing::query_rows(db_, "from t where [n = 5] show [id]"), "\"rows\":[[5]]");
  const uint16_t columns[] = {1, 2, 3, 5};  // n s g pad
  for (uint16_t c : columns) {
    const ColumnStats* e = find_entry(m, table_, c);
    ASSERT_NE(e, nullptr) << c;
    EXPECT_GE(e->pages, 8u) << c;
    EXPECT_EQ(e->profile, nullptr) << c;
    EXPECT_EQ(e->profile_owed, 1) << c;
  }
  exec(db_, "change t [n: -7] where [id = 2999]");
  EXPECT_EQ(testing::query_rows(db_, "from t where [n = -7] show [id]"), "\"rows\":[[2999]]");
  EXPECT_EQ(find_entry(m, table_, 1)->profile, nullptr);
  // The row estimate's reader settles them.
  const DataProfile* p = column_profile(m, table_, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->rows, 3000u);
  for (uint16_t c : columns) {
    EXPECT_NE(find_entry(m, table_, c)->profile, nullptr) << c;
    EXPECT_EQ(find_entry(m, table_, c)->profile_owed, 0) << c;
  }
  const std::string settled = dump_of(db_, "t");
  EXPECT_NE(settled.find("\"distinct\""), std::string::npos) << settled;
  std::vector<DataProfile> owed;
  for (uint16_t c : columns) owed.push_back(*find_entry(m, table_, c)->profile);
  // The same rows built with profiles from the start.
  for (uint32_t i = 0; i < m->count; ++i) {
    if (m->entries[i].table == table_) clear_entry(m->entries[i]);
  }
  ASSERT_TRUE(stats_build_table(m, table_));
  for (size_t k = 0; k < owed.size(); ++k) {
    const DataProfile* built = find_entry(m, table_, columns[k])->profile;
    ASSERT_NE(built, nullptr) << columns[k];
    EXPECT_EQ(std::memcmp(built, &owed[k], sizeof(DataProfile)), 0) << columns[k];
    EXPECT_EQ(built->rows, 3000u) << columns[k];
  }
}

// In a database whose statistics are never saved, the first query of a
// large table scans without building (a one-query process would pay for a
// second pass), and the next query builds; both answer the same rows.
TEST_F(StatsBuild, ALargeTablesFirstQueryScansAndTheNextBuilds) {
  StatsManager* m = manager();
  ASSERT_NE(m, nullptr);
  exec(db_, "table/create big [id: number n: number a: text b: text c: text]");
  uint16_t big = 0;
  for (uint16_t i = 0; i < handle_of(db_).database.schema.table_count; ++i) {
    if (std::string(handle_of(db_).database.schema.tables[i].name) == "big") {
      big = handle_of(db_).database.schema.tables[i].id;
    }
  }
  ASSERT_NE(big, 0);
  int next = 1;
  while (!table_has_min_pages(m, big, 64)) {
    std::string values;
    for (int i = 0; i < 500; ++i, ++next) {
      const std::string pad = "\"" + std::string(1000, 'q') + "\"";
      values += "[id: " + std::to_string(next) + " n: " + std::to_string(next) + " a: " + pad + " b: " + pad +
                " c: " + pad + "] ";
    }
    exec(db_, "insert big [" + values + "]");
    ASSERT_LT(next, 200000) << "the table never reached 64 pages";
  }
  const std::string wanted = "\"rows\":[[" + std::to_string(next / 2) + "]]";
  const std::string query = "from big where [n = " + std::to_string(next / 2) + "] show [id]";
  EXPECT_EQ(testing::query_rows(db_, query), wanted);
  EXPECT_EQ(find_entry(m, big, 1), nullptr);
  EXPECT_EQ(testing::query_rows(db_, query), wanted);
  const ColumnStats* e = find_entry(m, big, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->pages, 64u);
  EXPECT_EQ(testing::query_rows(db_, query), wanted);
  // The small table of the fixture is built at its first query.
  EXPECT_EQ(testing::query_rows(db_, "from t where [n = 5] show [id]"), "\"rows\":[[5]]");
  EXPECT_NE(find_entry(m, table_, 1), nullptr);
}

TEST_F(StatsBuild, PayRuleAndEqualityCandidates) {
  EXPECT_FALSE(prune_pays(90, 100));
  EXPECT_TRUE(prune_pays(89, 100));
  EXPECT_TRUE(prune_pays(0, 0));
  EXPECT_TRUE(prune_pays(0, 1));
  StatsManager* m = manager();
  Value v;
  v.kind = ValueKind::number;
  v.payload = decimal64_from_parts(0, 1500, 0);
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(equal_candidates(m, table_, 1, v, &pages, &count));
  EXPECT_EQ(count, 1u) << "n = 1500 lies on one page";
  mem_free(pages);
  v.payload = decimal64_from_parts(0, 99999, 0);
  ASSERT_TRUE(equal_candidates(m, table_, 1, v, &pages, &count));
  EXPECT_EQ(count, 0u);
  mem_free(pages);
  // Switched off: no statistics at all.
  zeq_set_stats(0);
  EXPECT_FALSE(equal_candidates(m, table_, 1, v, &pages, &count));
  EXPECT_EQ(column_stats_get(m, table_, 1), nullptr);
  zeq_set_stats(1);
  // A column marked no-stats is never pruned.
  ASSERT_EQ(zeq_set_column_stats(db_, "t", "n", 0), 0);
  EXPECT_FALSE(equal_candidates(m, table_, 1, v, &pages, &count));
}

TEST_F(StatsBuild, PlannerMemoryAdvice) {
  StatsManager* m = manager();
  ASSERT_EQ(zeq_set_planner_memory(2), 0);
  for (int i = 0; i < 3; ++i) planner_memory_note(m, table_, 3, 1, 90, 100);
  EXPECT_EQ(planner_memory_advice(m, table_, 3, 1), 0) << "three observations give no advice";
  planner_memory_note(m, table_, 3, 1, 90, 100);
  EXPECT_EQ(planner_memory_advice(m, table_, 3, 1), 2);
  for (int i = 0; i < 4; ++i) planner_memory_note(m, table_, 2, 0, 349, 1000);
  EXPECT_EQ(planner_memory_advice(m, table_, 2, 1), 0) << "another class";
  for (int i = 0; i < 4; ++i) planner_memory_note(m, table_, 2, 1, 349, 1000);
  EXPECT_EQ(planner_memory_advice(m, table_, 2, 1), 1);
  // Two tables, one column and class: two slots of one window.
  planner_memory_note(m, table_ + 1, 3, 1, 1, 100);
  EXPECT_EQ(planner_memory_find(m, table_ + 1, 3, 1)->observations, 1u);
  EXPECT_EQ(planner_memory_find(m, table_, 3, 1)->observations, 4u);
  stats_forget_table(m, table_ + 1);
  EXPECT_EQ(planner_memory_find(m, table_ + 1, 3, 1), nullptr);
  EXPECT_EQ(planner_memory_find(m, table_, 3, 1)->observations, 4u) << "a forget keeps the other tables";
  ASSERT_EQ(zeq_set_planner_memory(1), 0);
}

TEST_F(StatsBuild, EveryRefusedAllocationOfABuildLeavesAnswersAlone) {
  StatsManager* m = manager();
  const std::vector<std::string> queries = {"from t where [n = 1500] show [id]", "from t where [n >= 2990] show [id]",
                                            "from t where [s = \"w5\"] show [id]",
                                            "from t where [contains(s, \"w9\")] show [id]",
                                            "from t where [g within [lat: [1, 2] lon: [1, 2]]] show [id]"};
  zeq_set_stats(0);
  std::vector<std::string> truth;
  for (const auto& q : queries) truth.push_back(testing::query_rows(db_, q));
  zeq_set_stats(1);
  // The page cache would give its memory back to every refused reservation.
  set_shared_page_cache_reclaim(false);
  uint32_t refused_builds = 0;
  for (uint64_t headroom = 0; headroom < 400000; headroom += headroom < 4096 ? 64 : 2048) {
    for (uint16_t c = 0; c < 6; ++c) column_stats_forget(m, table_, c);
    bool built = false;
    {
      testing::ScopedMemoryLimit limit(headroom);
      built = stats_build_table(m, table_);
    }
    refused_builds += built ? 0 : 1;
    for (size_t i = 0; i < queries.size(); ++i) ASSERT_EQ(testing::query_rows(db_, queries[i]), truth[i]) << headroom;
  }
  EXPECT_GT(refused_builds, 10u);
  // The queries themselves under the same caps: their answer or 40002.
  for (uint64_t headroom = 0; headroom < 1200000; headroom += 8192) {
    for (uint16_t c = 0; c < 6; ++c) column_stats_forget(m, table_, c);
    for (size_t i = 0; i < queries.size(); ++i) {
      std::string got;
      {
        testing::ScopedMemoryLimit limit(headroom);
        got = testing::query_rows(db_, queries[i]);
      }
      if (got != "error 40002") {
        ASSERT_EQ(got, truth[i]) << headroom;
      }
    }
  }
  set_shared_page_cache_reclaim(true);
}

}  // namespace
}  // namespace zeq
