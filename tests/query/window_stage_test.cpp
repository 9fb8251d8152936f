// Window functions and prev/next over generated rows, with SQLite's window
// functions as the oracle (amounts compared exactly as integer cents), every
// allocation of a window run refused in turn, and a failing input.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "query/query_fixture.h"
#include "query/stage_rows.h"
#include "storage/page_codec.h"
#include "support/sqlite.h"
#include "table/refusal_support.h"

namespace zeq::test {
namespace {

// A cell of the result: none, or a number as integer hundredths.
struct Cell {
  // Starts as none, so a cell that turns out to be neither a number nor a row id stays none
  // without further code.
  bool none = true;
  int64_t cents = 0;
  // Two nones are equal whatever their cents hold; otherwise both the state and the cents must
  // match, so none never equals 0.
  bool operator==(const Cell& o) const { return none == o.none && (none || cents == o.cents); }
};

std::string show(const Cell& c) { return c.none ? "none" : std::to_string(c.cents); }

// The number as hundredths; false when it has finer digits or is special.
bool to_cents(Decimal64 d, int64_t* out) {
  // Infinities and NaN have no hundredths. On this and the other false return, *out is left
  // untouched.
  if (!decimal64_is_finite(d)) return false;
  int64_t c = static_cast<int64_t>(decimal64_coefficient(d));
  // The power of ten left once the value is counted in hundredths. 12.5 is 125 with exponent -1,
  // so e is 1 and c becomes 1250. 12.340 is 12340 with exponent -3, so e is -1 and the trailing
  // zero is dropped to give 1234. 12.345 leaves a 5 in that place and is refused, not rounded.
  int32_t e = decimal64_biased_exponent(d) - kDecimal64Bias + 2;
  for (; e > 0; --e) c *= 10;
  for (; e < 0; ++e) {
    if (c % 10 != 0) return false;
    c /= 10;
  }
  *out = decimal64_sign(d) != 0 ? -c : c;
  return true;
}

// The outcome of one query. Each row starts with the event's id, followed by the shown columns in
// order.
struct Table {
  ErrorCode code = ErrorCode::none;
  std::vector<std::vector<Cell>> rows;
};

// Runs the query and reads every shown cell as hundredths.
Table run_cells(EventsDb& events, const std::string& text) {
  Table out;
  Query q(text, &events.db().schema);
  EXPECT_TRUE(q.ok()) << text << ": " << thread_last_error().message;
  if (!q.ok()) return out;
  QueryRequest request;
  request.root = q.pipeline();
  QueryRun* run = open_query_run(&request, &events.context(), nullptr);
  EXPECT_NE(run, nullptr);
  if (run == nullptr) return out;
  ResultColumn columns[kMaxResultColumns];
  const uint32_t count = describe_result_columns(q.pipeline(), &events.context(), columns, kMaxResultColumns);
  std::vector<uint8_t> page(kPageBytes);
  uint64_t row = 0;
  while (query_run_next(run, &row)) {
    std::vector<Cell> cells;
    // The id goes in front although the query may not show it, because the SQL selects begin with
    // id. It is scaled like everything else: id 7 is stored as 700.
    cells.push_back(Cell{false, static_cast<int64_t>(events.rows()[row].id) * 100});
    for (uint32_t c = 0; c < count; ++c) {
      const ResultCell cell = result_cell_value(run->ctx, run, row, columns[c], page.data(), c);
      Cell v;
      if (cell.error != 0) {
        // A failing cell does not stop the reading. It stays none in its row, and the code kept is
        // that of the last cell that failed.
        out.code = static_cast<ErrorCode>(cell.error);
      } else if (cell.state == 0 && cell.value.kind == ValueKind::number) {
        v.none = false;
        // A value with digits finer than a hundredth fails the test here, so it cannot pass as a
        // near match.
        EXPECT_TRUE(to_cents(cell.value.payload, &v.cents)) << text << " column " << c;
      } else if (cell.state == 0 && cell.value.kind == ValueKind::row_id) {
        v.none = false;
        v.cents = static_cast<int64_t>(cell.value.payload) * 100;
      }
      cells.push_back(v);
    }
    out.rows.push_back(cells);
  }
  // An error found in a cell takes precedence over the run's own. The run's error has to be read
  // before the run is closed.
  if (out.code == ErrorCode::none) out.code = query_run_error(run);
  close_query_run(run);
  return out;
}

// Rows are written one by one through the row path, some 3 ms each under
// the sanitizers: enough rows for ties, none runs and many pages.
constexpr uint64_t kRows = 30000;

class WindowStageTest : public ::testing::Test {
 protected:
  // Built once for the suite: at some 3 ms a row, 30000 rows take about 90 seconds under the
  // sanitizers, too much to repeat for each test.
  static void SetUpTestSuite() { events_ = new EventsDb(kRows); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;
};
EventsDb* WindowStageTest::events_ = nullptr;

#ifdef ZEQ_HAVE_SQLITE3
class Oracle : testing::SqliteDb {
 public:
  explicit Oracle(const std::vector<EventRow>& rows) {
    // Amounts are stored as INTEGER cents, so SQLite's sums stay in exact integer arithmetic with
    // no rounding to allow for.
    exec("CREATE TABLE events(id INTEGER PRIMARY KEY, cents INTEGER, kind TEXT)");
    insert_all("INSERT INTO events VALUES(?,?,?)", rows, [](sqlite3_stmt* st, const EventRow& e) {
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(e.id));
      if (e.amount_none) sqlite3_bind_null(st, 2);
      else sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(e.cents));
      if (e.kind < 0) sqlite3_bind_null(st, 3);
      else sqlite3_bind_text(st, 3, kind_text(e.kind).c_str(), -1, SQLITE_TRANSIENT);
    });
  }

