// into beside sqlite3's CREATE TABLE ... AS SELECT and INSERT INTO ...
// SELECT on the same rows; the column types a new table takes from its
// first rows; the row cap; the refusals with their messages; a failure
// leaving neither a new table nor rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "zeq.h"
#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "schema/schema.h"
#include "statement_support.h"
#include "support/oracles.h"
#include "support/sqlite.h"

namespace zeq::stmttest {
namespace {

using Row = std::tuple<int64_t, std::string, int64_t>;  // -1 for none

// Runs one statement and returns its row count or a negative code. No message buffer is passed;
// callers read the text through zeq_last_error_message on the same handle, before running anything
// else on it.
int32_t run(ZeqDb* db, const std::string& text) {
  return dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(), static_cast<int32_t>(text.size()), nullptr,
                         0, 0);
}

// "n512" is 4 bytes, while "a longer name 513" is 14 + 3 = 17, one more than 16. A copy of all
// rows therefore meets short names first and long ones later.
std::string name_of(uint32_t i) { return i <= 512 ? "n" + std::to_string(i) : "a longer name " + std::to_string(i); }
// Each ninth row has no age, written as -1; the others cycle through 0 to 59. Row 9 gives -1, row
// 10 gives 10 and row 61 gives 1.
int64_t age_of(uint32_t i) { return i % 9 == 0 ? -1 : static_cast<int64_t>(i % 60); }

// Table src (id given, name, age) with rows 1 to 600; names past row 512 are
// longer than 16 bytes.
struct IntoDb {
  // Members are built in the order they are declared: the directory, then the path inside it, then
  // the database. The destructor closes the database before the directory member goes away.
  ScratchDir dir;
  std::string path = dir.file("into.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  // The checks here are EXPECT because gtest's ASSERT returns from the function and cannot be used
  // in a constructor.
  IntoDb() {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run(db, "table/create src [id: number name: text age: number]"), 0) << zeq_last_error_message(db);
    std::string insert = "insert src [";
    for (uint32_t i = 1; i <= 600; ++i) {
      const int64_t age = age_of(i);
      insert += "[id: " + std::to_string(i) + " name: \"" + name_of(i) +
                "\" age: " + (age < 0 ? std::string("none") : std::to_string(age)) + "]";
    }
    EXPECT_EQ(run(db, insert + "]"), 600) << zeq_last_error_message(db);
  }
  // Closes the handle that zeq_create returned; the tests must not close it themselves.
  ~IntoDb() { zeq_close(db); }
  DatabaseHandle* handle() { return reinterpret_cast<DatabaseHandle*>(db); }
  // Gives null when the schema has no such table, which the tests use to show that a failed
  // statement left none. They look the record up after the statement they check, not before.
  const TableRecord* table(const char* name) { return schema_table_by_name(handle()->database.schema, name); }

  // Rows of (id, name, age) of a query, sorted.
  std::vector<Row> rows(const std::string& query, bool with_id = true) {
    // The query must yield name and age, with id in front when with_id is set. Absent numbers
    // become -1 and absent text becomes empty, the same marks the sqlite side uses, so both lists
    // can be compared directly.
    std::vector<Row> out;
    ZeqResult* r = zeq_dsl_open(db, query.data(), static_cast<int32_t>(query.size()));
    EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
    if (r == nullptr) return out;
    while (zeq_result_next(r) == 1) {
      int32_t state = 0;
      double id = -1, age = -1;
      char text[256] = "";
      // The column index moves on only when a column is read, so without an id the name is column
      // 0 and the id stays -1.
      int32_t c = 0;
      if (with_id) {
        zeq_result_get_number(r, c++, &id, &state);
        if (state != 0) id = -1;
      }
      zeq_result_get_text(r, c++, text, sizeof text, &state);
      if (state != 0) text[0] = '\0';
      zeq_result_get_number(r, c++, &age, &state);
      if (state != 0) age = -1;
      out.emplace_back(static_cast<int64_t>(id), text, static_cast<int64_t>(age));
    }
    zeq_result_close(r);
    // Neither query asks for an order, so both sides sort and the comparison is about content,
    // with duplicates still counted.
    std::sort(out.begin(), out.end());
    return out;
  }
};

#if ZEQ_HAVE_SQLITE3
struct Lite : testing::SqliteDb {
  // Fills sqlite through the same name_of and age_of, so both databases start from identical rows.
  // The names contain no quote and can go into the SQL text as they are.
  Lite() {
    exec("create table src (id integer, name text, age integer)");
    for (uint32_t i = 1; i <= 600; ++i) {
      const int64_t age = age_of(i);
      exec("insert into src values(" + std::to_string(i) + ",'" + name_of(i) + "'," +
           (age < 0 ? std::string("null") : std::to_string(age)) + ")");
    }
  }
  std::vector<Row> rows(const std::string& sql, bool with_id = true) {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      int c = 0;
      // A null column would read as 0 through sqlite3_column_int64, which is also a real age, so
      // the type is checked first and null becomes -1.
      auto num = [&](int k) { return sqlite3_column_type(st, k) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, k); };
      const int64_t id = with_id ? num(c++) : -1;
      const unsigned char* s = sqlite3_column_text(st, c++);
      const int64_t age = num(c++);
      out.emplace_back(id, s == nullptr ? "" : reinterpret_cast<const char*>(s), age);
    }
    sqlite3_finalize(st);
    std::sort(out.begin(), out.end());
    return out;
  }
};
#endif

