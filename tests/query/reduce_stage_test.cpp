// Reduce and group over generated rows, with the SQLite library as the
// oracle for counts, sums, minima, maxima and averages per group.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "query/query_fixture.h"
#include "query/reduce_stage.h"

#ifdef ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace zeq::test {
namespace {

// Runs reduce and group queries over generated rows and turns each group into a line of texts, its
// keys first and its aggregates after, so that results can be compared as strings. The expected
// lines come from a model computed here, from SQLite, or from a second run that takes another way
// to the same answer: the row path against the column path, or a query with a median added. The
// events are shared by the suite, and column_path in their context is set for single runs and must
// be put back to 1, or later tests would take the row path.
constexpr uint64_t kRows = 3000;

// Texts are chosen to meet the other side of a comparison: none becomes "NULL" as in the coalesce
// of the SQL cases, and a date becomes "d" and its day number, as 'd' || day gives there. The "#"
// keeps a row id apart from a number with the same digits.
std::string text_of(const Value& v) {
  switch (v.kind) {
    case ValueKind::none: return "NULL";
    case ValueKind::number: {
      char buffer[kDecimal64TextCapacity];
      decimal64_format(&v.payload, buffer, sizeof buffer);
      return buffer;
    }
    case ValueKind::row_id: return "#" + std::to_string(v.payload);
    case ValueKind::text: return std::string(value_bytes(v), v.payload);
    case ValueKind::date: return "d" + std::to_string(static_cast<uint32_t>(v.payload));
    default: return "?";
  }
}

// The groups of a run: per group its keys then its entries, as text.
struct Groups {
  ErrorCode code = ErrorCode::none;
  std::vector<std::vector<std::string>> rows;
  // Holds the aggregates only, without the keys: with one key, errors[g][0] belongs to the cell
  // rows[g][1].
  std::vector<std::vector<int32_t>> errors;
};

class ReduceStageTest : public ::testing::Test {
 protected:
  // The three spellings of one note are appended after the generated rows and get the ids 3001 to
  // 3003, so there are 3003 rows in all. Their other cells follow the usual pattern, which gives
  // them the kinds k5, k6 and k0.
  static void SetUpTestSuite() { events_ = new EventsDb(kRows, {"Paris", "PARIS", "paris"}); }
  static void TearDownTestSuite() {
    delete events_;
    events_ = nullptr;
  }
  static EventsDb* events_;

