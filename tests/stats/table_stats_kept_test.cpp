// The table statistics document after the table changes: a repeated
// document equals the first, and every kind of change (insert, delete,
// change, rename, a transaction's own rows, another handle's commit) shows
// in the next one exactly as a fresh handle reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "stats/stats_settings.h"
#include "support/python.h"
#include "support/stats_check.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::exec;

using testing::table_stats;

// What the read measured: the members before "columns" and each column's
// members from its name to its bounds (the statistics pieces after them
// depend on what the handle built, not on the read).
std::string measured(const std::string& doc) {
  std::string out = doc.substr(0, doc.find("\"columns\""));
  static const std::regex column("\"name\":.*?\"statistics\"");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), column); it != std::sregex_iterator(); ++it) {
    out += "\n" + it->str();
  }
  return out;
}

class TableStatsKept : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_table_stats_kept");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    exec(db_, "table/create t [id: number n: number s: text]");
    exec(db_, "insert t [[id: 1 n: 10 s: \"b\"] [id: 2 n: 20 s: \"c\"] [id: 3 n: 30 s: \"d\"]]");
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    std::remove((path_ + ".zeq-stats").c_str());
    reset_stats_settings();
  }
  // What a handle that never read the table answers.
  std::string fresh() {
    ZeqDb* other = zeq_open(path_.c_str());
    EXPECT_NE(other, nullptr);
    const std::string doc = table_stats(other, "t");
    zeq_close(other);
    return doc;
  }
  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(TableStatsKept, ARepeatedDocumentIsTheSame) {
  const std::string first = table_stats(db_, "t");
  ASSERT_EQ(first.find("error"), std::string::npos) << first;
  EXPECT_EQ(table_stats(db_, "t"), first);
  EXPECT_EQ(measured(fresh()), measured(first));
}

TEST_F(TableStatsKept, EveryChangeShowsInTheNextDocument) {
  struct Step {
    const char* statement;
    const char* expect;  // a piece of the document after it
  };
  const Step steps[] = {
      {"insert t [[id: 4 n: 40 s: \"e\"]]", "\"rows\":4,"},
      {"delete t where [id = 1]", "\"values\":3,\"nones\":0,\"empties\":0,\"distinct_est\":3,\"min\":2,"},
      {"change t [n: 99] where [id = 2]", "\"max\":99,"},
      {"change t [s: \"a\"] where [id = 3]", "\"min\":\"a\","},
      {"table/rename t.s t.label", "\"name\":\"label\""},
  };
  (void)table_stats(db_, "t");
  for (const Step& step : steps) {
    exec(db_, step.statement);
    const std::string doc = table_stats(db_, "t");
    EXPECT_NE(doc.find(step.expect), std::string::npos) << step.statement << "\n" << doc;
    EXPECT_EQ(measured(doc), measured(fresh())) << step.statement;
  }
}

TEST_F(TableStatsKept, ATransactionsOwnRowsShowAndGoWithItsRollback) {
  const std::string before = table_stats(db_, "t");
  ASSERT_GE(zeq_batch_begin(db_), 0);
  exec(db_, "insert t [[id: 9 n: 5 s: \"a\"]]");
  const std::string inside = table_stats(db_, "t");
  EXPECT_NE(inside.find("\"rows\":4,"), std::string::npos) << inside;
  EXPECT_NE(inside.find("\"min\":5,"), std::string::npos) << inside;
  ASSERT_GE(zeq_rollback(db_), 0);
  EXPECT_EQ(table_stats(db_, "t"), before);
}

TEST_F(TableStatsKept, AnotherHandlesCommitShows) {
  (void)table_stats(db_, "t");
  ZeqDb* writer = zeq_open(path_.c_str());
  ASSERT_NE(writer, nullptr);
  exec(writer, "insert t [[id: 7 n: 70 s: \"z\"]]");
  zeq_close(writer);
  (void)zeq_refresh(db_);
  const std::string doc = table_stats(db_, "t");
  EXPECT_NE(doc.find("\"rows\":4,"), std::string::npos) << doc;
  EXPECT_EQ(measured(doc), measured(fresh()));
}

}  // namespace
}  // namespace zeq