TEST(Into, NewAndExistingTablesBesideSqlite) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << oracles::kNoSqlite3;
#else
  IntoDb d;
  Lite lite;
  struct Case {
    const char* zeq;
    const char* sqlite;
  };
  // Three sizes of copy: a filtered one, all 600 rows, and the last 10. The full copy and the last
  // one include names longer than 16 bytes.
  const Case made[] = {
      {"into q1 from src where [age > 30]", "create table q1 as select * from src where age > 30"},
      {"into q2 from src", "create table q2 as select * from src"},
      {"into q3 from src where [id > 590]", "create table q3 as select * from src where id > 590"},
  };
  for (const Case& c : made) {
    const int32_t n = run(d.db, c.zeq);
    lite.exec(c.sqlite);
    // Skips "into " (5 characters) and takes the two of the table name, so each target in the list
    // must have a two-character name.
    const std::string name = std::string(c.zeq).substr(5, 2);
    const std::vector<Row> want = lite.rows("select id, name, age from " + name);
    // The row count returned by into is checked on its own, before the stored rows are compared.
    EXPECT_EQ(n, static_cast<int32_t>(want.size())) << c.zeq << ": " << zeq_last_error_message(d.db);
    EXPECT_EQ(d.rows("from " + name + " show [id name age]"), want) << c.zeq;
  }
  // An existing table takes the columns it names; the others stay none.
  ASSERT_EQ(run(d.db, "table/create dst [name: text age: number extra: number]"), 0) << zeq_last_error_message(d.db);
  lite.exec("create table dst (name text, age integer, extra integer)");
  // "other" is no column of dst and is left out without an error, because name and age do match. A
  // result with no matching column at all is refused, as a later test shows.
  EXPECT_EQ(run(d.db, "into dst from src where [age < 5] show [name age other: id]"),
            static_cast<int32_t>(lite.rows("select name, age from src where age < 5", false).size()))
      << zeq_last_error_message(d.db);
  lite.exec("insert into dst (name, age) select name, age from src where age < 5");
  // The columns come in the opposite order to the table's, so a copy by position would put ages
  // into name. Ids 596 to 600 give the 5 rows.
  EXPECT_EQ(run(d.db, "into dst from src where [id > 595] show [age name]"), 5) << zeq_last_error_message(d.db);
  lite.exec("insert into dst (age, name) select age, name from src where id > 595");
  EXPECT_EQ(d.rows("from dst show [name age]", false), lite.rows("select name, age from dst", false));
  // The two counts are equal only if every row of dst has no value in extra, the column neither
  // copy supplied.
  EXPECT_EQ(run(d.db, "from dst where [extra = none]"), run(d.db, "from dst"));
  // An empty result into an existing table writes nothing and succeeds.
  EXPECT_EQ(run(d.db, "into dst from src where [age > 1000] show [name]"), 0) << zeq_last_error_message(d.db);
#endif
}

