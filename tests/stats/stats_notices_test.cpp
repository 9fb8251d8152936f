// What the statistics hear from the rest of the engine: a column's
// statistics switched off or on through zeq_set_column_stats forget what
// they held, an insert of 10,000 rows or more renews its table at once,
// and raised memory pressure runs the statistics budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/memory.h"
#include "schema/schema.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

std::string query_json(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 22);
  const int64_t n = zeq_dsl_query_json(db, text.c_str(), static_cast<int32_t>(text.size()), 0, 0, buffer.data(),
                                       static_cast<uint32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n) + ": " + zeq_last_error_message(db);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string rows_of(const std::string& json) {
  const size_t from = json.find("\"rows\":");
  const size_t to = json.find(",\"observed\"");
  return from == std::string::npos || to == std::string::npos ? json : json.substr(from, to - from);
}

uint64_t rows_visited(const std::string& json) {
  const size_t at = json.find("\"rows_visited\":");
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(json.substr(at + 15));
}

int64_t exec(ZeqDb* db, const std::string& text) {
  const int64_t r = zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size()));
  EXPECT_GE(r, 0) << text.substr(0, 80) << ": " << zeq_last_error_message(db);
  return r;
}

// One insert statement of `count` rows from `first` on; n climbs with the id.
std::string insert_of(uint32_t first, uint32_t count, uint32_t pad) {
  std::string text = "insert t [";
  for (uint32_t id = first; id < first + count; ++id) {
    text += "[id: " + std::to_string(id) + " n: " + std::to_string(id) +
            (pad > 0 ? " pad: \"" + std::string(pad, 'p') + "\"" : "") + "] ";
  }
  return text + "]";
}

class StatsNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_stats_notices");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    exec(db_, "table/create t [id: number n: number pad: text]");
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    reset_stats_settings();
  }
  StatsManager* manager() { return handle_stats(handle_of(db_)); }
  uint16_t table() { return schema_table_by_name(handle_of(db_).database.schema, "t")->id; }

  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(StatsNotices, SwitchingAColumnsStatisticsForgetsWhatTheyHeld) {
  for (uint32_t first = 1; first <= 3000; first += 500) exec(db_, insert_of(first, 500, 1000));
  const std::string query = "from t where [n = 1500] show [id]";
  EXPECT_LT(rows_visited(query_json(db_, query)), 1000u) << "pruned while the column keeps statistics";
  ASSERT_NE(find_entry(manager(), table(), 1), nullptr);
  ASSERT_GT(find_entry(manager(), table(), 1)->pages, 0u);

  ASSERT_EQ(zeq_set_column_stats(db_, "t", "n", 0), 0);
  const ColumnStats* e = find_entry(manager(), table(), 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pages, 0u);
  EXPECT_EQ(e->keys, nullptr);
  EXPECT_EQ(e->blocks, nullptr);
  EXPECT_EQ(e->form, 255);
  const std::string off = query_json(db_, query);
  EXPECT_EQ(rows_of(off), "\"rows\":[[1500]]");
  EXPECT_GE(rows_visited(off), 3000u) << "a column without statistics reads its whole table";

  // Switched on again, it is built afresh at its next use.
  ASSERT_EQ(zeq_set_column_stats(db_, "t", "n", 1), 0);
  EXPECT_EQ(find_entry(manager(), table(), 1)->pages, 0u);
  const std::string on = query_json(db_, query);
  EXPECT_EQ(rows_of(on), "\"rows\":[[1500]]");
  EXPECT_LT(rows_visited(on), 1000u);
}

TEST_F(StatsNotices, AnInsertOfTenThousandRowsRenewsItsTableAtOnce) {
  // 9,999 rows: nothing is built until a filter asks.
  EXPECT_EQ(exec(db_, insert_of(1, 9999, 200)), 9999);
  EXPECT_EQ(find_entry(manager(), table(), 1), nullptr);
  // 10,000 rows: the table's statistics stand current without a query.
  EXPECT_EQ(exec(db_, insert_of(10000, 10000, 200)), 10000);
  const ColumnStats* e = find_entry(manager(), table(), 1);
  ASSERT_NE(e, nullptr);
  uint32_t pages = 0, stale = 0;
  count_stale_pages(manager(), *e, &pages, &stale);
  EXPECT_GT(pages, 2u);
  EXPECT_EQ(e->pages, pages);
  EXPECT_EQ(stale, 0u);
  // Inside a batch the renewal sees the batch's pages; a rollback leaves
  // the answers as the file holds them.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  EXPECT_EQ(exec(db_, insert_of(20000, 10000, 200)), 10000);
  const std::string inside = rows_of(query_json(db_, "from t where [n >= 25000 and n < 25003] show [id]"));
  EXPECT_EQ(inside, "\"rows\":[[25000],[25001],[25002]]");
  ASSERT_EQ(zeq_rollback(db_), 0);
  for (const char* q : {"from t where [n >= 19998] show [id]", "from t where [n = 25000] show [id]"}) {
    const std::string with = rows_of(query_json(db_, q));
    zeq_set_stats(0);
    EXPECT_EQ(with, rows_of(query_json(db_, q))) << q;
    zeq_set_stats(1);
  }
  // With statistics off nothing is built.
  zeq_set_stats(0);
  column_stats_forget(manager(), table(), 1);
  EXPECT_EQ(exec(db_, insert_of(40000, 10000, 0)), 10000);
  EXPECT_EQ(find_entry(manager(), table(), 1)->pages, 0u);
}

