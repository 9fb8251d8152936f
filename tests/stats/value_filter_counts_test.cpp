// Counts under statistics take the candidate pages a page at a time, testing
// each page's cells in one pass: they must equal the counts of the general
// evaluator over every row, for numbers of every scale and sign (-0, 5.0,
// 50e-1, large coefficients), folded texts, in-lists and ranges, with
// deleted rows, rows changed inside an open batch and pages rewritten after
// their summary, and the work budget must stop them alike.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/value.h"
#include "eval/eval.h"
#include "stats/stats_settings.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

int64_t exec(ZeqDb* db, const std::string& text) {
  const int64_t r = zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size()));
  EXPECT_GE(r, 0) << text << ": " << zeq_last_error_message(db);
  return r;
}

// A number word of the given sign, exponent and coefficient, in the small
// form or, from 2^53 on, the large one.
Decimal64 word(bool negative, int32_t exponent, uint64_t coefficient) {
  const uint64_t sign = negative ? uint64_t{1} << 63 : 0;
  const uint64_t e = static_cast<uint64_t>(exponent + kDecimal64Bias);
  if (coefficient < (uint64_t{1} << 53)) return sign | e << 53 | coefficient;
  return sign | uint64_t{6} << 60 | e << 50 | (coefficient - (uint64_t{1} << 53));
}

ZeqExpr* number_is(const char* column, uint8_t op, Decimal64 w) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = w;
  ZeqValue z;
  static_assert(sizeof z == sizeof v);
  std::memcpy(&z, &v, sizeof z);
  return zeq_expr_cmp_word(column, op, z);
}

ZeqExpr* text_is(uint8_t op, const char* text) {
  return zeq_expr_cmp_text("s", op, text, static_cast<uint32_t>(std::strlen(text)));
}

struct Case {
  const char* name;
  ZeqExpr* (*make)();
};

const Case kCases[] = {
    {"n = 5", [] { return number_is("n", 0, word(false, 0, 5)); }},
    {"n = 50e-1", [] { return number_is("n", 0, word(false, -1, 50)); }},
    {"n = 5000e-3", [] { return number_is("n", 0, word(false, -3, 5000)); }},
    {"n != 5", [] { return number_is("n", 1, word(false, 0, 5)); }},
    {"n = -5", [] { return number_is("n", 0, word(true, 0, 5)); }},
    {"n = 0", [] { return number_is("n", 0, word(false, 0, 0)); }},
    {"n = -0", [] { return number_is("n", 0, word(true, 0, 0)); }},
    {"n = 0e5", [] { return number_is("n", 0, word(false, 5, 0)); }},
    {"n != -0", [] { return number_is("n", 1, word(true, 0, 0)); }},
    {"n = 1e3", [] { return number_is("n", 0, word(false, 3, 1)); }},
    {"n = 1000", [] { return number_is("n", 0, word(false, 0, 1000)); }},
    {"n = 25e-1", [] { return number_is("n", 0, word(false, -1, 25)); }},
    {"n = 9.999999999999999", [] { return number_is("n", 0, word(false, -15, 9999999999999999)); }},
    {"n = 1735 (one plain row)", [] { return zeq_expr_cmp_number("n", 0, 1735); }},
    {"n = 7.5 (no row)", [] { return zeq_expr_cmp_number("n", 0, 7.5); }},
    {"n = 5 or n = 1000",
     [] { return zeq_expr_or(number_is("n", 0, word(false, 0, 5)), zeq_expr_cmp_number("n", 0, 1000)); }},
    {"n >= 1300 and n < 1400",
     [] { return zeq_expr_and(zeq_expr_cmp_number("n", 3, 1300), zeq_expr_cmp_number("n", 4, 1400)); }},
    {"n > 2.5", [] { return zeq_expr_cmp_number("n", 2, 2.5); }},
    {"s = \"apple\"", [] { return text_is(0, "apple"); }},
    {"s = \"STRASSE\"", [] { return text_is(0, "STRASSE"); }},
    {"s = \"straße\"", [] { return text_is(0, "straße"); }},
    {"s != \"APPLE\"", [] { return text_is(1, "APPLE"); }},
    {"s = \"apple\" or n = -0", [] { return zeq_expr_or(text_is(0, "apple"), number_is("n", 0, word(true, 0, 0))); }},
};

