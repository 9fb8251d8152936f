// The row estimate document as a host reads it: parsed by Python's json and
// compared member by member, the six-decimal shares checked in the text
// itself; which stages count, the codes of texts that are not one query on
// a table, and the buffer rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stats/stats_settings.h"
#include "support/stats_check.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::exec;

std::string estimate(ZeqDb* db, const std::string& query) {
  std::vector<char> buffer(1 << 16);
  const int64_t n = zeq_stats_estimate_json(db, query.c_str(), static_cast<int32_t>(query.size()), buffer.data(),
                                            static_cast<int32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(n);
  EXPECT_EQ(buffer[static_cast<size_t>(n)], 0);
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string check(const std::string& document, const std::string& expected) {
  return testing::check_stats_document(document, expected);
}

class EstimateJson : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_estimate_json");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    std::remove((path_ + ".zeq-stats").c_str());
    reset_stats_settings();
  }
  // 100 rows: n cycles through 0 to 3, s is "a" on the first 10 rows and
  // "b" on the rest; statistics built.
  void fill() {
    exec(db_, "table/create tag [id: number name: text]");
    exec(db_, "table/create t [id: number n: number s: text tag_link: link tag]");
    exec(db_, "insert tag [[id: 1 name: \"x\"]]");
    std::string insert = "insert t [";
    for (int i = 1; i <= 100; ++i) {
      insert += "[id: " + std::to_string(i) + " n: " + std::to_string(i % 4) + " s: \"" + (i <= 10 ? "a" : "b") +
                "\" tag_link: 1] ";
    }
    exec(db_, insert + "]");
    ASSERT_GE(zeq_stats_refresh(db_, "t"), 0) << zeq_last_error_message(db_);
  }
  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(EstimateJson, AQueryWithoutFiltersKeepsEveryRow) {
  fill();
  const std::string doc = estimate(db_, "from t sort [n asc] take 5");
  EXPECT_EQ(check(doc, R"J({"keys:": ["table", "rows_total", "rows_estimate", "share", "arms"],
    "table": "t", "rows_total": 100, "rows_estimate": 100, "share": 1.0, "arms": []})J"),
            "ok")
      << doc;
  EXPECT_NE(doc.find("\"share\":1.000000,"), std::string::npos) << doc;
}

TEST_F(EstimateJson, ArmsCarryTheirColumnOperatorBasisAndShare) {
  fill();
  // "b" is frequent; the four values of n are not, so each gets a fourth.
  const std::string doc = estimate(db_, "from t where [n = 1 and s = \"b\"]");
  EXPECT_EQ(check(doc, R"J({"table": "t", "rows_total": 100, "rows_estimate": 23, "share": 0.225,
    "keys:arms.0": ["column", "op", "basis", "share"],
    "arms": [{"column": "n", "op": "=", "basis": "distinct values", "share": 0.25},
             {"column": "s", "op": "=", "basis": "frequent value", "share": 0.9}]})J"),
            "ok")
      << doc;
  EXPECT_NE(doc.find("\"share\":0.225000,"), std::string::npos) << doc;
  EXPECT_EQ(check(estimate(db_, "from t where [is-none(s) or n > 5]"), R"J({
    "arms": [{"column": "s", "op": "is-none", "basis": "cell counts", "share": 0.0},
             {"column": "n", "op": "range", "basis": "quantiles", "share": 0.0}]})J"),
            "ok");
}

TEST_F(EstimateJson, TwoWhereStagesMultiplyAndTheirArmsFollowEachOther) {
  fill();
  // What the frequent "b" leaves is all "a": a tenth.
  const std::string doc = estimate(db_, "from t where [s = \"a\"] where [n = 1]");
  EXPECT_EQ(check(doc, R"J({"rows_estimate": 3, "share": 0.025,
    "arms.0.column": "s", "arms.0.share": 0.1, "arms.1.column": "n", "arms.1.share": 0.25})J"),
            "ok")
      << doc;
}