  // Runs a text on the shared context and copies every group out as text before the next pull, so
  // the result holds nothing that points into the run's block after the run is closed.
  Groups run(const std::string& text) {
    Groups out;
    Query q(text, &events_->db().schema);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return out;
    QueryRequest request;
    request.root = q.pipeline();
    QueryRun* r = open_query_run(&request, &events_->context(), nullptr);
    if (r == nullptr) {
      out.code = ErrorCode::out_of_memory;
      return out;
    }
    uint64_t row = 0;
    while (query_run_next(r, &row)) {
      // Above a reduce, the row number is a place in this block and not a row of the table, so it
      // is checked against group_count before it is used as an index.
      const GroupBlock* b = r->ctx.group_block;
      std::vector<std::string> cells;
      std::vector<int32_t> errs;
      if (b == nullptr || row >= b->group_count) {
        ADD_FAILURE() << text << ": no group block";
        // Leaves the loop only, so the run is still closed below.
        break;
      }
      // Both arrays lie group after group: with 2 keys, group 3 has its keys at 6 and 7.
      for (uint32_t k = 0; k < b->key_count; ++k) cells.push_back(text_of(b->keys[row * b->key_count + k]));
      for (uint32_t e = 0; e < b->aggregate_count; ++e) {
        cells.push_back(text_of(b->aggregates[row * b->aggregate_count + e]));
        // A block without a failures array has no failed cell, which is written as zeros so that
        // runs with and without the array compare equal.
        errs.push_back(b->failures != nullptr ? b->failures[row * b->aggregate_count + e] : 0);
      }
      out.rows.push_back(cells);
      out.errors.push_back(errs);
    }
    out.code = query_run_error(r);
    close_query_run(r);
    return out;
  }
};
EventsDb* ReduceStageTest::events_ = nullptr;

// Without group there is always one result row, even over no input: the count is 0, while sum and
// min have nothing to work on and give none. With group, no input means no groups and so no rows.
TEST_F(ReduceStageTest, ReduceOverEmptyAndWholeInput) {
  Groups none = run("from events where [id < 0] reduce [n: count() s: sum(amount) m: min(amount)]");
  ASSERT_EQ(none.code, ErrorCode::none);
  ASSERT_EQ(none.rows.size(), 1u);
  EXPECT_EQ(none.rows[0], (std::vector<std::string>{"0", "NULL", "NULL"}));
  Groups empty_groups = run("from events where [id < 0] group [kind] reduce [n: count()]");
  EXPECT_EQ(empty_groups.code, ErrorCode::none);
  EXPECT_TRUE(empty_groups.rows.empty());

  Groups all = run(
      "from events reduce [n: count() v: count(is-value(amount)) s: sum(amount) lo: min(amount) hi: max(amount)]");
  ASSERT_EQ(all.code, ErrorCode::none) << thread_last_error().message;
  ASSERT_EQ(all.rows.size(), 1u);
  // The minimum starts at the largest uint64_t, so the first amount replaces it whatever it is.
  uint64_t n = 0, values = 0, cents = 0, lo = ~0ull, hi = 0;
  for (const EventRow& e : events_->rows()) {
    ++n;
    // A row without an amount counts in n but not in v, and touches neither the sum nor the
    // extremes.
    if (e.amount_none) continue;
    ++values;
    cents += e.cents;
    lo = std::min(lo, e.cents);
    hi = std::max(hi, e.cents);
  }
  // The model adds whole cents, so it is exact; the exponent -2 turns 3737 into 37.37 only when
  // the text is made.
  auto money = [](uint64_t c) {
    Decimal64 d = decimal64_from_parts(0, c, -2);
    char buffer[kDecimal64TextCapacity];
    decimal64_format(&d, buffer, sizeof buffer);
    return std::string(buffer);
  };
  EXPECT_EQ(all.rows[0],
            (std::vector<std::string>{std::to_string(n), std::to_string(values), money(cents), money(lo), money(hi)}));
}

TEST_F(ReduceStageTest, GroupsComeInFirstSeenOrderAndFoldTexts) {
  // The where folds case as the grouping does: "paris" lets all three spellings through.
  Groups g = run("from events where [note = \"paris\" or id < 9] group [note] reduce [n: count()]");
  ASSERT_EQ(g.code, ErrorCode::none) << thread_last_error().message;
  // Rows 1..8 have notes n3..n9 (none at 5), then the three Paris rows.
  std::vector<std::vector<std::string>> want;
  for (uint64_t i = 1; i <= 8; ++i) {
    const EventRow e = make_event(i);
    want.push_back({e.note == 0 ? "NULL" : note_of(e), "1"});
  }
  // The group shows the spelling met first. Paris has id 3001, before PARIS and paris, so a change
  // in the order of the extra notes changes the expected key.
  want.push_back({"Paris", "3"});
  EXPECT_EQ(g.rows, want);
}

TEST_F(ReduceStageTest, PerCellErrorsSurfaceAtTheFailingGroup) {
  // The division by zero is met in the row with id 7, the first of group k0,
  // which comes seventh; the six groups before it are yielded first.
  Groups g = run("from events group [kind] reduce [s: sum(amount / (id - 7)) n: count()]");
  EXPECT_EQ(g.code, ErrorCode::arithmetic_error);
  ASSERT_EQ(g.rows.size(), 6u);
  EXPECT_EQ(g.rows[0][0], "k1");
  // Index 0 is the sum s, the aggregate that can fail. The groups yielded before the failing one
  // must show no trace of the failure.
  for (const auto& e : g.errors) EXPECT_EQ(e[0], 0);
}

// The column path and the row path answer alike, down to the order of the
// groups, the cells' texts and the failures.
Groups run_with_path(EventsDb& events, const std::string& text, uint8_t path) {
  Groups out;
  // Set before the run is opened, and on the context all tests of the suite share; the end of the
  // function puts 1 back whatever the run gave.
  events.context().column_path = path;
  Query q(text, &events.db().schema);
  EXPECT_TRUE(q.ok()) << text;
  if (q.ok()) {
    QueryRequest request;
    request.root = q.pipeline();
    QueryRun* r = open_query_run(&request, &events.context(), nullptr);
    uint64_t row = 0;
    // A run that could not be opened skips the loop and is reported as out_of_memory below.
    while (r != nullptr && query_run_next(r, &row)) {
      const GroupBlock* b = r->ctx.group_block;
      if (b == nullptr || row >= b->group_count) break;
      std::vector<std::string> cells;
      std::vector<int32_t> errs;
      for (uint32_t k = 0; k < b->key_count; ++k) cells.push_back(text_of(b->keys[row * b->key_count + k]));
      for (uint32_t e = 0; e < b->aggregate_count; ++e) {
        cells.push_back(text_of(b->aggregates[row * b->aggregate_count + e]));
        errs.push_back(b->failures != nullptr ? b->failures[row * b->aggregate_count + e] : 0);
      }
      out.rows.push_back(cells);
      out.errors.push_back(errs);
    }
    out.code = r != nullptr ? query_run_error(r) : ErrorCode::out_of_memory;
    if (r != nullptr) close_query_run(r);
  }
  events.context().column_path = 1;
  return out;
}

// Path 1 is the column path and 0 the row path. This shows only that the two agree, not that the
// answer is right; the comparison with SQLite checks both paths for that.
void expect_paths_agree(EventsDb& events, const char* text) {
  const Groups columns = run_with_path(events, text, 1);
  const Groups rows = run_with_path(events, text, 0);
  EXPECT_EQ(columns.code, rows.code) << text;
  EXPECT_EQ(columns.rows, rows.rows) << text;
  EXPECT_EQ(columns.errors, rows.errors) << text;
}

TEST_F(ReduceStageTest, ColumnAndRowPathsAgree) {
  // Failing queries belong here too. In the one that divides by id - 7 both paths must yield the
  // same six groups and then stop with the same code.
  const char* const queries[] = {
      // Folded texts (Paris, PARIS, paris), none and empty notes as keys.
      "from events group [note] reduce [n: count() s: sum(amount) a: avg(amount) hi: max(amount) lo: min(amount)]",
      // Two keys, one a date the batch reads through the evaluator.
      "from events group [kind day] reduce [n: count() s: sum(amount)]",
      "from events where [amount > 500 and kind = \"k3\"] group [day] reduce [n: count() v: count(is-value(amount))]",
      "from events where [id % 3 = 0] reduce [n: count() s: sum(amount) lo: min(amount) hi: max(amount) a: avg(amount)]",
      // Row ids as keys, one group each: accumulators too many to feed an
      // aggregate at a time.
      "from events group [id] reduce [n: count() s: sum(amount) a: avg(amount) hi: max(amount) lo: min(amount)]",
      "from events group [amount] reduce [n: count() d: max(day)]",
      "from events group [kind] reduce [s: sum(amount / (id - 7)) n: count()]",
      "from events reduce [n: count() lo: min(note) hi: max(note) d: max(day)]",
      "from events where [id < 0] reduce [n: count() s: sum(amount)]",
      "from events group [kind] reduce [n: count() m: min(note) x: max(note)]",
  };
  for (const char* q : queries) expect_paths_agree(*events_, q);
}

TEST(ColumnPath, RowsWhoseBytesOverflowABatchTakeTheRowPath) {
  // 300 notes of 900 bytes outgrow one batch's bytes many times over; every
  // third is the one before it in capitals, which folds into its group.
  std::vector<std::string> notes;
  for (int i = 0; i < 300; ++i) {
    // Three notes in a row share a letter and a number: i = 0, 1 and 2 give 900 times a with 0
    // behind it, the last in capitals. The letters repeat after 26 groups, so the number is what
    // keeps group 0 apart from group 26, which is also made of a's. At 901 or 902 bytes a note
    // stays under the 1024 that a text key may have.
    std::string note(900, static_cast<char>('a' + (i / 3) % 26));
    note += std::to_string(i / 3);
    if (i % 3 == 2) {
      for (char& ch : note) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    notes.push_back(note);
  }
  // The long notes follow 1200 rows with short ones, so one run meets both kinds.
  EventsDb events(1200, notes);
  expect_paths_agree(events, "from events group [note] reduce [n: count() s: sum(amount) hi: max(amount)]");
  expect_paths_agree(events, "from events reduce [n: count() hi: max(note) s: sum(amount)]");
  const Groups g = run_with_path(events, "from events group [note] reduce [n: count()]", 1);
  ASSERT_EQ(g.code, ErrorCode::none);
  uint64_t long_rows = 0;
  uint64_t long_groups = 0;
  for (const auto& row : g.rows) {
    // The notes of the generated rows have at most three characters, and none shows as "NULL", so
    // the length alone picks out the long ones.
    if (row[0].size() < 900) continue;
    ++long_groups;
    long_rows += std::stoull(row[1]);
  }
  // 300 notes in threes make 100 groups. More would mean that the capitals did not fold, fewer
  // that different notes fell together.
  EXPECT_EQ(long_groups, 100u);
  EXPECT_EQ(long_rows, 300u);
}

#ifdef ZEQ_HAVE_SQLITE3
TEST_F(ReduceStageTest, GroupByMatchesSqlite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Amounts are stored as whole cents, so SQLite's sums are exact integers and can be compared
  // digit for digit. NOCASE makes GROUP BY kind fold case as the zeq groups do.
  sqlite3_exec(db, "CREATE TABLE events(id INTEGER, cents INTEGER, kind TEXT COLLATE NOCASE, day INTEGER)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES(?,?,?,?)", -1, &st, nullptr);
  for (const EventRow& e : events_->rows()) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(e.id));
    if (e.amount_none) sqlite3_bind_null(st, 2);
    else sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(e.cents));
    if (e.kind < 0) sqlite3_bind_null(st, 3);
    else sqlite3_bind_text(st, 3, kind_text(e.kind).c_str(), -1, SQLITE_TRANSIENT);
    if (e.day == 0) sqlite3_bind_null(st, 4);
    else sqlite3_bind_int(st, 4, e.day);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  // Gives a cents column the same text an amount has in the zeq result: 33633 becomes 336.33. The
  // NULL test comes first because sqlite3_column_int64 would read a NULL as 0.
  auto money = [](sqlite3_stmt* s, int c) -> std::string {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return "NULL";
    Decimal64 d = decimal64_from_parts(0, static_cast<uint64_t>(sqlite3_column_int64(s, c)), -2);
    char buffer[kDecimal64TextCapacity];
    decimal64_format(&d, buffer, sizeof buffer);
    return buffer;
  };
  struct Case {
    const char* zeq;
    const char* sql;
  };
  // The first column must never be NULL, since a string is built from its text pointer, which is
  // null for a NULL; coalesce sees to that. 'd' || day is itself NULL when day is, so one coalesce
  // around it is enough. The limit 900 is written as 90000 because the column holds cents.
  const Case cases[] = {
      {"group [kind] reduce [n: count() s: sum(amount) lo: min(amount) hi: max(amount)]",
       "SELECT coalesce(kind, 'NULL'), count(*), sum(cents), min(cents), max(cents) FROM events GROUP BY kind"},
      {"group [day] reduce [n: count() s: sum(amount) hi: max(amount)]",
       "SELECT coalesce('d' || day, 'NULL'), count(*), sum(cents), max(cents) FROM events GROUP BY day"},
      {"where [amount > 900] group [kind] reduce [n: count() lo: min(amount)]",
       "SELECT coalesce(kind, 'NULL'), count(*), min(cents) FROM events WHERE cents > 90000 GROUP BY kind"},
  };
  // The expected values do not depend on the path, so the same cases run once on each.
  for (const uint8_t path : {uint8_t{1}, uint8_t{0}}) {
    events_->context().column_path = path;
    SCOPED_TRACE(path != 0 ? "column path" : "row path");
    for (const Case& c : cases) {
      Groups g = run(std::string("from events ") + c.zeq);
      ASSERT_EQ(g.code, ErrorCode::none) << c.zeq << ": " << thread_last_error().message;
      // GROUP BY gives its rows in no promised order, while zeq gives them as first seen. Both
      // sides go into maps by key text, so this test compares contents and leaves order to others.
      std::map<std::string, std::vector<std::string>> got;
      for (const auto& row : g.rows) got[row[0]] = row;
      std::map<std::string, std::vector<std::string>> want;
      ASSERT_EQ(sqlite3_prepare_v2(db, c.sql, -1, &st, nullptr), SQLITE_OK) << c.sql;
      while (sqlite3_step(st) == SQLITE_ROW) {
        // Key and count are read as they are; from column 2 on everything is cents and goes
        // through money.
        std::vector<std::string> row{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                     std::to_string(sqlite3_column_int64(st, 1))};
        for (int i = 2; i < sqlite3_column_count(st); ++i) row.push_back(money(st, i));
        want[row[0]] = row;
      }
      sqlite3_finalize(st);
      EXPECT_EQ(got, want) << c.zeq;
    }

    // avg against SQLite's double.
    Groups g = run("from events group [kind] reduce [a: avg(amount)]");
    ASSERT_EQ(g.code, ErrorCode::none);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT coalesce(kind, 'NULL'), avg(cents) / 100.0 FROM events GROUP BY kind", -1,
                                 &st, nullptr),
              SQLITE_OK);
    // Averages are compared as numbers with a tolerance, since SQLite divides in binary doubles
    // and zeq in decimals. Every kind has rows with an amount, so no average is none and std::stod
    // always gets a number.
    std::map<std::string, double> want;
    while (sqlite3_step(st) == SQLITE_ROW) {
      want[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_double(st, 1);
    }
    sqlite3_finalize(st);
    ASSERT_EQ(g.rows.size(), want.size());
    for (const auto& row : g.rows) EXPECT_NEAR(std::stod(row[1]), want[row[0]], 1e-9) << row[0];
  }
  // The loop ends with the row path set, so the shared context gets the column path back for the
  // tests that follow.
  events_->context().column_path = 1;
  sqlite3_close(db);
}
#endif

