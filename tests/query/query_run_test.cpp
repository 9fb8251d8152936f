// Query runs from text over generated rows, with the SQLite library as the
// oracle for where, take and skip: the same rows in both, none as NULL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/query_fixture.h"
#include "support/oracles.h"
#include "support/sqlite.h"

namespace zeq::test {
namespace {

// Runs query texts over 3000 generated rows that the whole suite shares and judges the row ids
// that come out. Filters, take and skip are held against an SQLite table filled from the same
// rows; other tests count the pages read, stop a run by budget or by cancel word, and put a window
// above a sort. Since the events and their context are shared, a test that changes the context
// works on a copy or undoes the change before it ends.
constexpr uint64_t kRows = 3000;

class QueryRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events_ = new EventsDb(kRows); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  // The ids of the rows a zeq query yields (ids are row number + 1 here).
  std::vector<uint64_t> zeq_ids(const std::string& text) {
    Query q(text, &events_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    // A failed EXPECT does not leave the function, so a text that does not resolve has to return
    // here, before its pipeline is run.
    if (!q.ok()) return {};
    RunOutcome r = pull_all(q.pipeline(), events_->context());
    EXPECT_EQ(r.code, ErrorCode::none) << text << ": " << thread_last_error().message;
    std::vector<uint64_t> ids;
    for (uint64_t row : r.rows) ids.push_back(events_->rows()[row].id);
    return ids;
  }
};
EventsDb* QueryRunTest::events_ = nullptr;

#if ZEQ_HAVE_SQLITE3
class Oracle : testing::SqliteDb {
 public:
  explicit Oracle(const std::vector<EventRow>& rows) {
    // NOCASE lets = on kind ignore letter case, as the zeq query does when "K3" finds the k3 rows.
    exec("CREATE TABLE events(id INTEGER PRIMARY KEY, amount REAL, kind TEXT COLLATE NOCASE, day INTEGER, note TEXT)");
    insert_all("INSERT INTO events VALUES(?,?,?,?,?)", rows, [](sqlite3_stmt* st, const EventRow& e) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(e.id));
      // Whole cents divided by 100 give the double nearest to the amount, and the limits used in
      // the cases (10.5, 100, 500, 900) are exact doubles, so rounding cannot move a row across a
      // limit.
      if (e.amount_none) sqlite3_bind_null(st, 2);
      else sqlite3_bind_double(st, 2, static_cast<double>(e.cents) / 100.0);
      // The text is a temporary that dies with this statement; SQLITE_TRANSIENT makes SQLite take
      // its own copy before that.
      if (e.kind < 0) sqlite3_bind_null(st, 3);
      else sqlite3_bind_text(st, 3, kind_text(e.kind).c_str(), -1, SQLITE_TRANSIENT);
      if (e.day == 0) sqlite3_bind_null(st, 4);
      else sqlite3_bind_int(st, 4, e.day);
      // Note 1 is an empty cell, which a query reads as none, so it goes in as NULL just like note
      // 0.
      if (e.note <= 1) sqlite3_bind_null(st, 5);
      else sqlite3_bind_text(st, 5, ("n" + std::to_string(e.note)).c_str(), -1, SQLITE_TRANSIENT);
    });
  }

