// Sort and top-k over generated rows, with the SQLite library as the oracle:
// none as NULL placed last in both directions, ties in row-id order, held in
// memory, with row copies and spilled to runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "query/query_fixture.h"
#include "query/sort_runs.h"
#include "query/stage_rows.h"
#include "support/sqlite.h"

namespace zeq::test {
namespace {

// One shared set of generated events is built for the suite, and the tests send query text through
// run, which hands back row ids and an error code. Where SQLite is present, an Oracle loads the
// same rows and answers an equivalent SELECT, so both sides come down to lists of ids compared in
// order. The remaining tests check ties, the memory budget at its exact edge, a key that fails and
// refused allocations. The copy threshold and run size are set outside the fixture and outlast a
// query, so whoever changes them has to set them back.
constexpr uint64_t kRows = 3000;

class SortStageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { events_ = new EventsDb(kRows, {"Zeta", "zeta", "ZETA", "alpha", "Alpha"}); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  RunOutcome run(const std::string& text, uint64_t budget = 0) { return run_event_ids(*events_, text, budget); }
  // For queries that must succeed. A failed run is reported with its message, yet its rows are
  // still returned, so the caller's comparison goes on.
  std::vector<uint64_t> ids(const std::string& text) {
    RunOutcome r = run(text);
    EXPECT_EQ(r.code, ErrorCode::none) << text << ": " << thread_last_error().message;
    return r.rows;
  }
};
EventsDb* SortStageTest::events_ = nullptr;

#ifdef ZEQ_HAVE_SQLITE3
class Oracle : testing::SqliteDb {
 public:
  explicit Oracle(const std::vector<EventRow>& rows) {
    // ORDER BY follows a column's declared collation, so NOCASE on kind and note makes texts that
    // differ just in ASCII case tie, as the folded sort does.
    exec(
        "CREATE TABLE events(id INTEGER PRIMARY KEY, amount REAL, kind TEXT COLLATE NOCASE, day INTEGER, "
        "note TEXT COLLATE NOCASE, raw_note TEXT)");
    insert_all("INSERT INTO events VALUES(?,?,?,?,?,?)", rows, [](sqlite3_stmt* st, const EventRow& e) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(e.id));
      if (e.amount_none) sqlite3_bind_null(st, 2);
      else sqlite3_bind_double(st, 2, static_cast<double>(e.cents) / 100.0);
      // SQLITE_TRANSIENT makes SQLite take its own copy during the bind. The text need not outlive
      // this statement, while the insert reads it after the lambda has returned.
      if (e.kind < 0) sqlite3_bind_null(st, 3);
      else sqlite3_bind_text(st, 3, kind_text(e.kind).c_str(), -1, SQLITE_TRANSIENT);
      if (e.day == 0) sqlite3_bind_null(st, 4);
      else sqlite3_bind_int(st, 4, e.day);
      // An empty text sorts first among texts, as in SQLite.
      if (e.note <= 1) {  // an empty cell reads as none
        sqlite3_bind_null(st, 5);
        sqlite3_bind_null(st, 6);
      } else {
        const std::string t = note_of(e);
        sqlite3_bind_text(st, 5, t.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, t.c_str(), -1, SQLITE_TRANSIENT);
      }
    });
  }

