// The table statistics document of a table too large to read for a first
// call, on a fresh handle with nothing stored beside the file: it tells what
// the catalog knows ("built": false, "basis": "unknown", rows and pages) and
// leaves every measure null, builds nothing, and gives the whole document
// once a refresh, or a query's build, made the statistics.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "stats/stats_settings.h"
#include "support/python.h"
#include "support/stats_check.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::exec;
using testing::table_stats;

std::string check(const std::string& document, const std::string& expected) {
  return testing::check_stats_document(document, expected);
}

// The number behind `"key":` at the document's top level (its first
// occurrence), or -1.
long long top_number(const std::string& doc, const std::string& key) {
  const size_t at = doc.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::strtoll(doc.c_str() + at + key.size() + 3, nullptr, 10);
}

std::string estimate(ZeqDb* db, const char* query) {
  std::string buffer(1 << 16, '\0');
  const int64_t n = zeq_stats_estimate_json(db, query, -1, buffer.data(), static_cast<int32_t>(buffer.size()));
  return n < 0 ? "error " + std::to_string(n) : buffer.substr(0, static_cast<size_t>(n));
}

constexpr int kRows = 20000;
constexpr int kDeleted = 100;

class TableStatsUnbuilt : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_table_stats_unbuilt");
    remove_files();
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    // n climbs with the row, a 300-byte pad spreads the rows over more
    // pages than a first call reads.
    exec(db_, "table/create t [id: number n: number flag: bool pad: text]");
    const std::string pad(300, 'p');
    for (int chunk = 0; chunk < kRows / 1000; ++chunk) {
      std::string insert = "insert t [";
      for (int i = 0; i < 1000; ++i) {
        const int row = chunk * 1000 + i + 1;
        insert += "[id: " + std::to_string(row) + " n: " + std::to_string(row) +
                  " flag: " + (row % 2 == 0 ? "true" : "false") + " pad: \"" + pad + "\"] ";
      }
      exec(db_, insert + "]");
    }
    exec(db_, "delete t where [id <= " + std::to_string(kDeleted) + "]");
    reopen();
  }
  void TearDown() override {
    zeq_close(db_);
    remove_files();
    reset_stats_settings();
  }
  void remove_files() {
    std::remove(path_.c_str());
    std::remove((path_ + ".zeq-stats").c_str());
  }
  void reopen() {
    zeq_close(db_);
    db_ = zeq_open(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  std::string path_;
  ZeqDb* db_ = nullptr;
};

constexpr char kUnbuilt[] = R"J({
  "keys:": ["table", "rows", "pages", "built", "basis", "sorted_by", "columns", "query_forms",
            "filtered_together", "links"],
  "table": "t", "rows": 19900, "built": false, "basis": "unknown", "sorted_by": null,
  "keys:columns.1": ["name", "type", "values", "nones", "empties", "distinct_est", "min", "max", "statistics",
                     "index", "pruning", "data", "workload"],
  "columns.0.name": "id", "columns.0.values": null, "columns.0.min": null,
  "columns.0.pruning": {"reason": "id is always served by the catalog"},
  "columns.1.name": "n", "columns.1.type": "number", "columns.1.values": null, "columns.1.nones": null,
  "columns.1.empties": null, "columns.1.distinct_est": null, "columns.1.min": null, "columns.1.max": null,
  "columns.1.statistics": true, "columns.1.index": {"on": false, "kind": "pages", "form": "key", "words": ""},
  "columns.1.pruning": {"reason": "no statistics are built yet"}, "columns.1.data": null,
  "columns.2.name": "flag", "columns.2.pruning": {"reason": "type is not indexable"},
  "columns.3.name": "pad", "columns.3.pruning": {"reason": "no statistics are built yet"}})J";

TEST_F(TableStatsUnbuilt, AFreshHandleTellsWhatTheCatalogKnowsAndBuildsNothing) {
  const std::string doc = table_stats(db_, "t");
  EXPECT_EQ(check(doc, kUnbuilt), "ok") << doc.substr(0, 800);
  EXPECT_GT(top_number(doc, "pages"), 16) << doc.substr(0, 200);
  // Nothing was built on the way: the next document and an estimate still
  // know nothing.
  EXPECT_EQ(table_stats(db_, "t"), doc);
  EXPECT_NE(estimate(db_, "from t where [n > 19000]").find("\"basis\":\"unknown\""), std::string::npos);
}

TEST_F(TableStatsUnbuilt, ARefreshGivesTheWholeDocumentHereAndInTheNextProcess) {
  ASSERT_EQ(zeq_stats_refresh(db_, "t"), 1) << zeq_last_error_message(db_);
  const std::string built = table_stats(db_, "t");
  EXPECT_EQ(check(built, R"J({
    "keys:": ["table", "rows", "pages", "built", "sorted_by", "columns", "query_forms", "filtered_together",
              "links"],
    "rows": 19900, "built": true, "columns.1.values": 19900, "columns.1.nones": 0, "columns.1.min": 101,
    "columns.1.max": 20000, "columns.1.pruning.label": "clustered", "columns.2.values": 19900})J"),
            "ok")
      << built.substr(0, 800);
  // The refresh kept its result beside the file: a new handle shows it.
  reopen();
  EXPECT_EQ(table_stats(db_, "t"), built);
}

// A query's build (the second ask of a column builds in a handle whose
// statistics are not saved) is as good as a refresh.
TEST_F(TableStatsUnbuilt, AQuerysBuildMakesTheDocumentWhole) {
  for (int i = 0; i < 2; ++i) (void)testing::query_rows(db_, "from t where [n > 19990] show [id]");
  const std::string doc = table_stats(db_, "t");
  EXPECT_EQ(check(doc, R"J({"built": true, "columns.1.values": 19900, "columns.1.min": 101})J"), "ok")
      << doc.substr(0, 600);
}

// With statistics off nothing would ever build them: the table is read.
TEST_F(TableStatsUnbuilt, StatisticsSwitchedOffReadTheTable) {
  ASSERT_GE(zeq_set_stats(0), 0);
  reopen();
  const std::string doc = table_stats(db_, "t");
  EXPECT_EQ(check(doc, R"J({"built": true, "rows": 19900, "columns.1.values": 19900, "columns.1.max": 20000})J"), "ok")
      << doc.substr(0, 600);
}

// Inside a transaction the catalog counts the transaction's own rows, as a
// read would.
TEST_F(TableStatsUnbuilt, ATransactionsOwnRowsAreCounted) {
  ASSERT_GE(zeq_batch_begin(db_), 0);
  exec(db_, "insert t [[id: 30001 n: 1 flag: true pad: \"x\"] [id: 30002 n: 2 flag: true pad: \"y\"]]");
  const std::string inside = table_stats(db_, "t");
  EXPECT_EQ(check(inside, R"J({"built": false, "rows": 19902})J"), "ok") << inside.substr(0, 300);
  ASSERT_GE(zeq_rollback(db_), 0);
  EXPECT_EQ(check(table_stats(db_, "t"), R"J({"built": false, "rows": 19900})J"), "ok");
}

}  // namespace
}  // namespace zeq