// Two bounds on one column are one range, not two independent halves: on
// 10,000 rows with u uniform and k crowded at its low end, `between` and
// the same pair written out estimate close to the true counts.
TEST_F(EstimateJson, BoundsOnOneColumnAreEstimatedAsOneRange) {
  exec(db_, "table/create r [id: number u: number k: number v: number]");
  constexpr int kRows = 10000;
  std::vector<int> u(kRows), k(kRows);
  for (int start = 1; start <= kRows; start += 1000) {
    std::string insert = "insert r [";
    for (int i = start; i < start + 1000; ++i) {
      u[i - 1] = i;
      k[i - 1] = static_cast<int>(int64_t{i} * i / kRows);
      insert += "[id: " + std::to_string(i) + " u: " + std::to_string(u[i - 1]) + " k: " + std::to_string(k[i - 1]) +
                " v: " + std::to_string(i % 7) + "] ";
    }
    exec(db_, insert + "]");
  }
  ASSERT_GE(zeq_stats_refresh(db_, "r"), 0) << zeq_last_error_message(db_);
  const auto count = [&](const std::vector<int>& column, int lo, int hi) {
    int n = 0;
    for (int x : column) n += x >= lo && x <= hi ? 1 : 0;
    return n;
  };
  struct Case {
    const char* filter;
    int truth;
  };
  const Case cases[] = {
      {"u between 4000 and 4099", count(u, 4000, 4099)},
      {"u >= 4000 and u <= 4099", count(u, 4000, 4099)},
      {"u <= 4099 and u >= 4000", count(u, 4000, 4099)},
      {"u > 100 and u >= 200 and u < 9000 and u <= 8000", count(u, 200, 8000)},
      {"k between 0 and 99", count(k, 0, 99)},
      {"k >= 2500 and k <= 4900", count(k, 2500, 4900)},
      {"k between 9000 and 9999", count(k, 9000, 9999)},
  };
  for (const Case& c : cases) {
    const std::string doc = estimate(db_, std::string("from r where [") + c.filter + "]");
    const size_t at = doc.find("\"rows_estimate\":");
    ASSERT_NE(at, std::string::npos) << doc;
    const double rows = std::stod(doc.substr(at + 16));
    EXPECT_GE(rows, c.truth / 1.5 - 20) << c.filter << " true " << c.truth << ": " << doc;
    EXPECT_LE(rows, c.truth * 1.5 + 20) << c.filter << " true " << c.truth << ": " << doc;
    EXPECT_EQ(check(doc, R"J({"arms.0.op": "range", "arms.0.basis": "quantiles"})J"), "ok") << doc;
    EXPECT_EQ(doc.find("\"op\":", doc.find("\"op\":") + 1), std::string::npos) << "one arm: " << doc;
  }
  // Bounds that cannot both hold, and a bound beside another column's test.
  EXPECT_EQ(check(estimate(db_, "from r where [u >= 5000 and u <= 10]"),
                  R"J({"rows_estimate": 0, "arms.0.op": "range", "arms.0.share": 0.0})J"),
            "ok");
  const std::string mixed = estimate(db_, "from r where [u >= 1 and v = 3 and u <= 5000]");
  EXPECT_EQ(check(mixed, R"J({"arms.0.column": "u", "arms.1.column": "v", "arms.1.op": "="})J"), "ok") << mixed;
  const size_t at = mixed.find("\"rows_estimate\":");
  ASSERT_NE(at, std::string::npos) << mixed;
  EXPECT_NEAR(std::stod(mixed.substr(at + 16)), 5000.0 / 7, 120) << mixed;
  // One bound alone, and bounds split across an `or`, keep their own arms.
  EXPECT_EQ(check(estimate(db_, "from r where [u >= 5000 or u <= 10]"),
                  R"J({"arms.0.op": "range", "arms.1.op": "range"})J"),
            "ok");
}

TEST_F(EstimateJson, FiltersPastAFollowOrAGroupingCountNothing) {
  fill();
  EXPECT_EQ(check(estimate(db_, "from t where [n = 1] follow tag_link where [name = \"x\"]"),
                  R"J({"table": "t", "share": 0.25, "arms.0.column": "n", "absent:arms.1": true})J"),
            "ok");
  EXPECT_EQ(check(estimate(db_, "from t group [n] reduce [c: count()] where [c > 1]"),
                  R"J({"rows_estimate": 100, "share": 1.0, "arms": []})J"),
            "ok");
}

TEST_F(EstimateJson, TheNegationOfAnUnknownFilterKeepsEveryRow) {
  fill();
  // id takes no statistics: nothing is known of it, nor of its negation.
  EXPECT_EQ(check(estimate(db_, "from t where [not (id = 7)]"),
                  R"J({"rows_estimate": 100, "share": 1.0,
    "arms": [{"column": "id", "op": "=", "basis": "unknown", "share": 1.0}]})J"),
            "ok");
  EXPECT_EQ(check(estimate(db_, "from t where [not (n = 1)]"), R"J({"rows_estimate": 75, "share": 0.75})J"), "ok");
}