TEST(GroupKeys, EncodingMeetsAndSeparates) {
  // Every key is encoded from the start of a fresh buffer, so equal strings mean equal keys.
  auto key = [](const Value& v, bool exact = false) {
    uint8_t buffer[kGroupKeyBytes];
    uint32_t at = 0;
    EXPECT_TRUE(encode_group_key(v, buffer, &at, sizeof buffer, exact));
    return std::string(reinterpret_cast<char*>(buffer), at);
  };
  auto num = [](uint64_t c, int32_t e) {
    Value v;
    v.kind = ValueKind::number;
    v.payload = decimal64_from_parts(0, c, e);
    return v;
  };
  auto txt = [](const char* s) {
    Value v;
    v.kind = ValueKind::text;
    v.payload = std::strlen(s);
    value_set_bytes(v, s);
    return v;
  };
  Value rid;
  rid.kind = ValueKind::row_id;
  rid.payload = 5;
  // 10 x 0.1 and 100 x 0.01 are both 1 and must fall into one group, however they are written.
  EXPECT_EQ(key(num(10, -1)), key(num(100, -2)));
  // A row id of 5 and the number 5 must not meet, so the key has to tell the kind of the value as
  // well.
  EXPECT_NE(key(num(5, 0)), key(rid));
  EXPECT_EQ(key(txt("Paris")), key(txt("PARIS")));
  EXPECT_NE(key(txt("Paris"), true), key(txt("PARIS"), true));
  // None takes one zero byte, so it is a key of its own and not an empty one. The string is built
  // by count because a literal "\0" would convert to an empty string.
  EXPECT_EQ(key(Value{}), std::string(1, '\0'));
  std::string long_text(1025, 'x');
  uint8_t buffer[kGroupKeyBytes];
  uint32_t at = 0;
  // A text of 1025 bytes is refused even though the buffer has room for it: the limit is on the
  // single text.
  EXPECT_FALSE(encode_group_key(txt(long_text.c_str()), buffer, &at, sizeof buffer, false));
  std::string ok_text(1024, 'x');
  // Here at runs on from call to call. Each text takes 1029 bytes, so three end at 3087 and still
  // fit.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(encode_group_key(txt(ok_text.c_str()), buffer, &at, sizeof buffer, false));
  EXPECT_FALSE(encode_group_key(txt(ok_text.c_str()), buffer, &at, sizeof buffer, false));  // 4 x 1029 > 4096
  Value blob;
  blob.kind = ValueKind::blob;
  // Back to the start, so the blob is refused for its kind and not for want of room.
  at = 0;
  EXPECT_FALSE(encode_group_key(blob, buffer, &at, sizeof buffer, false));
}

