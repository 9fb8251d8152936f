// Count, delete and update by condition against the sqlite3 library on the
// same generated rows: for a where clause on every column type, the count
// equals sqlite's COUNT(*), and after a delete or an update (in a batch or
// on its own) the table holds exactly what sqlite's table holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

#if ZEQ_HAVE_SQLITE3

// Days are absolute Julian days on the zeq side but offsets from this date in sqlite's table, so a
// date condition adds the constant in its tree and leaves it out of its SQL.
constexpr int32_t kMarchFirst = 2460371;  // Julian day of 2024-03-01
// "Ab" is there for case folding: it has to equal 'ab' and sort below 'b'. "b", "Ab" and "bz" all
// contain the letter that the like case searches for.
constexpr const char* kKinds[] = {"a", "b", "c", "Ab", "bz"};

struct Row {
  int n;
  const char* kind;
  // When false, amount still holds a drawn number, which must not reach either table: the insert
  // leaves the field out and sqlite gets NULL.
  bool has_amount;
  int amount;
  bool flag;
  int day;  // 0 .. 27 after March 1st
  int seconds;
};

std::vector<Row> make_rows(int count) {
  // The fixed seed gives every test the same rows. Plain remainders are used because the output of
  // mt19937 is fixed by the standard, while that of the library's distributions is not.
  std::mt19937 random(4111);
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    // The cast comes before the subtraction, since the generator's numbers are unsigned and a
    // small remainder minus 100 would wrap. Amounts run from -100 to 200, and about one row in
    // seven has none.
    rows.push_back({i, kKinds[random() % 5], random() % 7 != 0, static_cast<int>(random() % 301) - 100,
                    random() % 2 == 0, static_cast<int>(random() % 28), static_cast<int>(random() % 86400)});
  }
  return rows;
}

// Takes seconds since midnight, 0 to 86399. 45000 gives 45000 / 3600 = 12, 750 % 60 = 30 and 0, so
// "12:30:00", the bound of the time case.
std::string clock_of(int seconds) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

// One where clause, built as a tree and written for sqlite.
struct Case {
  const char* name;
  // Gets the scan and returns the tree to run, usually the scan under a filter; the "every row"
  // case returns the scan itself.
  std::function<ZeqExpr*(ZeqExpr* scan)> condition;
  const char* sql;
};

// Builds a new tree on each call, and the tests pass each tree to one zeq call only. A second call
// on the same condition needs a second tree.
ZeqExpr* filtered(ZeqDb* db, const Case& c) { return c.condition(zeq_expr_scan(db, "ev")); }

// The comparison codes read off against the SQL beside them: 0 equal, 1 not equal, 2 greater, 3 at
// least, 4 below, 5 at most, 6 contains. Order matters, because the delete and update tests run
// the cases one after another on the same table; "every row" must stay last.
std::vector<Case> cases() {
  return {
      {"number greater", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_number("amount", 2, 50)); },
       "amount > 50"},
      {"number at most", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_number("amount", 5, -10)); },
       "amount <= -10"},
      {"text equal, folded", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_text("kind", 0, "ab", 2)); },
       "kind = 'ab'"},
      {"text not equal", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_text("kind", 1, "a", 1)); },
       "kind != 'a'"},
      {"text below", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_text("kind", 4, "b", 1)); }, "kind < 'b'"},
      {"text like", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_text("kind", 6, "B", 1)); },
       "kind LIKE '%b%'"},
      {"bool", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_bool("flag", 0, 1)); }, "flag = 1"},
      {"date range",
       [](ZeqExpr* s) {
         // Both ends are included: March 11th to March 21st, which are offsets 10 and 20 in
         // sqlite's table.
         return zeq_expr_filter(s, zeq_expr_and(zeq_expr_cmp_date("day", 3, kMarchFirst + 10),
                                                zeq_expr_cmp_date("day", 5, kMarchFirst + 20)));
       },
       "day >= 10 AND day <= 20"},
      {"time", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_time("t", 4, 12, 30, 0)); }, "t < 45000"},
      {"datetime",
       [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_datetime("at", 3, kMarchFirst + 5, 8, 0, 0)); },
       "at >= 5 * 86400 + 8 * 3600"},
      {"none", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_is_none(zeq_expr_word("amount"))); },
       "amount IS NULL"},
      {"or over a none",
       [](ZeqExpr* s) {
         // A row without an amount still matches when its flag is false, as NULL OR true is true
         // in SQL. With a true flag the clause is NULL and the row stays out.
         return zeq_expr_filter(s, zeq_expr_or(zeq_expr_cmp_number("amount", 4, 0), zeq_expr_cmp_bool("flag", 0, 0)));
       },
       "amount < 0 OR flag = 0"},
      {"not", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_not(zeq_expr_cmp_text("kind", 0, "c", 1))); },
       "NOT (kind = 'c')"},
      {"nothing", [](ZeqExpr* s) { return zeq_expr_filter(s, zeq_expr_cmp_number("amount", 2, 1e9)); },
       "amount > 1000000000"},
      {"every row", [](ZeqExpr* s) { return s; }, "1"},
  };
}

class WhereOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = make_rows(1500);
    path_ = dir_.file("where.zeq");
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(zeq_dsl_exec(db_,
                           "table/create ev [n: number kind: text amount: number flag: bool day: date t: time "
                           "at: datetime]",
                           -1),
              0)
        << zeq_last_error_message(db_);
    std::string insert = "insert ev [";
    for (const Row& r : rows_) {
      char text[200];
      const std::string clock = clock_of(r.seconds);
      // A missing amount prints as two empty strings, so the field is not named at all. The day is
      // offset plus one: offset 0 becomes 2024-03-01.
      std::snprintf(text, sizeof text, "[n: %d kind: \"%s\" %s%s flag: %s day: 2024-03-%02d t: %s at: 2024-03-%02dT%s]",
                    r.n, r.kind, r.has_amount ? "amount: " : "", r.has_amount ? std::to_string(r.amount).c_str() : "",
                    r.flag ? "true" : "false", r.day + 1, clock.c_str(), r.day + 1, clock.c_str());
      insert += text;
    }
    insert += "]";
    ASSERT_EQ(zeq_dsl_exec(db_, insert.c_str(), -1), static_cast<int64_t>(rows_.size())) << zeq_last_error_message(db_);

    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    // NOCASE makes sqlite's =, != and < fold ASCII case, which the folded text cases rely on. The
    // column at counts seconds from midnight of March 1st, so day 5 at 08:00 is 460800.
    sql("CREATE TABLE ev(n INTEGER, kind TEXT COLLATE NOCASE, amount INTEGER, flag INTEGER, day INTEGER, t INTEGER, "
        "at INTEGER)");
    sql("BEGIN");
    for (const Row& r : rows_) {
      char text[200];
      std::snprintf(text, sizeof text, "INSERT INTO ev VALUES(%d, '%s', %s, %d, %d, %d, %d)", r.n, r.kind,
                    r.has_amount ? std::to_string(r.amount).c_str() : "NULL", r.flag ? 1 : 0, r.day, r.seconds,
                    r.day * 86400 + r.seconds);
      sql(text);
    }
    sql("COMMIT");
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so either handle may still be null.
  void TearDown() override {
    if (db_ != nullptr) zeq_close(db_);
    if (lite_ != nullptr) sqlite3_close(lite_);
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on with the failure
  // recorded.
  void sql(const std::string& text) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(lite_, text.c_str(), nullptr, nullptr, &error), SQLITE_OK) << text << ": " << error;
  }

  // Takes any SQL condition; "1" counts the whole table. If no row comes back the result is -1,
  // which no COUNT(*) can give.
  int64_t lite_count(const std::string& where) {
    sqlite3_stmt* st = nullptr;
    const std::string text = "SELECT COUNT(*) FROM ev WHERE " + where;
    EXPECT_EQ(sqlite3_prepare_v2(lite_, text.c_str(), -1, &st, nullptr), SQLITE_OK);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  // "n:amount" of every row, in n order.
  std::vector<std::string> lite_rows() {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lite_, "SELECT n, amount FROM ev ORDER BY n", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // The type is asked before the value is read, because sqlite reads NULL as 0 and a none
      // would then look like a real zero.
      const bool none = sqlite3_column_type(st, 1) == SQLITE_NULL;
      out.push_back(std::to_string(sqlite3_column_int64(st, 0)) + ":" +
                    (none ? "~" : std::to_string(sqlite3_column_int64(st, 1))));
    }
    sqlite3_finalize(st);
    return out;
  }

  // Writes the same "n:amount" form as lite_rows, with "~" for none, so the two lists compare
  // directly. The casts to whole numbers lose nothing, as all amounts used here are whole.
  std::vector<std::string> zeq_rows() {
    std::vector<std::string> out;
    ZeqResult* r = zeq_dsl_open(db_, "from ev sort [n asc] show [n amount]", -1);
    EXPECT_NE(r, nullptr) << zeq_last_error_message(db_);
    if (r == nullptr) return out;
    while (zeq_result_next(r) == 1) {
      double n = 0;
      double amount = 0;
      int32_t state = 0;
      int32_t amount_state = 0;
      EXPECT_EQ(zeq_result_get_number(r, 0, &n, &state), 0);
      EXPECT_EQ(zeq_result_get_number(r, 1, &amount, &amount_state), 0);
      out.push_back(std::to_string(static_cast<int64_t>(n)) + ":" +
                    (amount_state != 0 ? "~" : std::to_string(static_cast<int64_t>(amount))));
    }
    zeq_result_close(r);
    return out;
  }

  filetest::ScratchDir dir_;
  std::string path_;
  std::vector<Row> rows_;
  ZeqDb* db_ = nullptr;
  sqlite3* lite_ = nullptr;
};