  std::vector<uint64_t> ids(const std::string& where, const std::string& tail = "") {
    std::vector<uint64_t> out;
    // SQL promises no order without ORDER BY, while the zeq rows come in the order they were
    // appended, which is by id. The tail follows it, so LIMIT cuts the ordered rows.
    const std::string sql = "SELECT id FROM events WHERE " + where + " ORDER BY id " + tail;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
      out.push_back(static_cast<uint64_t>(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
};

int32_t day_of(int y, int m, int d) { return julian_day_of(y, m, d); }

TEST_F(QueryRunTest, WhereTakeAndSkipMatchSqlite) {
  Oracle oracle(events_->rows());
  const std::string mar1 = std::to_string(day_of(2024, 3, 1));
  const std::string jun15 = std::to_string(day_of(2024, 6, 15));
  struct Case {
    const char* zeq;
    std::string sql;
    std::string tail;
  };
  // A comparison with none is plainly false in zeq, not unknown as in SQL. So != keeps rows
  // without a kind, which needs IS NOT here, and not (amount < 100) keeps rows without an amount,
  // which needs the added IS NULL. A skip counts before the take, as OFFSET does before LIMIT:
  // take 10 skip 2995 leaves the 5 ids from 2996 to 3000.
  const Case cases[] = {
      {"where [amount > 500]", "amount > 500", ""},
      {"where [amount >= 10.5 and kind = \"k3\"]", "amount >= 10.5 AND kind = 'k3'", ""},
      {"where [kind = \"K3\"]", "kind = 'k3'", ""},
      {"where [kind != \"k2\"]", "kind IS NOT 'k2'", ""},
      {"where [amount < 100 or kind = \"k1\"]", "amount < 100 OR kind = 'k1'", ""},
      {"where [not (amount < 100)]", "NOT (amount < 100) OR amount IS NULL", ""},
      {"where [day < 2024-03-01]", "day < " + mar1, ""},
      {"where [day >= 2024-03-01 and day <= 2024-06-15]", "day >= " + mar1 + " AND day <= " + jun15, ""},
      {"where [is-none(note)]", "note IS NULL", ""},
      {"where [is-none(kind)]", "kind IS NULL", ""},
      {"where [note = \"n7\"]", "note = 'n7'", ""},
      {"where [id in [3, 9, 40, 2999]]", "id IN (3, 9, 40, 2999)", ""},
      {"where [id >= 100 and id < 200]", "id >= 100 AND id < 200", ""},
      {"where [id = 77]", "id = 77", ""},
      {"where [id = 2.5]", "0", ""},
      {"where [id > 5000]", "id > 5000", ""},
      {"where [id < 0]", "id < 0", ""},
      {"where [amount > 900] take 5", "amount > 900", "LIMIT 5"},
      {"where [amount > 900] take 5 skip 3", "amount > 900", "LIMIT 5 OFFSET 3"},
      {"take 0", "1", "LIMIT 0"},
      {"take 10 skip 2995", "1", "LIMIT 10 OFFSET 2995"},
      {"where [kind = \"k4\"] take 1000 skip 10", "kind = 'k4'", "LIMIT 1000 OFFSET 10"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("from events ") + c.zeq;
    EXPECT_EQ(zeq_ids(text), oracle.ids(c.sql, c.tail)) << text;
  }
}
#else
TEST_F(QueryRunTest, WhereTakeAndSkipMatchSqlite) { GTEST_SKIP() << zeq::testing::kNoSqlite3; }
#endif

TEST_F(QueryRunTest, IdRangesPruneEveryPageFromTheCatalog) {
  struct Counter {
    uint32_t pages = 0;
    static void on_read(void* user, uint16_t, uint32_t, uint32_t, const uint8_t*) {
      ++static_cast<Counter*>(user)->pages;
    }
  } counter;
  PageReadHook hook{&counter, 1, Counter::on_read};
  ExecContext& ctx = events_->context();
  ctx.page_read_hook = &hook;
  const size_t total_pages = rowtest::data_pages(events_->db(), events_->table()).size();
  // With a single page, reading one page and reading them all would look the same below.
  ASSERT_GT(total_pages, 1u);
  auto pages_for = [&](const std::string& text) {
    // The counter starts again for each query, so a result is the pages of that query alone.
    counter.pages = 0;
    zeq_ids("from events " + text);
    return counter.pages;
  };
  EXPECT_EQ(pages_for("where [id > 5000]"), 0u);
  EXPECT_EQ(pages_for("where [id = 2.5]"), 0u);
  EXPECT_EQ(pages_for("where [id = 1]"), 1u);
  EXPECT_EQ(pages_for("where [id between 1 and 2]"), 1u);
  EXPECT_EQ(pages_for("where [amount > 0]"), total_pages);
  // Fill state: no page of the table lacks every amount, none is all empty.
  EXPECT_EQ(pages_for("where [is-none(amount) and id <= 3]"), 1u);
  // The hook and its counter live on this stack while the context is shared by the suite, so the
  // pointer must not outlast the test.
  ctx.page_read_hook = nullptr;
}

TEST_F(QueryRunTest, WorkBudgetAndCancelStopAtTheRightRow) {
  Query q("from events", &events_->db().schema);
  ASSERT_TRUE(q.ok());
  // A copy, so the budget and the cancel word set below never reach the other tests.
  ExecContext ctx = events_->context();
  ctx.work_budget = 3;
  RunOutcome r = pull_all(q.pipeline(), ctx);
  EXPECT_EQ(r.code, ErrorCode::query_budget_exceeded);
  EXPECT_EQ(r.rows.size(), 3u);

  ctx.work_budget = 0;
  volatile uint64_t word = 0;
  ctx.cancel_word = &word;
  ctx.operation_id = 42;
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &ctx, nullptr);
  ASSERT_NE(run, nullptr);
  uint64_t row = 0;
  uint32_t n = 0;
  while (query_run_next(run, &row)) {
    // The run goes on while the word differs from its operation id 42. Set after the tenth row, it
    // stops the next pull, so n stays at 10.
    if (++n == 10) word = 42;
  }
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(query_run_error(run), ErrorCode::cancelled);
  close_query_run(run);
}

TEST_F(QueryRunTest, AWindowOverAShownItemYieldsEveryRowInOrder) {
  Query q("from events sort [id asc] show [a: amount  r: running-sum(a)]", &events_->db().schema);
  ASSERT_TRUE(q.ok());
  RunOutcome r = pull_all(q.pipeline(), events_->context());
  ASSERT_EQ(r.code, ErrorCode::none) << thread_last_error().message;
  ASSERT_EQ(r.rows.size(), events_->rows().size());
  // The ids alone are judged here: row i must carry id i + 1, with none lost or repeated. The
  // running sums are not looked at.
  for (size_t i = 0; i < r.rows.size(); ++i) EXPECT_EQ(events_->rows()[r.rows[i]].id, i + 1);
}

}  // namespace
}  // namespace zeq::test
