// Window functions and prev/next read through the exported cursor calls, as
// a host reads them, against a model of the same rows: running sums,
// neighbours, grouped row numbers and totals per row, and the same values
// after a sort above the window.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../exec/cursor_fixture.h"
#include "api/export_frame.h"
#include "zeq.h"

namespace zeq::cursortest {
namespace {

struct Item {
  int64_t id;
  bool has_amount;
  int64_t amount;
  std::string kind;
};

// Ids run from 1 to 300, so rows[i] holds id i + 1. A multiple of 7 has no amount, and kinds
// repeat with period 4: id 1 gets 37 and "k1", id 2 gets 74 % 50 = 24 and "k2", id 7 gets no
// amount and "k3".
std::vector<Item> items() {
  std::vector<Item> out;
  for (int64_t i = 1; i <= 300; ++i) out.push_back({i, i % 7 != 0, (i * 37) % 50, "k" + std::to_string(i % 4)});
  return out;
}

std::string insert_text(const std::vector<Item>& rows) {
  std::string text = "insert items [";
  for (const Item& r : rows) {
    // A row without an amount leaves the column out rather than writing 0, as in [id: 7 kind:
    // "k3"].
    text += "[id: " + std::to_string(r.id) + (r.has_amount ? " amount: " + std::to_string(r.amount) : "") +
            " kind: \"" + r.kind + "\"]";
  }
  return text + "]";
}

// A number cell: its value, or NaN for none.
double number_at(ZeqResult* r, int32_t column) {
  double v = 0;
  int32_t state = 0;
  // The return code tells whether the read worked and state whether the cell holds a number, so
  // the two are checked apart.
  EXPECT_EQ(zeq_result_get_number(r, column, &v, &state), 0);
  return state == 0 ? v : std::nan("");
}

// NaN compares unequal even to itself, so an absent cell needs its own test; want is ignored then.
void expect_cell(double got, bool present, double want, const std::string& what) {
  if (!present) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

TEST(WindowCalls, RunningSumsRanksAndNeighboursReadThroughACursor) {
  CursorDb db({{"id", 1}, {"amount", 1}, {"kind", 4}});
  ZeqDb* d = as_public(db.handle());
  const std::vector<Item> rows = items();
  ASSERT_EQ(zeq_dsl_exec(d, insert_text(rows).c_str(), -1), 300) << zeq_last_error_message(d);
  ZeqResult* r = zeq_dsl_open(d,
                              "from items sort [id asc] show [id rs: running-sum(amount) p: prev(amount) "
                              "n: next(id, [kind], step: 2) g: row-number([kind]) t: sum(amount, [kind])]",
                              -1);
  ASSERT_NE(r, nullptr) << zeq_last_error_message(d);
  int64_t sum = 0;
  std::vector<int64_t> kind_totals(4, 0), kind_rows(4, 0);
  for (const Item& it : rows) {
    // The totals are summed before the cursor is read because t gives a row the sum over its whole
    // kind, later rows included.
    if (it.has_amount) kind_totals[static_cast<size_t>(it.id % 4)] += it.amount;
  }
  size_t i = 0;
  while (zeq_result_next(r) == 1) {
    ASSERT_LT(i, rows.size());
    const Item& it = rows[i];
    const std::string at = "row " + std::to_string(it.id);
    // Added before the comparison, since the running sum includes the current row. Id 7 has no
    // amount and so repeats the sum of id 6.
    if (it.has_amount) sum += it.amount;
    EXPECT_EQ(number_at(r, 0), static_cast<double>(it.id)) << at;
    expect_cell(number_at(r, 1), true, static_cast<double>(sum), at + " running sum");
    // The first row has no neighbour and id 8 follows a row without an amount, so both expect an
    // empty cell. The second i > 0 test keeps rows[i - 1] from being read at i = 0.
    expect_cell(number_at(r, 2), i > 0 && rows[i - 1].has_amount, i > 0 ? rows[i - 1].amount : 0, at + " prev");
    // Rows of one kind are 4 ids apart, so step 2 lands 8 ids on. Id 292 sees 300, while id 293 (i
    // = 292, 292 + 8 = 300) is past the end and expects none.
    expect_cell(number_at(r, 3), i + 8 < rows.size(), static_cast<double>(it.id + 8), at + " next of its kind");
    expect_cell(number_at(r, 4), true, static_cast<double>(++kind_rows[static_cast<size_t>(it.id % 4)]),
                at + " row number");
    expect_cell(number_at(r, 5), true, static_cast<double>(kind_totals[static_cast<size_t>(it.id % 4)]),
                at + " kind total");
    ++i;
  }
  // The loop stops at any result other than 1, an error included, so the count shows whether the
  // cursor reached the end.
  EXPECT_EQ(i, rows.size()) << zeq_last_error_message(d);
  zeq_result_close(r);

  // Sorted again above the window, every row keeps its own window values.
  r = zeq_dsl_open(d, "from items sort [id asc] show [id rs: running-sum(amount)] sort [id desc]", -1);
  ASSERT_NE(r, nullptr) << zeq_last_error_message(d);
  std::vector<int64_t> prefix;
  sum = 0;
  // prefix[k] is the sum over the first k + 1 rows in ascending id order, whatever order they are
  // read in later.
  for (const Item& it : rows) prefix.push_back(sum += it.has_amount ? it.amount : 0);
  // Starts one past the end and is lowered before use, so the first row read is compared with
  // rows[299], id 300. The check above the decrement keeps the unsigned index from wrapping if too
  // many rows come.
  size_t back = rows.size();
  while (zeq_result_next(r) == 1) {
    ASSERT_GT(back, 0u);
    --back;
    EXPECT_EQ(number_at(r, 0), static_cast<double>(rows[back].id));
    EXPECT_EQ(number_at(r, 1), static_cast<double>(prefix[back])) << "row " << rows[back].id;
  }
  EXPECT_EQ(back, 0u);
  zeq_result_close(r);
}

}  // namespace
}  // namespace zeq::cursortest
