// A watch judges its rows through the condition's cell program and keeps
// the answers of a one-cell condition by that cell's bytes; neither may
// change an event. Each condition here is watched twice: as written, and
// joined by "or" to a contradiction that reads a second column through
// arithmetic, which only the evaluator can answer and which keeps no
// answers. Both watches must report the same rows, kinds and columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch_host_fixture.h"

namespace zeq::watchtest {
namespace {

std::vector<Event> of_watch(const std::vector<Event>& all, const std::string& name) {
  std::vector<Event> out;
  for (const Event& e : all) {
    if (e.watch != name) continue;
    Event kept = e;
    kept.watch.clear();
    out.push_back(kept);
  }
  return out;
}

// Rows whose n, d and f vary within one page (n cycles through four values
// and is sometimes empty), then a transaction that moves them about.
void fill(WatchDb& d) {
  d.ok("table/create t [id: number [autoincrement] n: number d: date f: bool s: text v: number]");
  std::string insert = "insert t [";
  for (int i = 0; i < 300; ++i) {
    insert += "[v: " + std::to_string(i);
    if (i % 7 != 3) insert += " n: " + std::to_string(i % 4);
    insert += " d: 2024-01-" + std::string(i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1);
    insert += std::string(" f: ") + (i % 3 == 0 ? "true" : "false");
    insert += " s: \"k" + std::to_string(i % 5) + "\"]";
  }
  d.ok(insert + "]");
}

void churn(WatchDb& d) {
  ASSERT_EQ(zeq_batch_begin(d.db()), 0);
  d.ok("change t [n: 2] where [id <= 40]");
  d.ok("change t [n: 0] where [id > 20 and id <= 60]");
  d.ok("change t [d: 2024-02-10 f: true] where [id > 100 and id <= 150]");
  d.ok("change t [n: 5 s: \"k9\"] where [id > 200 and id <= 230]");
  d.ok("delete t where [id > 240 and id <= 250]");
  d.ok("insert t [[n: 3 v: 1000 d: 2024-03-01 f: false s: \"k1\"] [v: 1001 d: 2024-03-02 f: true s: \"k2\"]]");
  ASSERT_EQ(zeq_commit(d.db()), 0) << d.message();
}

TEST(WatchJudging, FastPathsReportWhatTheEvaluatorReports) {
  const std::vector<std::string> conditions = {
      "n > 0",          "n = 1",          "is-none(n)", "is-value(d)", "not (n > 1)", "n > 0 and n < 3",
      "n = 0 or n = 3", "d > 2024-01-15", "f = true",   "f",           "s = \"k1\"",  "n > 0 and f = true",
  };
  WatchDb d;
  fill(d);
  for (size_t c = 0; c < conditions.size(); ++c) {
    const std::string k = std::to_string(c);
    d.ok("watch/create a" + k + " [from t where [" + conditions[c] + "]] [limit: 5000]");
    d.ok("watch/create b" + k + " [from t where [(" + conditions[c] + ") or v + 0 < -1]] [limit: 5000]");
  }
  churn(d);
  const std::vector<Event> all = d.events();
  for (size_t c = 0; c < conditions.size(); ++c) {
    const std::string k = std::to_string(c);
    const std::vector<Event> fast = of_watch(all, "a" + k);
    EXPECT_FALSE(fast.empty()) << conditions[c];
    EXPECT_EQ(fast, of_watch(all, "b" + k)) << conditions[c];
  }
}

// A one-cell condition over rows whose values alternate more often than
// the answers kept: every row is still judged by its own cell.
TEST(WatchJudging, AlternatingCellsOnOnePageKeepTheirOwnAnswers) {
  WatchDb d;
  fill(d);
  d.ok("watch/create w [from t where [n >= 2]] [limit: 5000]");
  ASSERT_EQ(zeq_batch_begin(d.db()), 0);
  d.ok("change t [n: 1] where [id <= 8]");
  ASSERT_EQ(zeq_commit(d.db()), 0) << d.message();
  // Rows 1 to 8 held n 0 1 2 (none) 0 1 2 3: those with 2 or 3 left the
  // condition, the others never were in it.
  const std::vector<Event> expected = {ev("w", "t", 4, 3), ev("w", "t", 4, 7), ev("w", "t", 4, 8)};
  EXPECT_EQ(d.events(), expected);
}

}  // namespace
}  // namespace zeq::watchtest
