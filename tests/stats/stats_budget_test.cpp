// Grouping in the statistics budget: over budget, the entry long unused (or
// else the least recently used) keeps one summary per 16 pages; turned back
// into one summary per page it keeps every page's number and stamp and
// bounds that hold the page's own; once usage falls below half the budget
// the grouped entries are dropped; and a grouped table still answers every
// filter as a full scan does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/memory.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "stats/stats_build.h"
#include "stats/stats_keys.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

std::string rows_of(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 22);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n);
  const std::string json(buffer.data(), static_cast<size_t>(n));
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text.substr(0, 60) << ": " << zeq_last_error_message(db);
}

class StatsBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_stats_budget");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    exec(db_, "table/create t [id: number n: number s: text pad: text]");
    for (int batch = 0; batch < 40; ++batch) {
      std::string rows;
      for (int i = 0; i < 100; ++i) {
        const int id = batch * 100 + i + 1;
        rows += "[id: " + std::to_string(id) + " n: " + std::to_string(id) + " s: \"w" + std::to_string(id) +
                "\" pad: \"" + std::string(1000, 'p') + "\"] ";
      }
      exec(db_, "insert t [" + rows + "]");
    }
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    reset_stats_settings();
  }
  StatsManager* manager() { return handle_stats(handle_of(db_)); }

  // An entry of a table the schema does not hold, with `pages` key
  // summaries: page i holds the keys 10 i to 10 i + 5, every seventh page none.
  ColumnStats* fake_entry(uint16_t table, uint32_t pages, uint32_t last_use_day) {
    ColumnStats* e = add_entry(manager(), table, 1);
    if (e == nullptr) return nullptr;
    e->form = kFormKey;
    e->type = code_of(ColumnType::number);
    e->keys = static_cast<KeySummary*>(mem_alloc(uint64_t{pages} * sizeof(KeySummary)));
    if (e->keys == nullptr) return nullptr;
    for (uint32_t i = 0; i < pages; ++i) {
      KeySummary s{2 * i + 3, 0x9E3779B9u * (i + 1)};
      if (i % 7 != 6) {
        s.least = 10ull * i;
        s.greatest = 10ull * i + 5;
      }
      e->keys[i] = s;
    }
    e->pages = pages;
    e->last_use_day = last_use_day;
    rebuild_key_blocks(*e);
    return e;
  }

  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(StatsBudget, OverBudgetTheLongUnusedEntryIsGroupedAndExpandsBackSoundly) {
  StatsManager* m = manager();
  const uint32_t today = stats_today();
  std::lock_guard<std::recursive_mutex> guard(m->lock);
  // Two entries of 400,000 pages each: 19.2 MB against a budget of 16 MiB.
  ASSERT_NE(fake_entry(900, 400000, today), nullptr);
  ASSERT_NE(fake_entry(901, 400000, today - 40), nullptr);
  ASSERT_GT(stats_usage_bytes(m), stats_budget_bytes(m));
  stats_enforce_budget(m, 0);
  ColumnStats* recent = find_entry(m, 900, 1);
  ColumnStats* old = find_entry(m, 901, 1);
  EXPECT_FALSE(entry_grouped(*recent)) << "the entry used today keeps its pages";
  ASSERT_TRUE(entry_grouped(*old)) << "the entry unused for 40 days is grouped first";
  EXPECT_EQ(old->group_count, 400000u / kGroupPages);
  EXPECT_EQ(old->blocks, nullptr);
  EXPECT_EQ(old->pages, 400000u);
  EXPECT_LE(stats_usage_bytes(m), stats_budget_bytes(m));
  EXPECT_EQ(recent->pages, 400000u) << "grouping was enough: nothing was dropped";

  // Back to one summary per page: numbers and stamps as they were, bounds
  // that hold each page's own, and empty runs still empty.
  ASSERT_TRUE(expand_entry(*old));
  EXPECT_FALSE(entry_grouped(*old));
  ASSERT_NE(old->blocks, nullptr);
  for (uint32_t i = 0; i < old->pages; ++i) {
    const KeySummary& s = old->keys[i];
    ASSERT_EQ(s.page, 2 * i + 3);
    ASSERT_EQ(s.stamp, 0x9E3779B9u * (i + 1));
    if (i % 7 != 6) {
      ASSERT_LE(s.least, 10ull * i);
      ASSERT_GE(s.greatest, 10ull * i + 5);
    }
  }
  // Grouped again and the budget relieved: below half the budget the
  // grouped entries go, except the spared table's.
  ASSERT_TRUE(group_entry(*old));
  column_stats_forget(m, 900, 1);
  ASSERT_LT(stats_usage_bytes(m) * 2, stats_budget_bytes(m));
  stats_enforce_budget(m, 901);
  EXPECT_TRUE(entry_grouped(*find_entry(m, 901, 1))) << "the spared table keeps its grouped entry";
  stats_enforce_budget(m, 0);
  old = find_entry(m, 901, 1);
  EXPECT_FALSE(entry_grouped(*old));
  EXPECT_EQ(old->pages, 0u) << "dropped, to be rebuilt page by page at its next use";
  EXPECT_EQ(old->form, kFormKey) << "its form stays";
}

TEST_F(StatsBudget, AGroupedTableAnswersAsAFullScanDoes) {
  StatsManager* m = manager();
  const uint16_t table = schema_table_by_name(handle_of(db_).database.schema, "t")->id;
  ASSERT_TRUE(stats_build_table(m, table));
  ColumnStats* n = find_entry(m, table, 1);
  ColumnStats* s = find_entry(m, table, 2);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_GE(n->pages, 2u);
  ASSERT_TRUE(group_entry(*n));
  ASSERT_TRUE(group_entry(*s));
  uint32_t pages = 0, stale = 0;
  count_stale_pages(m, *n, &pages, &stale);
  EXPECT_EQ(stale, 0u) << "grouped, each page keeps its stamp";
  // A page written while grouped is stale once expanded.
  exec(db_, "change t [n: -1 s: \"zz\"] where [id = 2000]");
  const std::vector<std::string> queries = {"from t where [n = -1] show [id]",
                                            "from t where [n >= 3990] show [id]",
                                            "from t where [s = \"zz\"] show [id]",
                                            "from t where [like(s, \"w39%\")] show [id]",
                                            "from t where [n in [5, 3000]] show [id]",
                                            "from t where [s >= \"w3999\"] show [id]"};
  for (const std::string& q : queries) {
    // Value filters (collected by the equalities) keep an entry from being
    // grouped: drop them first.
    for (ColumnStats* e : {find_entry(m, table, 1), find_entry(m, table, 2)}) {
      if (entry_grouped(*e) || e->pages < 2) continue;
      drop_filters(*e);
      e->collecting = 0;
      recount_collecting(m);
      ASSERT_TRUE(group_entry(*e)) << q;
    }
    const std::string with = rows_of(db_, q);
    zeq_set_stats(0);
    const std::string without = rows_of(db_, q);
    zeq_set_stats(1);
    EXPECT_EQ(with, without) << q;
    EXPECT_EQ(with.rfind("error", 0), std::string::npos) << q;
  }
  EXPECT_NE(rows_of(db_, "from t where [n = -1] show [id]").find("2000"), std::string::npos);
}

}  // namespace
}  // namespace zeq