  // The tail is whatever follows the table name: WHERE, ORDER BY, LIMIT. If the statement does not
  // prepare, st stays null, the loop is skipped and finalizing null does nothing, so the failed
  // expectation comes with an empty list.
  std::vector<uint64_t> ids(const std::string& tail) {
    std::vector<uint64_t> out;
    const std::string sql = "SELECT id FROM events " + tail;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW)
      out.push_back(static_cast<uint64_t>(sqlite3_column_int64(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
};

TEST_F(SortStageTest, SortAndTopKMatchSqlite) {
  Oracle oracle(events_->rows());
  struct Case {
    const char* zeq;
    const char* sql;
  };
  // "amount IS NULL" is 0 for a number and 1 for none, so as the leading key it keeps none last
  // whether amount itself runs up or down. The closing id settles ties in row-id order. With 3000
  // generated rows and five note rows, take 10 skip 2999 runs off the end and leaves 6 rows, and
  // take 70000 asks for more than there are.
  const Case cases[] = {
      {"sort [amount asc]", "ORDER BY amount IS NULL, amount, id"},
      {"sort [amount desc]", "ORDER BY amount IS NULL, amount DESC, id"},
      {"sort [kind asc amount desc]", "ORDER BY kind IS NULL, kind, amount IS NULL, amount DESC, id"},
      {"sort [day desc kind asc]", "ORDER BY day IS NULL, day DESC, kind IS NULL, kind, id"},
      {"sort [note asc]", "ORDER BY note IS NULL, note, id"},
      {"sort [id desc]", "ORDER BY id DESC"},
      {"sort [day asc]", "ORDER BY day IS NULL, day, id"},
      {"sort [day desc]", "ORDER BY day IS NULL, day DESC, id"},
      {"sort [kind desc]", "ORDER BY kind IS NULL, kind DESC, id"},
      {"where [amount > 500] sort [amount desc]", "WHERE amount > 500 ORDER BY amount DESC, id"},
      {"where [kind = \"k2\"] sort [amount asc]", "WHERE kind = 'k2' ORDER BY amount IS NULL, amount, id"},
      {"sort [amount asc] take 10", "ORDER BY amount IS NULL, amount, id LIMIT 10"},
      {"sort [amount desc] take 10", "ORDER BY amount IS NULL, amount DESC, id LIMIT 10"},
      {"sort [amount desc] take 7 skip 5", "ORDER BY amount IS NULL, amount DESC, id LIMIT 7 OFFSET 5"},
      {"sort [kind desc] take 20", "ORDER BY kind IS NULL, kind DESC, id LIMIT 20"},
      {"sort [note asc] take 50 skip 100", "ORDER BY note IS NULL, note, id LIMIT 50 OFFSET 100"},
      {"sort [id desc] take 10", "ORDER BY id DESC LIMIT 10"},
      {"sort [day asc] take 25", "ORDER BY day IS NULL, day, id LIMIT 25"},
      {"where [amount > 500] sort [amount asc] take 3", "WHERE amount > 500 ORDER BY amount, id LIMIT 3"},
      {"sort [amount asc] take 10 skip 2999", "ORDER BY amount IS NULL, amount, id LIMIT 10 OFFSET 2999"},
      {"sort [amount asc] take 70000", "ORDER BY amount IS NULL, amount, id LIMIT 70000"},
  };
  // Held in memory, with row copies, and spilled to runs of a few rows: one
  // order each time, words for one key and values for several.
  const struct {
    const char* name;
    uint32_t copy_pages;
    uint64_t run_bytes;
  } settings[] = {{"held", 0, 0}, {"copied", 1, 0}, {"spilled", 0, 4096}, {"copied and spilled", 1, 4096}};
  for (const auto& setting : settings) {
    set_row_copy_page_threshold(setting.copy_pages);
    set_sort_run_bytes(setting.run_bytes);
    for (const Case& c : cases) {
      const std::string text = std::string("from events ") + c.zeq;
      // An EXPECT, not an ASSERT: a mismatch must not leave the test before the two settings are
      // put back below.
      EXPECT_EQ(ids(text), oracle.ids(c.sql)) << setting.name << ": " << text;
    }
  }
  // Without these two lines the tests that run later in the same process would inherit the last
  // pair, copies plus 4096-byte runs.
  set_row_copy_page_threshold(0);
  set_sort_run_bytes(0);
}
#endif

TEST_F(SortStageTest, FoldedTextsTieInArrivalOrder) {
  // The equality folds case too, so all five note rows pass. The alphas, 3004 and 3005, come
  // first, then the three zetas, each group by id. A sort by exact bytes would give 3005, 3003,
  // 3001, 3004, 3002 instead.
  const std::vector<uint64_t> folded = ids("from events where [note = \"zeta\" or note = \"alpha\"] sort [note asc]");
  EXPECT_EQ(folded, (std::vector<uint64_t>{3004, 3005, 3001, 3002, 3003}));
}

TEST_F(SortStageTest, BlockingBudgetAtItsBoundary) {
  // Taken from the fixture and not from kRows, because the extra note rows are sorted and charged
  // as well.
  const uint64_t rows = events_->rows().size();
  // Two keys: 60 bytes a row.
  RunOutcome fits = run("from events sort [amount asc kind desc]", rows * 60);
  EXPECT_EQ(fits.code, ErrorCode::none);
  EXPECT_EQ(fits.rows.size(), rows);
  // One byte short of the full need refuses the whole sort: the code is out_of_memory and no row
  // may have come out before it.
  RunOutcome over = run("from events sort [amount asc kind desc]", rows * 60 - 1);
  EXPECT_EQ(over.code, ErrorCode::out_of_memory);
  EXPECT_TRUE(over.rows.empty());
  // One key, held as words: still 36 bytes a row of the budget.
  RunOutcome one = run("from events sort [amount desc]", rows * 36);
  EXPECT_EQ(one.code, ErrorCode::none);
  EXPECT_EQ(one.rows.size(), rows);
  RunOutcome one_over = run("from events sort [amount desc]", rows * 36 - 1);
  EXPECT_EQ(one_over.code, ErrorCode::out_of_memory);
  EXPECT_TRUE(one_over.rows.empty());
}

TEST_F(SortStageTest, FailingKeyEndsTheRunWithItsCode) {
  // The divisor is 0 for any row that has an amount. A sort has to read its whole input before it
  // can give a first row, so the failure must surface with no rows at all.
  RunOutcome r = run("from events sort [amount / (amount - amount) asc]");
  EXPECT_EQ(r.code, ErrorCode::arithmetic_error);
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(SortStageTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  // Four shapes that a sort can take: several keys, a top-k with a skip, a single key, and a count
  // over sorted rows.
  for (const char* text : {"from events sort [note asc amount desc]", "from events sort [note desc] take 30 skip 4",
                           "from events sort [amount desc]", "from events sort [day asc] reduce [n: count()]"}) {
    Query q(text, &events_->db().schema);
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(runs_once_memory_allows(q.pipeline(), events_->context(), 4000000, 20000, 256, std::string(text) + " "))
        << text;
  }
}

}  // namespace
}  // namespace zeq::test
