// The first rows of a sort taken through the top-k (whose scan refuses rows
// that cannot beat its worst kept key) against the same rows cut from the
// full sort, which reads every row: ties at the bound, zero written as -0,
// 0.00 and 0, none, large and negative numbers, deleted rows and the
// uncommitted writes of an open batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ev_table_fixture.h"
#include "zeq.h"

namespace zeq {
namespace {

// The amount of row n: few distinct values, so that every cut meets ties.
std::string amount_of(int n) {
  switch (n % 17) {
    case 0: return "";  // none
    case 1: return "-0";
    case 2: return "0.00";
    case 3: return "0";
    case 4: return "9999999999999999";
    case 5: return "-999999999999999.9";
    default: return std::to_string((n * 37) % 23 - 11) + "." + std::to_string(n % 3);
  }
}

class TopRowsTest : public test::EvTableTest {
 protected:
  void SetUp() override {
    create_ev("top.zeq");
    insert(0, 4000);
  }

  void insert(int from, int to) {
    std::string text = "insert ev [";
    for (int n = from; n < to; ++n) {
      const std::string a = amount_of(n);
      text += "[n: " + std::to_string(n) + (a.empty() ? "" : " amount: " + a) + " note: \"r" + std::to_string(n) +
              "\"]";
    }
    text += "]";
    ASSERT_EQ(zeq_dsl_exec(db_, text.c_str(), -1), to - from) << zeq_last_error_message(db_);
  }

  std::vector<int64_t> ns(const std::string& text) {
    std::vector<int64_t> out;
    ZeqResult* r = zeq_dsl_open(db_, text.c_str(), -1);
    EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(db_);
    if (r == nullptr) return out;
    while (zeq_result_next(r) == 1) {
      double n = 0;
      int32_t state = 0;
      EXPECT_EQ(zeq_result_get_number(r, 0, &n, &state), 0);
      out.push_back(static_cast<int64_t>(n));
    }
    zeq_result_close(r);
    return out;
  }

  // Every cut of every order: the top-k's rows are the full sort's.
  void expect_cuts_agree(const char* when) {
    const char* const orders[] = {"amount desc", "amount asc", "amount desc note desc", "amount asc n desc"};
    const int takes[][2] = {{1, 0}, {3, 0}, {10, 0}, {10, 7}, {50, 0}, {300, 25}, {5000, 0}};
    for (const char* order : orders) {
      const std::vector<int64_t> all = ns(std::string("from ev sort [") + order + "] show [n]");
      ASSERT_FALSE(all.empty());
      for (const auto& t : takes) {
        const std::string text = std::string("from ev sort [") + order + "] take " + std::to_string(t[0]) +
                                 (t[1] != 0 ? " skip " + std::to_string(t[1]) : "") + " show [n]";
        const size_t from = std::min<size_t>(t[1], all.size());
        const size_t to = std::min<size_t>(from + t[0], all.size());
        const std::vector<int64_t> cut(all.begin() + from, all.begin() + to);
        EXPECT_EQ(ns(text), cut) << when << ": " << text;
      }
    }
  }
};

TEST_F(TopRowsTest, CutsAgreeWithTheFullSort) { expect_cuts_agree("stored"); }

TEST_F(TopRowsTest, CutsAgreeAfterDeletesAndInsideAnOpenBatch) {
  // The largest and smallest amounts go, so the bound moves past them.
  remove_where(zeq_expr_cmp_number("amount", 2, 1e15));
  remove_where(zeq_expr_cmp_number("n", 4, 40));
  expect_cuts_agree("after deletes");

  ASSERT_EQ(zeq_batch_begin(db_), 0);
  insert(4000, 4300);  // brings the large amounts back, uncommitted
  remove_where(zeq_expr_cmp_number("amount", 4, -1e14));
  ZeqExpr* value = zeq_expr_literal_number(11);
  const ZeqFieldPatch patch = zeq_field_patch(1, value);
  uint64_t total = 0;
  ASSERT_EQ(zeq_update_where(db_, zeq_expr_filter(zeq_expr_scan(db_, "ev"), zeq_expr_cmp_number("n", 4, 300)), &patch,
                             1, &total),
            0)
      << zeq_last_error_message(db_);
  zeq_expr_free(value);
  expect_cuts_agree("inside the batch");
  EXPECT_EQ(ns("from ev sort [amount desc] take 1 show [n]"), (std::vector<int64_t>{4016}));
  ASSERT_EQ(zeq_rollback(db_), 0);
  expect_cuts_agree("after the rollback");
}

}  // namespace
}  // namespace zeq