TEST_F(ReduceStageTest, EveryRefusedAllocationGives40002AndLeaksNothing) {
  for (const char* text : {"from events group [note] reduce [n: count() m: median(amount) lo: min(note)]",
                           "from events reduce [u: count/unique(note) p: percentile(amount, 0.9)]"}) {
    Query q(text, &events_->db().schema);
    ASSERT_TRUE(q.ok()) << text;
    // The memory above the bytes already in use grows by 256 until it passes 20000, then by 65536,
    // up to 8000000. The small steps make early allocations fail one after another. Every run must
    // end well or in out_of_memory and return all its bytes, and one must end well for the test to
    // pass.
    EXPECT_TRUE(runs_once_memory_allows(q.pipeline(), events_->context(), 8000000, 20000, 256, std::string(text) + " "))
        << text;
  }
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

TEST_F(ReduceStageTest, GroupsSortTakeAndFilterAbove) {
  Groups sorted = run("from events group [kind] reduce [n: count()] sort [n desc kind asc]");
  ASSERT_EQ(sorted.code, ErrorCode::none) << thread_last_error().message;
  // Seven kinds and the group of rows without one.
  ASSERT_EQ(sorted.rows.size(), 8u);
  for (size_t i = 1; i < sorted.rows.size(); ++i) {
    EXPECT_GE(std::stoll(sorted.rows[i - 1][1]), std::stoll(sorted.rows[i][1])) << i;
  }
  // Over group rows take stays a plain take over the full sort (ties in
  // first-seen order).
  Groups full = run("from events group [kind] reduce [n: count()] sort [n desc]");
  Groups top = run("from events group [kind] reduce [n: count()] sort [n desc] take 2");
  ASSERT_EQ(top.code, ErrorCode::none);
  ASSERT_EQ(top.rows.size(), 2u);
  EXPECT_EQ(top.rows[0], full.rows[0]);
  EXPECT_EQ(top.rows[1], full.rows[1]);
  // Above the reduce, where filters groups by their aggregate. At 400 the group without a kind,
  // with its 176 rows, drops out and the seven kinds stay.
  Groups some = run("from events group [kind] reduce [n: count()] where [n > 400]");
  ASSERT_EQ(some.code, ErrorCode::none);
  for (const auto& row : some.rows) EXPECT_GT(std::stoll(row[1]), 400);
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

// Keys of a few bytes and keys of a few dozen go through different lookups;
// one run meets both (a Paris note makes [kind note] long), and a key per
// row grows the lookup many times over.
TEST_F(ReduceStageTest, ShortAndLongKeysGroupInFirstSeenOrder) {
  // The cast to unsigned char is needed because std::tolower is not defined for negative values of
  // char.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A group as the run should show it: the keys as spelled in its first row, and the number of
  // rows that fold into it.
  struct Want {
    std::vector<std::string> keys;
    uint64_t count = 0;
  };
  // The second round adds the day, which makes the keys longer and the groups many more.
  for (const bool with_day : {false, true}) {
    std::vector<Want> want;
    std::map<std::string, size_t> index;
    for (const EventRow& e : events_->rows()) {
      std::vector<std::string> keys{e.kind < 0 ? "NULL" : kind_text(e.kind),
                                    e.note <= 1 ? "NULL" : note_of(e)};  // an empty cell reads as none
      if (with_day) keys.push_back(e.day == 0 ? "NULL" : "d" + std::to_string(e.day));
      std::string folded;
      // The separator after each key keeps the borders: without it the keys "a", "bc" and "ab",
      // "c" would make the same string.
      for (const std::string& k : keys) folded += lower(k) + '\x1f';
      // emplace does nothing when the folded key is known, so at then points to the older entry.
      // For a new key want.size() is the place where the next line puts the group, which is why
      // the push must follow at once.
      const auto [at, fresh] = index.emplace(folded, want.size());
      if (fresh) want.push_back(Want{keys, 0});
      ++want[at->second].count;
    }
    Groups g = run(with_day ? "from events group [kind note day] reduce [n: count()]"
                            : "from events group [kind note] reduce [n: count()]");
    ASSERT_EQ(g.code, ErrorCode::none) << thread_last_error().message;
    ASSERT_EQ(g.rows.size(), want.size()) << with_day;
    for (size_t i = 0; i < want.size(); ++i) {
      std::vector<std::string> row = want[i].keys;
      row.push_back(std::to_string(want[i].count));
      // Compared by position and not by key, so a wrong order fails as well as a wrong count. The
      // three Paris notes have different kinds and so stay three groups here, each in its own
      // spelling.
      EXPECT_EQ(g.rows[i], row) << i;
    }
  }
  Groups ids = run("from events group [id] reduce [n: count() s: sum(amount)]");
  ASSERT_EQ(ids.code, ErrorCode::none);
  ASSERT_EQ(ids.rows.size(), events_->rows().size());
  // One group for each of the 3003 rows. A count above 1 would mean that two ids met in the lookup
  // while it grew.
  for (size_t i = 0; i < ids.rows.size(); ++i) EXPECT_EQ(ids.rows[i][1], "1") << i;
}

}  // namespace
}  // namespace zeq::test