class ValueFilterCounts : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_value_filter_counts");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    exec(db_, "table/create t [id: number n: number s: text pad: text]");
    // Every row holds its own number and text but for two stretches of
    // pages: one of numbers of many scales and signs, one of texts that fold
    // alike, so that the value filters leave those pages alone.
    static const char* numbers[] = {"5",   "5.0",  "0.5e1", "50e-1", "-5",  "0",     "-0",
                                    "0.0", "-0.0", "1e3",   "1000",  "2.5", "25e-1", "9.999999999999999"};
    static const char* texts[] = {"\"apple\"", "\"APPLE\"", "\"Apple\"", "\"straße\"", "\"STRASSE\"", "\"Strasse\""};
    std::string batch;
    for (uint32_t id = 1; id <= kRows; ++id) {
      const bool special_n = id >= 1200 && id < 1500;
      const bool special_s = id >= 2100 && id < 2400;
      batch += "[id: " + std::to_string(id);
      if (id % 17 != 0) batch += " n: " + (special_n ? std::string(numbers[id % 14]) : std::to_string(id));
      if (id % 19 != 0) batch += " s: " + (special_s ? std::string(texts[id % 6]) : "\"w" + std::to_string(id) + "\"");
      batch += " pad: \"" + std::string(700, 'p') + "\"] ";
      if (id % 250 == 0) {
        exec(db_, "insert t [" + batch + "]");
        batch.clear();
      }
    }
  }
  void TearDown() override {
    zeq_close(db_);
    std::remove(path_.c_str());
    reset_stats_settings();
    set_stored_cell_shortcuts(true);
  }

  // The count with the given settings, the statistics and the row tests
  // put back after.
  int64_t count(const Case& c, bool stats, bool shortcuts) {
    zeq_set_stats(stats ? 1 : 0);
    set_stored_cell_shortcuts(shortcuts);
    const int64_t n = zeq_count_where(db_, zeq_expr_filter(zeq_expr_scan(db_, "t"), c.make()));
    set_stored_cell_shortcuts(true);
    zeq_set_stats(1);
    return n;
  }

  void check_all(const char* when) {
    for (const Case& c : kCases) {
      // The general evaluator over every row is the reference.
      const int64_t want = count(c, false, false);
      ASSERT_GE(want, 0) << c.name << " " << when << ": " << zeq_last_error_message(db_);
      EXPECT_EQ(count(c, true, true), want) << c.name << " " << when;
      EXPECT_EQ(count(c, true, false), want) << c.name << " " << when;
      EXPECT_EQ(count(c, false, true), want) << c.name << " " << when;
    }
  }

  static constexpr uint32_t kRows = 3000;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

TEST_F(ValueFilterCounts, CountsEqualTheGeneralEvaluatorsAsTheTableChanges) {
  // The first pass builds the value filters from the pages it reads.
  check_all("while the filters are built");
  check_all("committed");
  // Numbers of each scale count as one value: 14 spellings cycle through
  // 300 rows, some without a value.
  EXPECT_GT(count(kCases[0], true, true), 40);
  EXPECT_EQ(count(kCases[0], true, true), count(kCases[1], true, true));
  EXPECT_EQ(count(kCases[5], true, true), count(kCases[6], true, true));
  EXPECT_EQ(count(kCases[9], true, true), count(kCases[10], true, true));
  EXPECT_EQ(count(kCases[13], true, true), 1);
  EXPECT_EQ(count(kCases[14], true, true), 0);

  // Rows changed, deleted and added inside an open batch: its pages are
  // pending and read as they stand in the batch.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  exec(db_, "change t [n: 50e-1 s: \"APPLE\"] where [id >= 100 and id < 130]");
  exec(db_, "delete t where [id >= 1200 and id < 1260]");
  exec(db_, "insert t [[id: 5001 n: -0 s: \"Straße\"] [id: 5002 n: 5 s: \"apple\"] [id: 5003]]");
  check_all("in a batch");
  ASSERT_EQ(zeq_rollback(db_), 0);
  check_all("after the rollback");

  ASSERT_EQ(zeq_batch_begin(db_), 0);
  exec(db_, "delete t where [id >= 1300 and id < 1330]");
  exec(db_, "change t [n: -0.0] where [id = 2950]");
  ASSERT_EQ(zeq_commit(db_), 0);
  check_all("after the commit");

  // A page rewritten after its summary was made.
  exec(db_, "change t [n: 5 s: \"strasse\"] where [id = 17 or id = 2999]");
  check_all("pages rewritten since their summaries");
}

TEST_F(ValueFilterCounts, TheWorkBudgetStopsACountWithOrWithoutTheRowTest) {
  check_all("building the filters");
  std::vector<int64_t> unbounded;
  for (const Case& c : kCases) unbounded.push_back(count(c, true, true));
  ASSERT_EQ(zeq_set_query_budget(db_, 5), 0);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const int64_t tested = count(kCases[i], true, true);
    EXPECT_EQ(tested, count(kCases[i], true, false)) << kCases[i].name;
    // More rows than the budget counted means more visited.
    if (unbounded[i] > 5) {
      EXPECT_EQ(tested, -41001) << kCases[i].name;
    }
  }
  ASSERT_EQ(zeq_set_query_budget(db_, 0), 0);
  check_all("without a budget");
}

}  // namespace
}  // namespace zeq