TEST(Into, NewColumnTypesFromTheFirstRows) {
  IntoDb d;
  // Lengths chosen to land in different text tiers: 20 bytes goes to text32, 40 is too long for
  // that and goes to text128, and 200 goes to text1024.
  const std::string t20(20, 'x'), t40(40, 'y'), t200(200, 'z');
  struct Case {
    std::string item;
    ColumnType type;
  };
  const Case cases[] = {
      {"v: age * 2", ColumnType::number},
      {"v: \"sixteen bytes..\"", ColumnType::text16},
      {"v: \"" + t20 + "\"", ColumnType::text32},
      {"v: \"" + t40 + "\"", ColumnType::text128},
      {"v: \"" + t200 + "\"", ColumnType::text1024},
      {"v: age > 10", ColumnType::boolean},
      {"v: none", ColumnType::number},
  };
  int k = 0;
  // Each case makes its own table, ty0, ty1 and so on, since only a table that does not exist yet
  // takes its types from the rows. An item that is none in every row still needs a type and gets
  // number.
  for (const Case& c : cases) {
    const std::string name = "ty" + std::to_string(k++);
    ASSERT_EQ(run(d.db, "into " + name + " from src where [id <= 3] show [" + c.item + "]"), 3)
        << c.item << ": " << zeq_last_error_message(d.db);
    const TableRecord* t = d.table(name.c_str());
    ASSERT_NE(t, nullptr);
    // The shown item is the only column, so it is column 0.
    EXPECT_EQ(t->columns[0].type, code_of(c.type)) << c.item;
    // Nothing in the result is named id, so the new table gets no id rule.
    EXPECT_EQ(t->id_rule, kIdRuleNone);
  }
  // A stored column keeps its own type; a column named id makes the ids the writer's.
  ASSERT_EQ(run(d.db, "into st from src where [id <= 3]"), 3) << zeq_last_error_message(d.db);
  const TableRecord* st = d.table("st");
  const TableRecord* src = d.table("src");
  ASSERT_NE(st, nullptr);
  // The copy of src includes its id column, and that alone makes the new table expect ids from the
  // writer.
  EXPECT_EQ(st->id_rule, kIdRuleManual);
  // Column 1 is name in both tables. The copied names "n1" to "n3" are two bytes long, so the type
  // is compared with the source column's and not with what those values would need.
  EXPECT_EQ(st->columns[1].type, src->columns[1].type);
}

TEST(Into, RowCapAndSpillNames) {
  IntoDb d;
  DatabaseHandle* h = d.handle();
  // The cap is set on the handle and applies to the next into. 25 rows match, 10 are copied, and
  // into_capped tells the caller that some were left out.
  h->batch.into_row_cap = 10;
  EXPECT_EQ(run(d.db, "into c1 from src where [id <= 25]"), 10) << zeq_last_error_message(d.db);
  EXPECT_EQ(h->batch.into_capped, 1);
  EXPECT_EQ(h->batch.into_row_cap, 0u) << "a cap applies to one statement";
  h->batch.into_row_cap = 10;
  // Exactly 10 rows match a cap of 10. Reaching the cap does not count as capped; there must be a
  // further row.
  EXPECT_EQ(run(d.db, "into c2 from src where [id <= 10]"), 10);
  EXPECT_EQ(h->batch.into_capped, 0) << "no row was left past the cap";
  // No cap was set again, so all 25 rows are copied and the flag stays clear.
  EXPECT_EQ(run(d.db, "into c3 from src where [id <= 25]"), 25);
  EXPECT_EQ(h->batch.into_capped, 0);
  // The spill's temporary names are its own: refused unless it marked the handle.
  EXPECT_EQ(run(d.db, "into tmpq-7 from src where [id <= 3]"), -10001);
  EXPECT_STREQ(zeq_last_error_message(d.db),
               "into: the names tmpq-... belong to the query spill's temporary tables — choose another name");
  EXPECT_EQ(d.table("tmpq-7"), nullptr);
  h->batch.into_spill_mark = 1;
  h->batch.into_row_cap = 2;
  // With the mark set the same statement passes. The cap of 2 applies as usual: 3 rows match and
  // one is left.
  EXPECT_EQ(run(d.db, "into tmpq-7 from src where [id <= 3]"), 2) << zeq_last_error_message(d.db);
  EXPECT_EQ(h->batch.into_capped, 1);
  // The mark is used up by the statement, as the cap is, so the next into of such a name needs it
  // set again.
  EXPECT_EQ(h->batch.into_spill_mark, 0);
  EXPECT_NE(d.table("tmpq-7"), nullptr);
}