namespace zeq::test {
namespace {

// A group whose aggregates all have the small accumulators (count() and sum,
// avg, min and max of number cells) against the same group made to keep
// whole slots by one more aggregate that needs them: each shared column
// agrees, row for row.
TEST_F(ReduceStageTest, SmallAccumulatorsGiveWhatSlotsGive) {
  // The last grouping lets no row through, so both runs must give no groups at all.
  const char* const groupings[] = {"group [kind]", "group [day]", "group [note]", "where [amount > 500] group [kind]",
                                   "where [id < 0] group [kind]"};
  // The same column appears under several aggregates, and max(amount) twice, as hi and hi2: each
  // entry must come out right though they share their input.
  const std::string entries =
      "n: count() s: sum(amount) a: avg(amount) lo: min(amount) hi: max(amount) si: sum(id) "
      "li: min(id) ai: avg(id) hi2: max(amount)";
  for (const char* grouping : groupings) {
    const std::string small = std::string("from events ") + grouping + " reduce [" + entries + "]";
    Groups flat = run(small);
    // The median is one that needs whole slots, and it makes the group keep them for all its
    // aggregates. It stands last, so the columns before it line up with those of the other run.
    Groups slots = run(std::string("from events ") + grouping + " reduce [" + entries + " md: median(amount)]");
    ASSERT_EQ(flat.code, ErrorCode::none) << small << ": " << thread_last_error().message;
    ASSERT_EQ(slots.code, ErrorCode::none) << small;
    ASSERT_EQ(flat.rows.size(), slots.rows.size()) << small;
    for (size_t i = 0; i < flat.rows.size(); ++i) {
      std::vector<std::string> cut = slots.rows[i];
      // Takes off the median, which the other run does not have.
      cut.pop_back();
      EXPECT_EQ(flat.rows[i], cut) << small << " group " << i;
    }
  }
}

// A damaged number cell in the middle of the input: the group that meets it
// keeps the failure in that aggregate's cell and every other total is what
// the slots give.
TEST(SmallAccumulators, ADamagedCellKeepsItsGroupsFailureAndEveryOtherTotal) {
  rowtest::RowDb db;
  const uint16_t table = rowtest::add_table(db.d(), "t", kIdRuleManual, {{"id", 1}, {"k", 1}, {"x", 1}, {"z", 1}});
  // k is i % 5, so five groups of 120 rows are first seen in the order 1, 2, 3, 4, 0. Row 333
  // falls into k = 3, the third of them, which leaves groups before it to be yielded.
  for (uint64_t i = 1; i <= 600; ++i) {
    rowtest::Row row{rowtest::u64_cell(i), rowtest::u64_cell(decimal64_from_parts(0, i % 5, 0))};
    if (i == 333) {
      row.push_back(rowtest::Cell{3, {}});  // read as empty: damaged
    } else if (i % 7 == 0) {
      row.push_back(rowtest::none());
    } else {
      // Zero in both signs and exponents, negatives and wide coefficients.
      const uint64_t m = i % 11 == 0 ? 0 : (i * 7919) % 100003;
      // The sign is minus for every third i and the exponent runs from 0 to -3. So i = 10 gives
      // 791.90, and i = 33 a zero with a minus sign and one decimal place.
      row.push_back(rowtest::u64_cell(decimal64_from_parts(i % 3 == 0 ? 1 : 0, m, -static_cast<int>(i % 4))));
    }
    // Only zeros: which of the equal values min and max keep shows.
    row.push_back(rowtest::u64_cell(decimal64_from_parts(i % 2, 0, -static_cast<int>(i % 3))));
    ASSERT_TRUE(db.append(table, row).status.ok());
  }
  ASSERT_TRUE(db.commit().ok());
  // Comes before the cache is read: the pointers and the count copied from it below must already
  // include this table.
  db.rowmap(table);
  ExecContext context;
  context.database = &db.d();
  context.catalog_holder = &db.d().catalog;
  context.schema = &db.d().schema;
  RowMapCache& cache = db.d().rowmaps;
  context.tables = cache.rowmaps;
  context.table_ids = reinterpret_cast<int16_t*>(cache.table_ids);
  context.table_count = static_cast<uint32_t>(cache.count);

  auto run_text = [&](const std::string& text) {
    Groups out;
    Query q(text, &db.d().schema);
    EXPECT_TRUE(q.ok()) << text;
    if (!q.ok()) return out;
    QueryRequest request;
    request.root = q.pipeline();
    QueryRun* r = open_query_run(&request, &context, nullptr);
    if (r == nullptr) return out;
    uint64_t row = 0;
    while (query_run_next(r, &row)) {
      const GroupBlock* b = r->ctx.group_block;
      // There is a single key here, so the row number is its index.
      std::vector<std::string> cells{text_of(b->keys[row])};
      std::vector<int32_t> errors;
      for (uint32_t e = 0; e < b->aggregate_count; ++e) {
        cells.push_back(text_of(b->aggregates[row * b->aggregate_count + e]));
        errors.push_back(b->failures != nullptr ? b->failures[row * b->aggregate_count + e] : 0);
      }
      out.rows.push_back(cells);
      out.errors.push_back(errors);
    }
    out.code = query_run_error(r);
    close_query_run(r);
    return out;
  };
  // x brings the failure and the mixed numbers. z holds zeros that are equal but written
  // differently, so zl and zh show whether both ways keep the same one of them.
  const std::string entries = "n: count() s: sum(x) a: avg(x) lo: min(x) hi: max(x) zl: min(z) zh: max(z) zs: sum(z)";
  Groups flat = run_text("from t group [k] reduce [" + entries + "]");
  Groups slots = run_text("from t group [k] reduce [" + entries + " md: median(x)]");
  // The groups before the failing one come out, then the run stops with
  // the failure.
  EXPECT_EQ(flat.code, ErrorCode::corrupted);
  // Compared before the rows: both ways must stop with the same code, and then after the same
  // number of groups.
  EXPECT_EQ(flat.code, slots.code);
  ASSERT_EQ(flat.rows.size(), slots.rows.size());
  EXPECT_GE(flat.rows.size(), 1u);
  for (size_t g = 0; g < flat.rows.size(); ++g) {
    slots.rows[g].pop_back();
    // The failures have an entry for the median too, so it goes from both lists or the lengths
    // would differ.
    slots.errors[g].pop_back();
    EXPECT_EQ(flat.rows[g], slots.rows[g]) << g;
    EXPECT_EQ(flat.errors[g], slots.errors[g]) << g;
  }
  // Without the damaged row every group's totals agree.
  flat = run_text("from t where [id != 333] group [k] reduce [" + entries + "]");
  slots = run_text("from t where [id != 333] group [k] reduce [" + entries + " md: median(x)]");
  EXPECT_EQ(flat.code, ErrorCode::none);
  // Without the failure no group stops the run, so all five values of k come out. The loop below
  // relies on that number for both results.
  ASSERT_EQ(flat.rows.size(), 5u);
  ASSERT_EQ(slots.rows.size(), 5u);
  for (size_t g = 0; g < 5; ++g) {
    slots.rows[g].pop_back();
    EXPECT_EQ(flat.rows[g], slots.rows[g]) << g;
  }
}

}  // namespace
}  // namespace zeq::test
