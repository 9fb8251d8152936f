// Where filters under reduce and group through zeq.h against the sqlite3
// library, with the handle's column path on and off. The filters cover each
// shape the column path tests a page at a time (number ranges and equality
// against literals of other exponents, the large decimal form, the literal
// on the left, folded text (in)equality, missing cells, and/or/not) and
// those it leaves to the row evaluator, over rows spread across several
// pages, some deleted and their slots taken again. Both paths must give
// sqlite's count and sums, and the same numbers as each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "../exec/cursor_fixture.h"
#include "api/export_frame.h"
#include "zeq.h"

namespace zeq::cursortest {
namespace {

#if ZEQ_HAVE_SQLITE3

// Number spellings of one value and of others: exponents differ between
// cells of equal value, and the last ones need the large decimal form.
const char* const kSpellings[] = {"0",
                                  "3",
                                  "3.0",
                                  "3.00",
                                  "-3",
                                  "12.5",
                                  "12.50",
                                  "-12.5",
                                  "0.001",
                                  "1234567890123456",
                                  "-1234567890123456",
                                  "9999999999999999",
                                  "7"};

// Kinds around the lengths the text test reads as one or two words, with
// the characters next to A-Z and a-z that folding must leave alone.
const char* const kLongKinds[] = {"k@[`{Z3",         "k@[`{Z3x",         "K@[`{z3xY",
                                  "KIND_LONG_TEXT3", "kind_long_text_3", "Kind_Long_Text_3x"};

// Bit 0x20 parts the cases of a letter: 'K' is 0x4B and 'k' is 0x6B. The letter check is needed
// because the same flip would turn '@' into '`' and '[' into '{', which are different characters
// and not two cases of one.
std::string flip_case(std::string text, std::mt19937& random) {
  for (char& c : text) {
    if (random() % 2 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = static_cast<char>(c ^ 0x20);
  }
  return text;
}

// Each row goes into sqlite during the loop, while the zeq statement for all of them is only
// returned; the two tables agree once the caller has executed it. Cells left out of the zeq text
// are NULL in sqlite.
std::string insert_rows(sqlite3* lite, std::mt19937& random, int64_t first, int64_t count) {
  std::string insert = "insert items [";
  for (int64_t id = first; id < first + count; ++id) {
    const bool has_amount = random() % 11 != 0;
    // Gives amounts from -500.00 to 1499.99, so the filters' bounds around 0, 250.5 and 500 each
    // have rows on both sides.
    const int64_t cents = static_cast<int64_t>(random() % 200000) - 50000;
    char amount[32];
    std::snprintf(amount, sizeof(amount), "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(cents) / 100), static_cast<long long>(std::llabs(cents) % 100));
    const bool has_x = random() % 13 != 0;
    const char* x = kSpellings[random() % std::size(kSpellings)];
    const bool has_kind = random() % 17 != 0;
    std::string kind = "k" + std::to_string(random() % 6);
    if (random() % 3 == 0) kind[0] = 'K';
    // Replaces the short kind in about one row of five. The random case makes equal texts differ
    // in their bytes, so a match has to come from folding.
    if (random() % 5 == 0) kind = flip_case(kLongKinds[random() % std::size(kLongKinds)], random);
    // Non-ASCII texts fold beyond what sqlite's NOCASE knows.
    if (random() % 23 == 0) kind = random() % 2 == 0 ? "k\u00e41" : "K\u00c41";
    // The Kelvin sign folds to k: three bytes equal to one letter.
    std::string lite_kind = kind;
    if (random() % 29 == 0) {
      // sqlite folds ASCII only, so it gets a plain K where zeq gets the Kelvin sign. With the
      // digit 3 both rows must match kind = "k3", one by its bytes and the other by the wider
      // folding.
      lite_kind = "K" + std::to_string(random() % 6);
      kind = "\u212a" + lite_kind.substr(1);
    }
    const bool flag = random() % 2 == 0;
    std::string row = "[id: " + std::to_string(id);
    if (has_amount) row += std::string(" amount: ") + amount;
    if (has_x) row += std::string(" x: ") + x;
    if (has_kind) row += " kind: \"" + kind + "\"";
    row += std::string(" flag: ") + (flag ? "true" : "false") + "]";
    insert += row;
    // The kinds contain no single quote, so they can stand in the SQL text without escaping. A new
    // spelling that has one would need it doubled.
    const std::string sql = "INSERT INTO items VALUES (" + std::to_string(id) + ", " +
                            (has_amount ? amount : std::string("NULL")) + ", " + (has_x ? x : "NULL") + ", " +
                            (has_kind ? "'" + lite_kind + "'" : std::string("NULL")) + ", " + (flag ? "1" : "0") + ")";
    EXPECT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  return insert + "]";
}

// The three numbers of a result's first row. ok tells a row with count 0 from a query that gave no
// row or did not open.
struct Answer {
  double n = 0;
  double s = NAN;  // NAN: no value
  double t = NAN;
  bool ok = false;
};

// Turns a cell without a value into NAN, so that a missing sum stays distinct from a sum of 0.
double zeq_number(ZeqResult* r, int32_t column) {
  double x = 0;
  int32_t state = 0;
  EXPECT_EQ(zeq_result_get_number(r, column, &x, &state), 0);
  return state != 0 ? NAN : x;
}

// The query must yield at least three number columns, and only its first row is read. A failed
// open returns the default Answer, whose ok is false.
Answer zeq_answer(ZeqDb* d, const std::string& text) {
  Answer a;
  ZeqResult* r = zeq_dsl_open(d, text.c_str(), -1);
  EXPECT_NE(r, nullptr) << text << ": " << zeq_last_error_message(d);
  if (r == nullptr) return a;
  if (zeq_result_next(r) == 1) {
    a.n = zeq_number(r, 0);
    a.s = zeq_number(r, 1);
    a.t = zeq_number(r, 2);
    a.ok = true;
  }
  EXPECT_EQ(zeq_last_error(d), 0) << text << ": " << zeq_last_error_message(d);
  zeq_result_close(r);
  return a;
}

Answer sqlite_answer(sqlite3* lite, const std::string& sql) {
  Answer a;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  if (sqlite3_step(s) == SQLITE_ROW) {
    a.n = static_cast<double>(sqlite3_column_int64(s, 0));
    // The type is asked first because sqlite3_column_double gives 0.0 for NULL, which would make
    // an absent sum look like a real zero.
    a.s = sqlite3_column_type(s, 1) == SQLITE_NULL ? NAN : sqlite3_column_double(s, 1);
    a.t = sqlite3_column_type(s, 2) == SQLITE_NULL ? NAN : sqlite3_column_double(s, 2);
    a.ok = true;
  }
  sqlite3_finalize(s);
  return a;
}

// Exact on purpose: the two paths must produce the same double, not merely a close one. NAN needs
// its own test since it is unequal to itself.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void expect_near(double got, double want, const std::string& what) {
  // zeq sums decimals to 16 digits, sqlite in doubles; an empty sum is none
  // in sqlite and may be zero here.
  if (std::isnan(want)) return;
  // The allowed error grows with the sum: 250000 may differ by 0.00025, while values below 1 may
  // differ by 1e-9.
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

// One condition in both languages; zeq goes inside where [ ] and sql follows WHERE. The two must
// keep the same rows even though the languages treat missing cells differently.
struct Filter {
  std::string zeq;
  std::string sql;  // empty: sqlite does not fold as zeq does, paths compared only
};

std::vector<Filter> filters(std::mt19937& random) {
  // A missing cell counts as unequal in zeq, while SQL's x != 3 gives NULL and drops the row;
  // hence IS NOT. Under a not, a comparison with a missing cell counts as false, so COALESCE makes
  // it 0 and NOT keeps the row. The order matters too: the check inside the batch takes the first
  // eight entries, which test amount and x.
  std::vector<Filter> f = {
      {"amount > 500", "amount > 500"},
      {"500 < amount", "500 < amount"},
      {"amount >= 0 and amount <= 250.5", "amount >= 0 AND amount <= 250.5"},
      {"amount < -12.25 or amount = 7", "amount < -12.25 OR amount = 7"},
      {"x = 3", "x = 3"},
      {"x = 3.000", "x = 3"},
      {"x != 3", "x IS NOT 3"},
      {"x = 12.5", "x = 12.5"},
      {"x > -12.5 and x < 12.5", "x > -12.5 AND x < 12.5"},
      {"x >= 1234567890123456", "x >= 1234567890123456"},
      {"x = 9999999999999999", "x = 9999999999999999"},
      {"x < 9999999999999999", "x < 9999999999999999"},
      {"x > -1234567890123456", "x > -1234567890123456"},
      {"x <= 0.001", "x <= 0.001"},
      {"0 = x", "0 = x"},
      {"kind = \"k3\"", "kind = 'k3'"},
      {"kind = \"K3\" and amount > 100", "kind = 'K3' AND amount > 100"},
      {"\"k1\" = kind", "'k1' = kind"},
      {"kind != \"k2\"", "kind IS NOT 'k2'"},
      {"kind > \"k3\"", "kind > 'k3'"},
      {"kind = \"k9\"", "kind = 'k9'"},
      {"kind = \"\"", "kind = ''"},
      {"kind = \"K@[`{z3\"", "kind = 'K@[`{z3'"},
      {"kind = \"k@[`{z3X\"", "kind = 'k@[`{z3X'"},
      {"kind != \"k@[`{z3xy\"", "kind IS NOT 'k@[`{z3xy'"},
      {"kind = \"kind_long_text3\"", "kind = 'kind_long_text3'"},
      {"kind = \"KIND_LONG_TEXT_3\" and amount > 0", "kind = 'KIND_LONG_TEXT_3' AND amount > 0"},
      {"kind = \"kind_long_text_3X\"", "kind = 'kind_long_text_3X'"},
      {"kind = \"kind_long_text_\"", "kind = 'kind_long_text_'"},
      {"kind = \"k\u00c41\"", ""},
      {"kind != \"K\u00e41\" and amount < 0", ""},
      {"amount > 500 and kind = \"k4\"", "amount > 500 AND kind = 'k4'"},
      {"amount > 500 or kind = \"k4\"", "amount > 500 OR kind = 'k4'"},
      {"not (amount > 500)", "NOT COALESCE(amount > 500, 0)"},
      {"not (kind = \"k0\" or x = 3)", "NOT (COALESCE(kind = 'k0', 0) OR COALESCE(x = 3, 0))"},
      {"amount = none", "amount IS NULL"},
      {"amount != none and x = none", "amount IS NOT NULL AND x IS NULL"},
      {"flag", "flag = 1"},
      {"flag = true and x > 3", "flag = 1 AND x > 3"},
      {"amount > 100000000", "amount > 100000000"},
      {"amount > -100000000 or amount = none", "amount > -100000000 OR amount IS NULL"},
      {"id > 2500 and id < 9000", "id > 2500 AND id < 9000"},
  };
  // Adds comparisons with drawn bounds from -500.5 to 1499.5. The literals have one decimal and
  // the amount cells two, so an equal pair such as 12.5 and 12.50 is written with different
  // exponents.
  for (int i = 0; i < 12; ++i) {
    const int t = static_cast<int>(random() % 2000) - 500;
    const char* const ops[] = {"=", "!=", ">", ">=", "<", "<="};
    const char* op = ops[random() % 6];
    const std::string z = std::string("amount ") + op + " " + std::to_string(t) + ".5";
    const std::string sql_op = std::string(op) == "!=" ? "IS NOT" : op;
    f.push_back({z, "amount " + sql_op + " " + std::to_string(t) + ".5"});
  }
  return f;
}

TEST(ColumnWhereOracle, FiltersUnderReduceAndGroupGiveSqlitesAnswersOnBothPaths) {
  CursorDb db({{"id", 1}, {"amount", 1, 2}, {"x", 1}, {"kind", 4}, {"flag", 3}});
  ZeqDb* d = as_public(db.handle());
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite, "CREATE TABLE items(id INTEGER, amount REAL, x NUMERIC, kind TEXT COLLATE NOCASE, flag INTEGER)",
               nullptr, nullptr, nullptr);
  std::mt19937 random(7919);
  // Enough rows for several pages, with holes the later rows fill.
  for (int64_t first = 1; first <= 12000; first += 3000) {
    ASSERT_EQ(zeq_dsl_exec(d, insert_rows(lite, random, first, 3000).c_str(), -1), 3000) << zeq_last_error_message(d);
  }
  // The number of deleted rows is only required to be positive. Whether the same rows went on both
  // sides shows in the counts compared with sqlite below.
  ASSERT_GT(zeq_dsl_exec(d, "delete items where [id % 5 = 0 or (id > 4000 and id < 4600)]", -1), 0)
      << zeq_last_error_message(d);
  sqlite3_exec(lite, "DELETE FROM items WHERE id % 5 = 0 OR (id > 4000 AND id < 4600)", nullptr, nullptr, nullptr);
  ASSERT_EQ(zeq_dsl_exec(d, insert_rows(lite, random, 12001, 2500).c_str(), -1), 2500) << zeq_last_error_message(d);

  // Runs each filter under a plain reduce and then under a group, on both paths. The paths are
  // compared with each other first, exactly; after that the column path's answer is compared with
  // sqlite's.
  const auto check = [&](const std::vector<Filter>& all) {
    for (const Filter& f : all) {
      const std::string zeq = "from items where [" + f.zeq + "] reduce [n: count() s: sum(amount) t: sum(x)]";
      Answer by_path[2];
      for (int32_t path = 1; path >= 0; --path) {
        ASSERT_EQ(zeq_set_column_path(d, path), 0);
        by_path[path] = zeq_answer(d, zeq);
        // A reduce without a group must give a row even when the filter keeps nothing, as with
        // kind = "k9"; its count is then 0.
        ASSERT_TRUE(by_path[path].ok) << zeq << " (path " << path << ")";
      }
      EXPECT_EQ(by_path[1].n, by_path[0].n) << zeq;
      EXPECT_TRUE(same(by_path[1].s, by_path[0].s)) << zeq << ": " << by_path[1].s << " / " << by_path[0].s;
      EXPECT_TRUE(same(by_path[1].t, by_path[0].t)) << zeq << ": " << by_path[1].t << " / " << by_path[0].t;
      // Filters without SQL end here, so they get no grouped check either.
      if (f.sql.empty()) continue;
      const Answer want = sqlite_answer(lite, "SELECT count(*), sum(amount), sum(x) FROM items WHERE " + f.sql);
      ASSERT_TRUE(want.ok) << f.sql;
      // Only path 1 is held against sqlite, because the checks above already tie path 0 to the
      // same numbers.
      EXPECT_EQ(by_path[1].n, want.n) << zeq << "\n" << f.sql;
      expect_near(by_path[1].s, want.s, zeq);
      expect_near(by_path[1].t, want.t, zeq);

      // The same filter under a group: each group's count and sum.
      const std::string grouped = "from items where [" + f.zeq + "] group [flag] reduce [n: count() s: sum(amount)]";
      // Each group adds three numbers in a row: flag, count, sum. Two groups might give 0, 40,
      // 1.5, 1, 60, 2.5.
      std::vector<double> rows[2];
      for (int32_t path = 1; path >= 0; --path) {
        ASSERT_EQ(zeq_set_column_path(d, path), 0);
        ZeqResult* r = zeq_dsl_open(d, grouped.c_str(), -1);
        ASSERT_NE(r, nullptr) << grouped << ": " << zeq_last_error_message(d);
        while (zeq_result_next(r) == 1) {
          int32_t flag = 0;
          int32_t state = 0;
          EXPECT_EQ(zeq_result_get_bool(r, 0, &flag, &state), 0);
          rows[path].push_back(flag);
          rows[path].push_back(zeq_number(r, 1));
          rows[path].push_back(zeq_number(r, 2));
        }
        EXPECT_EQ(zeq_last_error(d), 0) << grouped << ": " << zeq_last_error_message(d);
        zeq_result_close(r);
      }
      // Must be fatal, since the loop below uses one index for both vectors.
      ASSERT_EQ(rows[1].size(), rows[0].size()) << grouped;
      for (size_t i = 0; i < rows[1].size(); ++i) EXPECT_TRUE(same(rows[1][i], rows[0][i])) << grouped << " @" << i;
      double total = 0;
      // Starting at 1 in steps of 3 picks the counts, 40 + 60 = 100 in the example above. Each row
      // has a flag and so falls into one group, which makes the total equal the ungrouped count;
      // with no groups it is 0.
      for (size_t i = 1; i < rows[1].size(); i += 3) total += rows[1][i];
      EXPECT_EQ(total, want.n) << grouped;
    }
  };
  // Drawn before the batch starts, so the filters checked inside it are the same texts that ran on
  // the committed rows.
  const std::vector<Filter> all = filters(random);
  check(all);
  // Rows of a batch not yet committed are read through its own pages.
  ASSERT_EQ(zeq_batch_begin(d), 0);
  sqlite3_exec(lite, "BEGIN", nullptr, nullptr, nullptr);
  ASSERT_EQ(zeq_dsl_exec(d, insert_rows(lite, random, 14501, 900).c_str(), -1), 900) << zeq_last_error_message(d);
  ASSERT_GT(zeq_dsl_exec(d, "delete items where [id % 7 = 0]", -1), 0) << zeq_last_error_message(d);
  sqlite3_exec(lite, "DELETE FROM items WHERE id % 7 = 0", nullptr, nullptr, nullptr);
  // Eight filters suffice to run the batch's own rows through both paths; each costs four zeq
  // queries.
  check({all.begin(), all.begin() + 8});
  ASSERT_EQ(zeq_rollback(d), 0);
  ASSERT_EQ(zeq_set_column_path(d, 1), 0);
  // sqlite's transaction is still open here; closing the connection rolls it back.
  sqlite3_close(lite);
}

// c x 10^e written out, with `pad` trailing zeros more: one value in
// several exponents.
std::string spelled(int64_t c, int e, int pad) {
  // The padding zeros multiply the digits by ten each, and lowering e by the same number undoes
  // that. For c = 7, e = 0, pad = 2 the digits are "700" and e is -2, which gives "7.00".
  std::string digits = std::to_string(std::llabs(c)) + std::string(static_cast<size_t>(pad), '0');
  e -= pad;
  if (e >= 0) {
    digits += std::string(static_cast<size_t>(e), '0');
  } else {
    const size_t point = static_cast<size_t>(-e);
    // Zeros in front guarantee a digit before the point. For c = 5 and e = -3, "5" becomes "0005"
    // and the point then goes in after the first zero: "0.005".
    if (digits.size() <= point) digits = std::string(point - digits.size() + 1, '0') + digits;
    digits.insert(digits.size() - point, ".");
  }
  // The sign comes last, so that the zeros put in front land between it and the digits.
  return (c < 0 ? "-" : "") + digits;
}

// Number cells and literals of many exponents, either sign, compared by
// every operator: the cut each exponent of the cells gets must place every
// cell as the decimal comparison does.
TEST(ColumnWhereOracle, NumbersOfManyExponentsCompareAsDecimals) {
  CursorDb db({{"id", 1}, {"y", 1}});
  ZeqDb* d = as_public(db.handle());
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  sqlite3_exec(lite, "CREATE TABLE items(id INTEGER, y NUMERIC)", nullptr, nullptr, nullptr);
  std::mt19937 random(1009);
  // Draws a coefficient from -10000 to 10000, an exponent from -6 to 2 and up to two padding
  // zeros, so a number has at most eight decimals and lies within a million of zero. Cells and
  // literals both come from it, which lets equal values meet in different spellings.
  const auto number = [&] {
    const int64_t c = static_cast<int64_t>(random() % 20001) - 10000;
    return spelled(c, static_cast<int>(random() % 9) - 6, static_cast<int>(random() % 3));
  };
  std::string insert = "insert items [";
  for (int id = 1; id <= 6000; ++id) {
    const bool has = random() % 15 != 0;
    const std::string y = number();
    insert += "[id: " + std::to_string(id) + (has ? " y: " + y : std::string()) + "]";
    const std::string sql = "INSERT INTO items VALUES (" + std::to_string(id) + ", " + (has ? y : "NULL") + ")";
    ASSERT_EQ(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  ASSERT_EQ(zeq_dsl_exec(d, (insert + "]").c_str(), -1), 6000) << zeq_last_error_message(d);
  const char* const ops[] = {"=", "!=", ">", ">=", "<", "<="};
  for (int q = 0; q < 60; ++q) {
    const char* op = ops[random() % 6];
    const std::string literal = number();
    const bool left = random() % 2 == 0;
    // The operator is not mirrored when the literal moves to the left: 3 < y then asks the
    // opposite of y < 3, and both languages get the same order of operands.
    const std::string z = left ? literal + " " + op + " y" : "y " + std::string(op) + " " + literal;
    const std::string sql_op = std::string(op) == "!=" ? "IS NOT" : op;
    const std::string sql = left ? literal + " " + sql_op + " y" : "y " + sql_op + " " + literal;
    // The sum of ids identifies the rows kept: two filters may keep equally many rows, but
    // swapping one row for another changes this sum.
    const std::string text = "from items where [" + z + "] reduce [n: count() s: sum(y) t: sum(id)]";
    Answer by_path[2];
    for (int32_t path = 1; path >= 0; --path) {
      ASSERT_EQ(zeq_set_column_path(d, path), 0);
      by_path[path] = zeq_answer(d, text);
    }
    const Answer want = sqlite_answer(lite, "SELECT count(*), sum(y), sum(id) FROM items WHERE " + sql);
    EXPECT_EQ(by_path[1].n, by_path[0].n) << text;
    EXPECT_TRUE(same(by_path[1].s, by_path[0].s)) << text;
    EXPECT_EQ(by_path[1].n, want.n) << text << "\n" << sql;
    // The ids of all 6000 rows add up to 18003000, so the tolerance is at most about 0.018, and a
    // difference of a single id still fails.
    expect_near(by_path[1].t, want.t, text);
  }
  ASSERT_EQ(zeq_set_column_path(d, 1), 0);
  sqlite3_close(lite);
}

// Every row the scan visits counts against the work budget on both paths,
// whether the filter keeps it or not.
TEST(ColumnWhereOracle, TheWorkBudgetStopsBothPathsAtTheSameRow) {
  CursorDb db({{"id", 1}, {"amount", 1, 2}, {"x", 1}, {"kind", 4}, {"flag", 3}});
  ZeqDb* d = as_public(db.handle());
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  // sqlite's answers are not used in this test. The table exists because insert_rows writes each
  // row to both sides, and its five columns must match the order of the VALUES list.
  sqlite3_exec(lite, "CREATE TABLE items(id INTEGER, amount REAL, x NUMERIC, kind TEXT, flag INTEGER)", nullptr,
               nullptr, nullptr);
  std::mt19937 random(31);
  ASSERT_EQ(zeq_dsl_exec(d, insert_rows(lite, random, 1, 6000).c_str(), -1), 6000) << zeq_last_error_message(d);
  for (const char* text : {"from items where [amount > 0] reduce [n: count() s: sum(amount)]",
                           "from items group [kind] reduce [n: count() s: sum(amount)]"}) {
    for (int32_t path = 1; path >= 0; --path) {
      ASSERT_EQ(zeq_set_column_path(d, path), 0);
      // With 6000 rows stored, 6000 is just enough, 5999 is one row short, and 1500 runs out long
      // before the end.
      for (const uint64_t budget : {uint64_t{6000}, uint64_t{5999}, uint64_t{1500}}) {
        ASSERT_EQ(zeq_set_query_budget(d, budget), 0);
        ZeqResult* r = zeq_dsl_open(d, text, -1);
        // The budget may run out while the query opens or at the first step. Negating the handle's
        // error code gives both cases the same form, so either one satisfies the check for -41001.
        int32_t step = r != nullptr ? zeq_result_next(r) : -zeq_last_error(d);
        if (r != nullptr) zeq_result_close(r);
        if (budget >= 6000) {
          EXPECT_EQ(step, 1) << text << " (path " << path << ", budget " << budget << ")";
        } else {
          EXPECT_EQ(step, -41001) << text << " (path " << path << ", budget " << budget << ")";
        }
      }
    }
  }
  ASSERT_EQ(zeq_set_query_budget(d, 0), 0);
  ASSERT_EQ(zeq_set_column_path(d, 1), 0);
  sqlite3_close(lite);
}

#else
// Without sqlite3 the tests above are not built, and this one reports the skip for the whole file.
TEST(ColumnWhereOracle, FiltersUnderReduceAndGroupGiveSqlitesAnswersOnBothPaths) {
  GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)";
}
#endif

}  // namespace
}  // namespace zeq::cursortest