TEST_F(WhereOracle, CountsAreSqlites) {
  for (const Case& c : cases()) {
    EXPECT_EQ(zeq_count_where(db_, filtered(db_, c)), lite_count(c.sql))
        << c.name << ": " << zeq_last_error_message(db_);
  }
}

TEST_F(WhereOracle, DeletesLeaveSqlitesRows) {
  int i = 0;
  for (const Case& c : cases()) {
    // Even cases run in a batch here and odd ones in the update test, so a case that both tests
    // reach is tried both ways.
    const bool batch = ++i % 2 == 0;
    // Counted before sqlite deletes, since afterwards the same condition would match nothing.
    const int64_t expected = lite_count(c.sql);
    sql(std::string("DELETE FROM ev WHERE ") + c.sql);
    if (batch) {
      ASSERT_EQ(zeq_batch_begin(db_), 0);
    }
    uint64_t total = 99;
    ASSERT_EQ(zeq_delete_where(db_, filtered(db_, c), 0, &total), 0) << c.name << ": " << zeq_last_error_message(db_);
    EXPECT_EQ(total, static_cast<uint64_t>(expected)) << c.name;
    // The batch's own view: the condition now matches nothing.
    EXPECT_EQ(zeq_count_where(db_, filtered(db_, c)), 0) << c.name;
    if (batch) {
      ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_);
    }
    EXPECT_EQ(zeq_rows(), lite_rows()) << c.name;
    // Deletes add up. After "text not equal" only rows of kind "a" remain, and "text below" takes
    // those, so with the present order the loop ends there.
    if (lite_count("1") == 0) break;
  }
}

TEST_F(WhereOracle, UpdatesLeaveSqlitesRows) {
  int i = 0;
  for (const Case& c : cases()) {
    const bool batch = ++i % 2 == 1;
    // Must precede sqlite's update, which can change what the condition matches: an amount of -50
    // meets "amount <= -10", then becomes 950 and no longer does.
    const int64_t expected = lite_count(c.sql);
    sql(std::string("UPDATE ev SET amount = amount + 1000 WHERE ") + c.sql);
    if (batch) {
      ASSERT_EQ(zeq_batch_begin(db_), 0);
    }
    ZeqExpr* value = zeq_expr_add(zeq_expr_word("amount"), zeq_expr_literal_number(1000));
    // Field 2 is amount, counting from 0 in the order of table/create. A none plus 1000 stays none
    // on both sides, yet its row still counts in total.
    const ZeqFieldPatch patch = zeq_field_patch(2, value);
    // Starts at a value other than 0, so that the "nothing" case shows whether the call really
    // stored its count.
    uint64_t total = 99;
    ASSERT_EQ(zeq_update_where(db_, filtered(db_, c), &patch, 1, &total), 0)
        << c.name << ": " << zeq_last_error_message(db_);
    zeq_expr_free(value);
    EXPECT_EQ(total, static_cast<uint64_t>(expected)) << c.name;
    if (batch) {
      ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_);
    }
    EXPECT_EQ(zeq_rows(), lite_rows()) << c.name;
  }
}

TEST_F(WhereOracle, RolledBackWritesLeaveTheTable) {
  const std::vector<std::string> before = zeq_rows();
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  uint64_t total = 0;
  ASSERT_EQ(zeq_delete_where(db_, zeq_expr_filter(zeq_expr_scan(db_, "ev"), zeq_expr_cmp_number("amount", 2, 0)), 0,
                             &total),
            0);
  // Makes sure there was something to undo; otherwise the comparisons below would prove little.
  EXPECT_GT(total, 0u);
  ZeqExpr* value = zeq_expr_literal_number(7);
  const ZeqFieldPatch patch = zeq_field_patch(2, value);
  // Gives every row the amount 7, also those that had none, so the rollback has to bring back
  // nones as well as numbers and deleted rows.
  ASSERT_EQ(zeq_update_where(db_, zeq_expr_scan(db_, "ev"), &patch, 1, &total), 0);
  zeq_expr_free(value);
  EXPECT_EQ(zeq_rollback(db_), 0);
  EXPECT_EQ(zeq_rows(), before);
  // sqlite's table was not touched in this test and still holds the rows as first loaded.
  EXPECT_EQ(zeq_rows(), lite_rows());
}

#else
// Keeps a test of this name in builds without sqlite3, so the run reports a skip.
TEST(WhereOracle, CountsAreSqlites) { GTEST_SKIP() << "sqlite3 not found (Debian package libsqlite3-dev)"; }
#endif

}  // namespace
}  // namespace zeq