TEST(Into, RefusalsAndTheirMessages) {
  IntoDb d;
  ASSERT_EQ(run(d.db, "table/create man [id: number name: text]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/create dst [other: number]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/create tag [label: text]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/create lk [name: text tag_link: link tag]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "insert lk [name: \"a\"]"), 1) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/create other [label: text]"), 0) << zeq_last_error_message(d.db);
  // The link has the same name as the one in lk but points at table other instead of tag, which is
  // the mismatch the last case needs.
  ASSERT_EQ(run(d.db, "table/create nolink [name: text tag_link: link other]"), 0) << zeq_last_error_message(d.db);
  struct Case {
    const char* statement;
    int32_t code;
    const char* message;
  };
  // Each case must fail without writing, so they can share the tables. For ids, row 1 of "id +
  // 0.5" is 1.5, which has a fraction, and "id * 1e300" is far out of range; both get the same
  // text. A missing id is refused only because man takes its ids from the writer.
  const Case cases[] = {
      {"into q from src where [age > 1000]", -12602,
       "into: the result is empty and the target table does not exist — a new table's column types come from its "
       "rows; create the table first (table/create) or copy a non-empty result"},
      {"into dst from src show [zzz: age]", -12602,
       "into: no column of the result has the name of a column of the existing target table — columns are matched "
       "by name (rename them in show)"},
      {"into man from src show [id: none name: name]", -10004,
       "into: a row of the result has no id, and the table takes the writer's ids (id: number) — leave id out of "
       "show, name the column differently, or make the table's ids automatic first: table/extend t [id: number "
       "[autoincrement]]"},
      {"into man from src show [id: id + 0.5 name: name]", -11401,
       "into: an id is a whole number from 1 to 9007199254740991 (2^53 - 1) — the query yields one with a "
       "fractional part or outside that range"},
      {"into man from src show [id: id * 1e300 name: name]", -11401,
       "into: an id is a whole number from 1 to 9007199254740991 (2^53 - 1) — the query yields one with a "
       "fractional part or outside that range"},
      {"into q from src show [id: name]", -11401,
       "into: a column named id is the row's number (a whole number from 1 to 9007199254740991) and the result's "
       "id is not a number — name the column differently in show"},
      {"into dst from src show [other: name]", -11401,
       "into: a string value does not fit column \"other\" — convert it explicitly (to-number / to-date / "
       "to-datetime) or fix the literal"},
      {"into nolink from lk", -10001,
       "into: a link column copies only into a same-named link to the same target, from a plain single-table "
       "pipeline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(d.db, c.statement), c.code) << c.statement << ": " << zeq_last_error_message(d.db);
    // The whole message is compared, not just its start, so any change of wording has to be made
    // here as well.
    EXPECT_STREQ(zeq_last_error_message(d.db), c.message) << c.statement;
  }
  // Two of the cases aim at q, one with an empty result and one with a text id, and neither may
  // leave the table behind.
  EXPECT_EQ(d.table("q"), nullptr);
  EXPECT_EQ(run(d.db, "from nolink"), 0);
  EXPECT_EQ(run(d.db, "from man"), 0);
  EXPECT_EQ(run(d.db, "from dst"), 0);
}

TEST(Into, GivenAndAbsentIdsOfAnAutomaticTarget) {
  IntoDb d;
  ASSERT_EQ(run(d.db, "table/create au [id: number [autoincrement] name: text]"), 0) << zeq_last_error_message(d.db);
  // An id of none is accepted here because the table numbers its own rows; the same kind of row is
  // refused by a table that takes the writer's ids.
  EXPECT_EQ(run(d.db, "into au from src where [id <= 4] show [id: none name: name]"), 4)
      << zeq_last_error_message(d.db);
  EXPECT_EQ(run(d.db, "from au where [id >= 1 and id <= 4]"), 4) << "absent ids are numbered by the table";
  // Ids that are given are kept as they are, even though they lie well past the 4 numbered so far.
  EXPECT_EQ(run(d.db, "into au from src where [id > 100 and id <= 102]"), 2) << zeq_last_error_message(d.db);
  EXPECT_EQ(run(d.db, "from au where [id = 101 or id = 102]"), 2);
  // The rows are src ids 3 and 4, and both numbers were handed out by the first copy.
  EXPECT_EQ(run(d.db, "into au from src where [id > 2 and id <= 4]"), -10003);
  EXPECT_STREQ(zeq_last_error_message(d.db),
               "into: the target already has a row with this id — copying rows back with their ids needs those ids "
               "to be free (delete the changed rows first)");
  // 4 numbered rows plus ids 101 and 102.
  EXPECT_EQ(run(d.db, "from au"), 6) << "the refused copy wrote nothing";
  EXPECT_EQ(run(d.db, "into au from au"), -12605) << "into never reads the table it writes";
}

TEST(Into, LinkColumnsCopyTheirPairs) {
  IntoDb d;
  ASSERT_EQ(run(d.db, "table/create tag [label: text]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "insert tag [[label: \"a\"] [label: \"b\"] [label: \"c\"]]"), 3);
  ASSERT_EQ(run(d.db, "table/create lk [name: text tag_link: link tag]"), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "insert lk [[name: \"x\"] [name: \"y\"] [name: \"z\"]]"), 3);
  // Rows are addressed by position from 0: "x" gets tags "a" and "c", "z" gets "b", and "y" stays
  // without a link.
  ASSERT_EQ(zeq_add_link(d.db, "lk", "tag_link", 0, 0), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(zeq_add_link(d.db, "lk", "tag_link", 0, 2), 0) << zeq_last_error_message(d.db);
  ASSERT_EQ(zeq_add_link(d.db, "lk", "tag_link", 2, 1), 0) << zeq_last_error_message(d.db);
  // Reads the linked rows of one row, at most 8, and sorts them because their order is not under
  // test. An error code from zeq_get_links is negative and gives an empty list.
  auto links = [&](const char* table, int64_t row) {
    uint64_t ids[8] = {};
    const int32_t n = zeq_get_links(d.db, table, "tag_link", row, ids, 8);
    std::vector<uint64_t> out(ids, ids + (n > 0 ? n : 0));
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(run(d.db, "into nl from lk"), 3) << zeq_last_error_message(d.db);
  ASSERT_EQ(run(d.db, "table/create el [name: text tag_link: link tag]"), 0) << zeq_last_error_message(d.db);
  // Leaving out "y" moves "z" from row 2 of lk to row 1 of el. Its link must follow it to the new
  // position, which the last check here looks at.
  ASSERT_EQ(run(d.db, "into el from lk where [name != \"y\"]"), 2) << zeq_last_error_message(d.db);
  EXPECT_EQ(links("nl", 0), (std::vector<uint64_t>{0, 2}));
  // The unlinked row stays unlinked in the copy, and the pairs of "z" after it do not slide into
  // its place.
  EXPECT_EQ(links("nl", 1), (std::vector<uint64_t>{}));
  EXPECT_EQ(links("nl", 2), (std::vector<uint64_t>{1}));
  EXPECT_EQ(links("el", 0), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(links("el", 1), (std::vector<uint64_t>{1}));
}

TEST(Into, AFailureLeavesNoTableAndNoRows) {
  IntoDb d;
  // Ids up to 2^53 - 1 pass for the first 90 rows; row 91 is refused after
  // 90 rows were written.
  const char* kLate = " from src show [id: id * 1e14 name: name]";
  // Row 90 gives 90 * 1e14 = 9.0e15, just below 2^53 - 1 (about 9.007e15), and row 91 gives
  // 9.1e15, just above it. The failure thus comes when the new table already exists and holds
  // rows.
  EXPECT_EQ(run(d.db, std::string("into fresh") + kLate), -11401);
  EXPECT_EQ(d.table("fresh"), nullptr) << zeq_last_error_message(d.db);
  // The name is unknown to queries too, not just absent from the schema lookup.
  EXPECT_LT(run(d.db, "from fresh"), 0);
  ASSERT_EQ(run(d.db, "table/create man [id: number name: text]"), 0);
  // The same late failure against a table that existed before: the table stays and its 90 new rows
  // go.
  EXPECT_EQ(run(d.db, std::string("into man") + kLate), -11401);
  EXPECT_EQ(run(d.db, "from man"), 0);
  // A repeated id is found by the commit: nothing of the statement stays.
  EXPECT_LT(run(d.db, "into man from src show [id: 7 name: name]"), 0);
  // All 600 rows ask for id 7, and not even the first of them remains.
  EXPECT_EQ(run(d.db, "from man"), 0);
  // In a batch the failed statement's writes make the commit refuse.
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(run(d.db, std::string("into fresh") + kLate), -11401);
  EXPECT_LT(run(d.db, "into man from src where [id <= 3]"), 0) << "the batch is aborted";
  // The refused commit does not end the batch, so the rollback after it is still needed and
  // succeeds.
  EXPECT_NE(zeq_commit(d.db), 0);
  EXPECT_EQ(zeq_rollback(d.db), 0);
  EXPECT_EQ(run(d.db, "from man"), 0);
  // The rollback also takes back the table that the failed statement had created inside the batch.
  EXPECT_EQ(d.table("fresh"), nullptr);
  // The source is only read by these statements and keeps all its rows through the failures and
  // the rollback.
  EXPECT_EQ(run(d.db, "from src"), 600);
}

}  // namespace
}  // namespace zeq::stmttest