// A program of many small inserts (zeq exec, zeq_dsl_exec_all) renews its
// table once the committed rows add up to 10,000, as one large insert
// does: the first filter after the load prunes, though the table is large
// enough for a fresh handle's first ask to wait. Rows of a segment that
// rolled back do not count.
TEST_F(StatsNotices, AProgramOfSmallInsertsRenewsItsTableOnceItsRowsAddUp) {
  const auto program = [](uint32_t first, uint32_t statements, bool fail_last) {
    std::string text;
    for (uint32_t i = 0; i < statements; ++i) {
      if (i > 0 && i % 4 == 0) text += "\n;;\n\n";
      text += insert_of(first + i * 1000, 1000, 1000) + "\n";
    }
    if (fail_last) text += "insert nowhere [[id: 1]]\n";
    return text;
  };
  const auto run = [&](const std::string& text) {
    int32_t failing = 0;
    char message[256] = {};
    const int32_t r = zeq_dsl_exec_all_err(db_, text.c_str(), static_cast<int32_t>(text.size()), message,
                                           sizeof message, &failing);
    return r;
  };
  // 8,000 rows commit, 3,000 more roll back with their failing segment.
  EXPECT_LT(run(program(1, 8, false) + "\n;;\n\n" + program(8001, 3, true)), 0);
  EXPECT_EQ(find_entry(manager(), table(), 1), nullptr);
  EXPECT_EQ(run(program(8001, 12, false)), 12) << zeq_last_error_message(db_);
  const ColumnStats* e = find_entry(manager(), table(), 1);
  ASSERT_NE(e, nullptr) << "12,000 rows committed by one program renew the table";
  uint32_t pages = 0, stale = 0;
  count_stale_pages(manager(), *e, &pages, &stale);
  EXPECT_GE(pages, 64u);
  EXPECT_EQ(stale, 0u);
  const std::string json = query_json(db_, "from t where [n >= 9000 and n < 9010] show [id]");
  EXPECT_EQ(rows_of(json), "\"rows\":[[9000],[9001],[9002],[9003],[9004],[9005],[9006],[9007],[9008],[9009]]");
  EXPECT_LT(rows_visited(json), 1000u) << json.substr(json.find("\"stats\""), 200);
}

// Memory pressure met by a writer before the write gate takes back every
// old snapshot that no cursor is reading at that moment; without pressure
// the cursor reads on.
TEST_F(StatsNotices, RaisedPressureAtTheWriteGateTakesBackIdleSnapshots) {
  exec(db_, insert_of(1, 50, 0));
  ZeqResult* cursor = zeq_dsl_open(db_, "from t show [id]", -1);
  ASSERT_NE(cursor, nullptr) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_result_next(cursor), 1);
  exec(db_, "change t [n: 0] where [id = 1]");
  ASSERT_EQ(zeq_result_next(cursor), 1) << "the cursor keeps its snapshot";
  memory_budget().pressure = 1;
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  exec(db_, "change t [n: 1] where [id = 2]");
  ASSERT_EQ(zeq_commit(db_), 0);
  EXPECT_EQ(memory_budget().pressure.load(), 0u);
  EXPECT_EQ(zeq_result_next(cursor), -31602);
  zeq_result_close(cursor);
}

TEST_F(StatsNotices, RaisedMemoryPressureRunsTheStatisticsBudget) {
  for (uint32_t first = 1; first <= 2000; first += 500) exec(db_, insert_of(first, 500, 1000));
  (void)query_json(db_, "from t where [n = 5] show [id]");
  ColumnStats* e = find_entry(manager(), table(), 1);
  ASSERT_NE(e, nullptr);
  ASSERT_GT(e->pages, 0u);
  // An over-budget mark is cleared by the budget's relief (usage far below
  // half the budget); without pressure a query leaves it.
  e->over_budget = 1;
  (void)query_json(db_, "from t where [n = 7] show [id]");
  EXPECT_EQ(find_entry(manager(), table(), 1)->over_budget, 1);
  memory_budget().pressure = 1;
  (void)query_json(db_, "from t where [n = 9] show [id]");
  EXPECT_EQ(memory_budget().pressure.load(), 0u);
  EXPECT_EQ(find_entry(manager(), table(), 1)->over_budget, 0);
  // A write relieves as well.
  find_entry(manager(), table(), 1)->over_budget = 1;
  memory_budget().pressure = 1;
  exec(db_, "change t [n: 3] where [id = 3]");
  EXPECT_EQ(find_entry(manager(), table(), 1)->over_budget, 0);
}

}  // namespace
}  // namespace zeq