  // Every column of the select as hundredths; `whole` columns hold counts.
  std::vector<std::vector<Cell>> cells(const std::string& sql, const std::vector<bool>& whole) {
    std::vector<std::vector<Cell>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        Cell v;
        if (sqlite3_column_type(st, c) != SQLITE_NULL) {
          v.none = false;
          v.cents = sqlite3_column_int64(st, c) * (whole[static_cast<size_t>(c)] ? 100 : 1);
        }
        row.push_back(v);
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
};

// The ASSERTs leave just this function, so a caller that compares several tables still gets to the
// next one. Equal row counts and widths are established first, which keeps the indexing below in
// range.
void expect_same(const Table& zeq, const std::vector<std::vector<Cell>>& sql, const std::string& what) {
  ASSERT_EQ(zeq.code, ErrorCode::none) << what << ": " << thread_last_error().message;
  ASSERT_EQ(zeq.rows.size(), sql.size()) << what;
  uint32_t differences = 0;
  // The limit is tested between rows, so the row that reaches it is still reported in full. It
  // keeps one wrong running value from printing thousands of lines.
  for (size_t r = 0; r < sql.size() && differences < 5; ++r) {
    ASSERT_EQ(zeq.rows[r].size(), sql[r].size()) << what;
    for (size_t c = 0; c < sql[r].size(); ++c) {
      if (zeq.rows[r][c] == sql[r][c]) continue;
      ADD_FAILURE() << what << ": row " << r << " column " << c << ": " << show(zeq.rows[r][c]) << " against "
                    << show(sql[r][c]);
      ++differences;
    }
  }
}

TEST_F(WindowStageTest, RunningSumsRowNumbersNeighboursAndFramesAgreeWithSqlite) {
  Oracle oracle(events_->rows());
  const Table zeq = run_cells(*events_,
                              "from events sort [id asc] show [rs: running-sum(amount) rn: row-number() "
                              "p: prev(amount) n: next(amount) ms: moving-sum(amount, 5) "
                              "p2: prev(amount, step: 2) gs: running-sum(amount, [kind]) gn: row-number([kind]) "
                              "ks: sum(amount, [kind]) kc: count(amount > 500, [kind])]");
  // A running sum is 0 until the first amount appears, where SQLite gives NULL, hence the
  // COALESCE. The moving sum and the sum per kind have none, so they must be none when their rows
  // hold no amount. A moving sum over 5 rows is the current row and the 4 before it. The count
  // compares with 50000 because amounts here are cents, and its ELSE 0 keeps rows without an
  // amount from counting.
  const auto sql = oracle.cells(
      "SELECT id, COALESCE(SUM(cents) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING), 0), "
      "ROW_NUMBER() OVER (ORDER BY id), LAG(cents) OVER (ORDER BY id), LEAD(cents) OVER (ORDER BY id), "
      "SUM(cents) OVER (ORDER BY id ROWS BETWEEN 4 PRECEDING AND CURRENT ROW), "
      "LAG(cents, 2) OVER (ORDER BY id), "
      "COALESCE(SUM(cents) OVER (PARTITION BY kind ORDER BY id ROWS UNBOUNDED PRECEDING), 0), "
      "ROW_NUMBER() OVER (PARTITION BY kind ORDER BY id), SUM(cents) OVER (PARTITION BY kind), "
      "SUM(CASE WHEN cents > 50000 THEN 1 ELSE 0 END) OVER (PARTITION BY kind) FROM events ORDER BY id",
      {true, false, true, false, false, false, false, false, true, false, true});
  expect_same(zeq, sql, "running sums");
}

TEST_F(WindowStageTest, RanksInAmountOrderAgreeWithSqlite) {
  // Sorting by id after amount fixes the row order among equal amounts, but the rank looks at the
  // amount alone: amounts 5, 5, 9 rank 1, 1, 3.
  Oracle oracle(events_->rows());
  // none sorts last in zeq and has no rank; SQLite ranks NULLs, so they go last there too.
  const Table zeq = run_cells(*events_, "from events sort [amount asc id asc] show [rk: rank(amount)]");
  const auto sql = oracle.cells(
      "SELECT id, CASE WHEN cents IS NULL THEN NULL ELSE RANK() OVER (ORDER BY cents IS NULL, cents) END "
      "FROM events ORDER BY cents IS NULL, cents, id",
      {true, true});
  expect_same(zeq, sql, "ranks");
  // Grouped ranks and neighbours read other rows of the window in amount
  // order, a page apart each: fewer rows. Past a page or two the stage copies
  // the drained rows and reads the other rows from the copies: both answer alike.
  const char* grouped_text =
      "from events where [id <= 1500] sort [amount asc id asc] show [gr: rank(amount, [kind]) "
      "p: prev(amount) n: next(amount, [kind])]";
  const Table grouped = run_cells(*events_, grouped_text);
  // The same query text runs once with the threshold at 0 and once at 2. Both tables are later
  // held against one SQL answer, so the two ways of reading the other rows must agree with SQLite
  // and with each other.
  set_row_copy_page_threshold(2);
  const Table copied = run_cells(*events_, grouped_text);
  set_row_copy_page_threshold(0);
  // The neighbours order by id as well, since equal amounts would otherwise leave LAG and LEAD
  // free to pick any of the tied rows. RANK leaves id out, because with it no two rows would tie.
  // prev looks across all kinds, next stays within the row's own kind.
  const auto grouped_sql = oracle.cells(
      "SELECT id, CASE WHEN cents IS NULL THEN NULL ELSE RANK() OVER (PARTITION BY kind ORDER BY cents IS NULL, "
      "cents) END, LAG(cents) OVER w, LEAD(cents) OVER (PARTITION BY kind ORDER BY cents IS NULL, cents, id) "
      "FROM events WHERE id <= 1500 WINDOW w AS (ORDER BY cents IS NULL, cents, id) "
      "ORDER BY cents IS NULL, cents, id",
      {true, true, false, false});
  expect_same(grouped, grouped_sql, "grouped ranks");
  expect_same(copied, grouped_sql, "grouped ranks over row copies");
}

TEST_F(WindowStageTest, ASortAboveTheWindowKeepsEachRowsWindowValues) {
  Oracle oracle(events_->rows());
  // Two sorts: the first sets the order in which the sums and neighbours are taken, the second
  // just moves the finished rows. Working the values out again in amount order would give
  // different numbers.
  const Table zeq = run_cells(*events_,
                              "from events where [id <= 5000] sort [id asc] show [rs: running-sum(amount) "
                              "p: prev(amount)] sort [amount desc id asc]");
  // The inner select fixes rs and p in id order before the outer ORDER BY touches them. It carries
  // cents along for that ordering alone.
  const auto sql = oracle.cells(
      "SELECT id, rs, p FROM (SELECT id, cents, COALESCE(SUM(cents) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING), 0) "
      "AS rs, LAG(cents) OVER (ORDER BY id) AS p FROM events WHERE id <= 5000) "
      "ORDER BY cents IS NULL, cents DESC, id",
      {true, false, false});
  expect_same(zeq, sql, "sort above");
}
#endif

TEST_F(WindowStageTest, AFailingInputYieldsNoRows) {
  // The division fails at row 12 (by zero), after nine rows passed.
  const RunOutcome r = run_event_ids(*events_,
                                     "from events where [id < 10 or amount / (id - 12) > 0] sort [id asc] "
                                     "show [id rs: running-sum(amount)]");
  EXPECT_NE(r.code, ErrorCode::none);
  // The nine rows that passed must not show up either. A running sum could be given row by row, so
  // this holds the stage to reading its whole input before it yields anything.
  EXPECT_TRUE(r.rows.empty());
}

TEST(WindowStageRefusals, EveryRefusalGives40002AndLeavesNothing) {
  // A small set of its own, because every query below is run again and again with a different
  // allocation refused.
  EventsDb events(300);
  for (const char* text : {
           "from events sort [id asc] show [id rs: running-sum(amount) rk: rank(amount) p: prev(amount, [kind])]",
           "from events sort [amount asc] show [id rs: running-sum(amount) rk: rank(amount) sh: share(amount)]",
           "from events sort [id asc] show [id g: rank(amount, [kind]) s: share(amount, [kind]) "
           "m: min(note, [kind]) a: avg(amount, [kind]) c: count(amount > 100)]",
           "from events sort [id asc] show [id n: next(note, [kind], step: 2) ms: moving-avg(amount, 4)] "
           "sort [note asc]",
       }) {
    // Both thresholds, so that refusals are tried with the rows read in place and with the rows
    // copied.
    for (uint32_t threshold : {0u, 1u}) {
      set_row_copy_page_threshold(threshold);
      Query q(text, &events.db().schema);
      ASSERT_TRUE(q.ok()) << text << ": " << thread_last_error().message;
      // The undisturbed run comes first: it proves that the query works, and its text is the
      // reference handed to the refused runs.
      const RunOutcome whole = print_query(q.pipeline(), events.context());
      ASSERT_EQ(whole.code, ErrorCode::none) << text << ": " << thread_last_error().message;
      const uint32_t refused = each_refused_print(q.pipeline(), events.context(), whole.text, text);
      // Guards against an empty pass: if next to nothing had been refused, the loop would have
      // shown nothing.
      EXPECT_GT(refused, 3u) << text;
      // A refused run must also let go of the row map it was reading. A pin still held here would
      // mean that some error path skipped its release.
      EXPECT_EQ(events.rows_db().rowmap(events.table()).version->pins, 0) << text;
      set_row_copy_page_threshold(0);
    }
  }
}

}  // namespace
}  // namespace zeq::test