// A fresh handle on a table of many pages (more than a query builds for at
// its first ask) with nothing stored beside it does not read the table for
// an estimate: its arms say nothing is known, until a refresh builds the
// statistics.
TEST_F(EstimateJson, ATableTooLargeToReadForAFirstEstimateKnowsNothingUntilARefresh) {
  exec(db_, "table/create t [n: number pad: text]");
  const std::string pad(300, 'p');
  for (int chunk = 0; chunk < 20; ++chunk) {
    std::string insert = "insert t [";
    for (int i = 0; i < 1000; ++i) insert += "[n: " + std::to_string(i % 4) + " pad: \"" + pad + "\"] ";
    exec(db_, insert + "]");
  }
  zeq_close(db_);
  db_ = zeq_open(path_.c_str());
  ASSERT_NE(db_, nullptr);
  const char* query = "from t where [n = 1 and not is-none(n)]";
  EXPECT_EQ(check(estimate(db_, query), R"J({"rows_total": 20000, "rows_estimate": 20000, "share": 1.0,
    "arms": [{"column": "n", "op": "=", "basis": "unknown", "share": 1.0},
             {"column": "n", "op": "is-none", "basis": "unknown", "share": 1.0}]})J"),
            "ok");
  ASSERT_GE(zeq_stats_refresh(db_, "t"), 0) << zeq_last_error_message(db_);
  const std::string built = estimate(db_, query);
  EXPECT_EQ(check(built, R"J({"arms.1.basis": "cell counts", "arms.1.share": 0.0})J"), "ok");
  EXPECT_EQ(built.find("unknown"), std::string::npos) << built;
}

TEST_F(EstimateJson, StatisticsSwitchedOffGiveNoArms) {
  fill();
  ASSERT_GE(zeq_set_stats(0), 0);
  EXPECT_EQ(check(estimate(db_, "from t where [n = 1 and s = \"a\"]"),
                  R"J({"rows_total": 100, "rows_estimate": 100, "share": 1.0, "arms": []})J"),
            "ok");
}

TEST_F(EstimateJson, AnEmptyTableEstimatesNoRows) {
  exec(db_, "table/create t [id: number n: number]");
  EXPECT_EQ(check(estimate(db_, "from t where [n = 1]"), R"J({"rows_total": 0, "rows_estimate": 0})J"), "ok");
}

TEST_F(EstimateJson, TextsThatAreNotOneQueryOnATable) {
  exec(db_, "table/create t [id: number n: number]");
  struct Case {
    const char* text;
    int64_t code;
  };
  const Case cases[] = {
      {"insert t [[id: 1 n: 2]]", -10001},    {"table/create u [id: number]", -10001},
      {"from nowhere where [n = 1]", -10001}, {"from t where [n = 1]\nfrom t", -10001},
      {"from t where [n = ", -10001},         {"", -10001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate(db_, c.text), "error " + std::to_string(c.code)) << c.text;
    EXPECT_EQ(zeq_last_error_has_message(db_), 0) << c.text;
  }
  // Line ends after the query are allowed.
  EXPECT_EQ(check(estimate(db_, "from t where [n = 1]\n\n"), R"J({"table": "t"})J"), "ok");
  // Only `length` bytes are read; a NUL ends the text when it is negative.
  char buffer[512];
  const char text[] = "from t where [n = 1] garbage";
  EXPECT_GT(zeq_stats_estimate_json(db_, text, 20, buffer, sizeof buffer), 0);
  EXPECT_EQ(zeq_stats_estimate_json(db_, text, -1, buffer, sizeof buffer), -10001);
  EXPECT_GT(zeq_stats_estimate_json(db_, "from t", -1, buffer, sizeof buffer), 0);
}

TEST_F(EstimateJson, BufferRulesAndBadArguments) {
  exec(db_, "table/create t [id: number n: number]");
  char buffer[512];
  const int64_t n = zeq_stats_estimate_json(db_, "from t", -1, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string whole(buffer, static_cast<size_t>(n));
  // The document and its NUL in exactly its room; one byte less fails empty.
  std::vector<char> exact(static_cast<size_t>(n) + 1, 'x');
  EXPECT_EQ(zeq_stats_estimate_json(db_, "from t", -1, exact.data(), static_cast<int32_t>(n + 1)), n);
  EXPECT_EQ(std::string(exact.data()), whole);
  EXPECT_EQ(zeq_stats_estimate_json(db_, "from t", -1, exact.data(), static_cast<int32_t>(n)), -10009);
  EXPECT_EQ(exact[0], 0);
  EXPECT_EQ(zeq_stats_estimate_json(db_, nullptr, -1, buffer, sizeof buffer), -10001);
  EXPECT_EQ(zeq_stats_estimate_json(db_, "from t", -1, nullptr, 64), -10001);
  EXPECT_EQ(zeq_stats_estimate_json(db_, "from t", -1, buffer, 1), -10001);
  EXPECT_EQ(zeq_stats_estimate_json(db_, "from t", -1, buffer, -5), -10001);
  EXPECT_EQ(zeq_stats_estimate_json(nullptr, "from t", -1, buffer, sizeof buffer), -10001);
}

}  // namespace
}  // namespace zeq
