// table/extend through the statement road and zeq.h: the pages of a full
// table when its rows widen, the refusals with their codes and messages in
// one table, the id column added or switched, formulas checked against the
// table as it will be, link columns, the sections, the statement undone
// whole when a late step fails, and random column adds beside sqlite3 doing
// ALTER TABLE ADD COLUMN on a mirror table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "handle/handle.h"
#include "handle/transactions.h"
#include "schema/schema.h"
#include "statement_support.h"
#include "storage/file_test_support.h"
#include "support/sqlite.h"
#include "table/row_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using stmttest::exec;
using stmttest::handle_of;
using stmttest::run;

// GoogleTest makes a new object of this type for every test, so each test has its own directory
// and file. The handle is opened in SetUp and closed in TearDown, before the members are
// destroyed.
struct ExtendDb : ::testing::Test {
  filetest::ScratchDir dir;
  std::string path = dir.file("x.zeq");
  ZeqDb* db = nullptr;

  // A fatal failure in SetUp keeps the test body from running, so the bodies may use db without a
  // check.
  void SetUp() override {
    db = zeq_create(path.c_str());
    ASSERT_NE(db, nullptr);
  }
  void TearDown() override { zeq_close(db); }
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
    ASSERT_NE(db, nullptr);
  }
  void ok(const std::string& text) { ASSERT_GE(run(db, text), 0) << text << ": " << zeq_last_error_message(db); }
  Database& d() { return handle_of(db)->database; }
  // The lookup result is dereferenced at once, so the name must be one of an existing table. Tests
  // take a fresh reference after each statement that may change the schema.
  const TableRecord& table(const char* name) { return *schema_table_by_name(d().schema, name); }
  std::string column_names(const char* name) { return stmttest::column_names(table(name)); }
  // Reading a row makes it the one that later zeq_get calls on this handle work on. A test can
  // therefore call this and then fetch other cells of the same row without reading it again.
  double number(const char* t, uint64_t row, int32_t column, int32_t* state) {
    EXPECT_EQ(zeq_read_row(db, t, row), 0) << zeq_last_error_message(db);
    double v = 0;
    EXPECT_EQ(zeq_get_number(db, column, &v, state), 0) << zeq_last_error_message(db);
    return v;
  }
  // Returns 0 for a cell that has no value. The tests use ids from 1 up, so 0 can't be mistaken
  // for one of them.
  uint64_t id_of(const char* t, uint64_t row, int32_t column) {
    EXPECT_EQ(zeq_read_row(db, t, row), 0) << zeq_last_error_message(db);
    uint64_t id = 0;
    int32_t state = 0;
    EXPECT_EQ(zeq_get_id(db, column, &id, &state), 0) << zeq_last_error_message(db);
    return state == 0 ? id : 0;
  }
};

// 18 + 13 x 8 = 122 bytes a row; the text column's 18-byte cell makes 140,
// of which a page holds 1,872.
TEST_F(ExtendDb, AFullPageKeepsWhatFitsAndMovesItsTailToAnOverflowPage) {
  ok("table/create wide [id: number a: number b: number c: number d: number e: number f: number g: number h: number "
     "i: number j: number k: number l: number]");
  std::string insert = "insert wide [";
  // Row r gets id r + 1 and a = (r + 1) * 3, so any row can later be checked from its number
  // alone.
  for (int i = 1; i <= 2000; ++i) insert += "[id: " + std::to_string(i) + " a: " + std::to_string(i * 3) + "]";
  ok(insert + "]");
  const uint16_t id = table("wide").id;
  std::vector<uint32_t> pages = rowtest::data_pages(d(), id);
  // 2,000 rows of 122 bytes are 244,000 bytes, which one page holds. At 140 bytes they need
  // 280,000, and the page must split.
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(rowtest::stored_head(d(), pages[0]).rows, 2000u);
  ASSERT_EQ(rowtest::stored_head(d(), pages[0]).stride, 122u);
  // Copied by value, because the statement below changes the catalog and the comparison needs the
  // entry as it was.
  const CatalogEntry source = *cat_get(d().catalog, pages[0]);

  ok("table/extend wide [note: text]");
  pages = rowtest::data_pages(d(), id);
  ASSERT_EQ(pages.size(), 2u);
  std::vector<uint32_t> rows;
  for (uint32_t p : pages) {
    EXPECT_EQ(rowtest::stored_head(d(), p).stride, 140u);
    rows.push_back(rowtest::stored_head(d(), p).rows);
    const CatalogEntry* e = cat_get(d().catalog, p);
    EXPECT_EQ(e->rows, rows.back());
    // The full page has 262,080 - 1,872 * 140 = 0 bytes free, the overflow page 262,080 - 128 *
    // 140 = 244,160.
    EXPECT_EQ(e->free, 262080u - rows.back() * 140u);
    EXPECT_EQ(e->low, source.low) << "both pages keep the source page's id range";
    EXPECT_EQ(e->high, source.high);
  }
  // Sorted because the test does not depend on which of the two pages is listed first.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<uint32_t>{128, 1872}));

  reopen();
  // The row with the last id is among those that moved, so this is a write to the overflow page
  // after a reopen.
  ok("change wide [note: \"last\"] where [id = 2000]");
  // The first row, the last one that fits, the first one that moved and the last one.
  for (uint64_t r : {0, 1871, 1872, 1999}) {
    int32_t state = -1;
    EXPECT_EQ(number("wide", r, 1, &state), static_cast<double>((r + 1) * 3)) << r;
    EXPECT_EQ(id_of("wide", r, 0), r + 1) << r;
    char text[32] = {};
    // The thirteen old columns are 0 to 12, so note is 13. The call reads the row that id_of has
    // just loaded. State 0 is a value, and 2 is a cell that was never set.
    EXPECT_GE(zeq_get_text(db, 13, text, sizeof text, &state), 0);
    EXPECT_EQ(state, r == 1999 ? 0 : 2) << r;
  }
  EXPECT_EQ(zeq_read_row_by_id(db, "wide", 1999), 0) << "the moved rows are found by id";
  // Ids 1871 to 2000 are 130 rows: two on the page that was kept and 128 on the overflow page.
  EXPECT_EQ(run(db, "from wide where [id > 1870]"), 130);
}

TEST_F(ExtendDb, RefusalsCarryTheirCodeAndMessageAndChangeNothing) {
  ok("table/create t [id: number name: text flag: bool price: number [decimals: 2]]");
  ok("table/create bare [n: number]");
  ok("insert bare [[n: 1] [n: 2] [n: 3]]");
  struct Case {
    const char* statement;
    int32_t code;
    const char* message;  // a part of the message; "" for none of its own
  };
  // The cases run in order on the same tables. The first and the last succeed and leave tags and
  // decimals behind, which are checked after the loop; the refusals between them must change
  // nothing. -11304 answers a column the table already has when the text asks for no change that
  // is allowed.
  const Case cases[] = {
      {"table/extend t [name: text #x flag: bool #y]", 0, ""},
      {"table/extend t [flag: number #x]", -12302,
       "flag is bool: write its own type to change its comment, tag or places - the type is not changed"},
      {"table/extend t [name: number #why]", -12302, "name is text: write its own type"},
      {"table/extend t [id: number [decimals: 2]]", -12302,
       "[decimals: N] is only valid on a number column other than id"},
      {"table/extend t [flag: bool [decimals: 1]]", -12302,
       "[decimals: N] is only valid on a number column other than id"},
      {"table/extend t [flag: bool]", -11304, ""},
      {"table/extend t [name: text [required] #x]", -11304, ""},
      {"table/extend t [price: number computed [2]]", -11304, ""},
      {"table/extend bare [id: number]", -11312,
       "3 row(s) would have no id and no way to get one: write [autoincrement] (the rows get 1..N) or add the id "
       "while the table is empty"},
      {"table/extend t [a: number computed [price * 2] b: number computed [nosuch]]", -10004,
       "the formula names a column the table does not have"},
      {"table/extend t [price: number [decimals: 4] #cost]", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string before_t = column_names("t");
    const std::string before_bare = column_names("bare");
    const int32_t r = run(db, c.statement);
    EXPECT_EQ(r, c.code) << zeq_last_error_message(db);
    if (c.code < 0) {
      const std::string message = zeq_last_error_message(db);
      // Only a part of the message has to match, and an empty part is found in any text, so ""
      // leaves the message open.
      EXPECT_NE(message.find(c.message), std::string::npos) << c.statement << ": " << message;
      EXPECT_EQ(column_names("t"), before_t);
      EXPECT_EQ(column_names("bare"), before_bare);
    }
  }
  const TableRecord& t = table("t");
  EXPECT_EQ(std::string(t.columns[1].tag), "x");
  EXPECT_EQ(std::string(t.columns[2].tag), "y");
  // The record holds one more than the number written: 5 for [decimals: 4]. The setting from the
  // create statement has been replaced.
  EXPECT_EQ(t.columns[3].decimals, 5);
  EXPECT_EQ(std::string(t.columns[3].tag), "cost");
  EXPECT_EQ(run(db, "from bare"), 3);
}

TEST_F(ExtendDb, AnAutomaticIdNumbersTheRowsAndASwitchChangesTheRule) {
  ok("table/create t [n: number]");
  ok("insert t [[n: 10] [n: 20] [n: 30]]");
  ok("table/extend t [id: number [autoincrement] label: text]");
  EXPECT_EQ(column_names("t"), "n id label");
  EXPECT_EQ(table("t").id_rule, kIdRuleAuto);
  // The id is column 1, after n. The existing rows are numbered from 1 in row order, and the
  // insert below goes on with 4.
  for (uint64_t r = 0; r < 3; ++r) EXPECT_EQ(id_of("t", r, 1), r + 1);
  ok("insert t [n: 40]");
  EXPECT_EQ(id_of("t", 3, 1), 4u);

  // Switching to writer-given ids: every row has one, so it holds.
  ok("table/extend t [id: number]");
  EXPECT_EQ(table("t").id_rule, kIdRuleManual);
  EXPECT_EQ(column_names("t"), "n id label") << "a switch adds no column";
  ok("table/extend t [id: number [autoincrement]]");
  EXPECT_EQ(table("t").id_rule, kIdRuleAuto);

  // An id column on an empty table needs no numbering.
  ok("table/create e [n: number]");
  // The same statement is refused for a table that has rows, because they would be left without an
  // id.
  ok("table/extend e [id: number]");
  EXPECT_EQ(table("e").id_rule, kIdRuleManual);
  reopen();
  EXPECT_EQ(table("t").id_rule, kIdRuleAuto);
  EXPECT_EQ(run(db, "from t where [id = 4]"), 1);
}

TEST_F(ExtendDb, FormulasMayNameColumnsOfTheSameStatement) {
  ok("table/create t [price: number]");
  ok("insert t [[price: 2] [price: 5]]");
  // total is written before the qty it uses, so the formula has to be checked against all columns
  // of the statement, not just those before it.
  ok("table/extend t [total: number computed [price * qty] qty: number]");
  EXPECT_EQ(column_names("t"), "price total qty");
  // The old rows have no qty until this fills it. The totals are then 2 * 3 = 6 and 5 * 3 = 15.
  ok("change/all t [qty: 3]");
  EXPECT_EQ(run(db, "from t where [total = 15]"), 1);
  EXPECT_EQ(run(db, "from t where [total = 6]"), 1);
  // The second formula fails its check: neither column is added.
  EXPECT_EQ(run(db, "table/extend t [a: number computed [price + 1] b: text computed [nosuch]]"), -10004);
  EXPECT_EQ(column_names("t"), "price total qty");
  reopen();
  EXPECT_EQ(run(db, "from t where [total > 5]"), 2);
}

TEST_F(ExtendDb, LinkColumnsAndSectionsWithoutNewColumns) {
  ok("table/create tag [id: number label: text]");
  ok("insert tag [[id: 1 label: \"a\"] [id: 2 label: \"b\"]]");
  ok("table/create item [name: text]");
  ok("insert item [[name: \"x\"] [name: \"y\"]]");
  ok("table/extend item [tag_link: link tag [max-links: 1] code: text]");
  EXPECT_EQ(column_names("item"), "name tag_link code");
  const uint16_t owner = table("item").id;
  // The junction is looked up by the owner's id and the link's position, which is 1, after name.
  EXPECT_NE(schema_find_junction(d().schema, owner, 1), 0) << "the link's junction table";
  ok("change item [tag_link: 2] where [name = \"y\"]");
  uint64_t ids[4];
  // The result is the number of links. The second item got one by tag id 2, and the first, which
  // existed before the column did, has none.
  EXPECT_EQ(zeq_get_links(db, "item", "tag_link", 1, ids, 4), 1) << zeq_last_error_message(db);
  EXPECT_EQ(zeq_get_links(db, "item", "tag_link", 0, ids, 4), 0) << zeq_last_error_message(db);

  const std::string columns = column_names("item");
  ok("table/extend item [color [blue]]");
  EXPECT_EQ(table("item").colour, 3);
  EXPECT_EQ(column_names("item"), columns) << "a colour section alone changes the colour only";
  // The comment runs to the end of its line, so this statement has to be written over several
  // lines. name is an existing column repeated with its own type, which is accepted because it
  // brings a comment.
  ok("table/extend item [\n  name: text ; the item's name\n  index [name: equal]\n]");
  EXPECT_EQ(std::string(table("item").columns[0].comment), "the item's name");
  EXPECT_EQ(run(db, "table/extend item [nosuch_link: link nowhere]"), -11301);
  EXPECT_EQ(column_names("item"), columns);
}

// A failure after the pages were rewritten (the unique check over rows that
// share a value) puts everything back, inside a batch and out of one.
TEST_F(ExtendDb, ALateFailurePutsTheTableBackWhole) {
  ok("table/create t [n: number]");
  ok("insert t [[n: 1] [n: 1] [n: 2]]");
  const uint16_t id = table("t").id;
  // Page numbers are kept and not just a count, so the check below shows that the table is back on
  // the very same pages.
  const std::vector<uint32_t> pages = rowtest::data_pages(d(), id);
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "alone");
    if (batch) {
      ASSERT_EQ(zeq_batch_begin(db), 0);
      ok("insert t [n: 7]");
    }
    // Two rows share n = 1, so m would hold the same value twice.
    EXPECT_EQ(run(db, "table/extend t [m: number unique [n]]"), -10003);
    EXPECT_EQ(column_names("t"), "n");
    if (batch) {
      EXPECT_EQ(run(db, "from t"), 4) << "the batch's own row is still there";
      // The failed statement undid only its own work. The batch is still open, and this rollback
      // takes out the row with 7, which brings the count from 4 back to 3.
      EXPECT_EQ(zeq_rollback(db), 0);
    }
    EXPECT_EQ(rowtest::data_pages(d(), id), pages);
    EXPECT_EQ(run(db, "from t"), 3);
    int32_t state = -1;
    EXPECT_EQ(number("t", 2, 0, &state), 2.0);
  }
  reopen();
  EXPECT_EQ(column_names("t"), "n");
  EXPECT_EQ(run(db, "from t where [n = 1]"), 2);
}

// Rows a batch wrote before the statement are rewritten with the others,
// and the rows after it take the new column.
TEST_F(ExtendDb, InABatchAfterInsertsAndBeforeMore) {
  ok("table/create t [n: number]");
  ok("insert t [[n: 1] [n: 2]]");
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ok("insert t [[n: 3] [n: 4]]");
  ok("table/extend t [id: number [autoincrement] m: text]");
  ok("insert t [n: 5 m: \"five\"]");
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  reopen();
  EXPECT_EQ(run(db, "from t"), 5);
  // Rows 0 to 3 were numbered by the statement, two of them not yet committed at that time. Row 4
  // got its id from the insert after it.
  for (uint64_t r = 0; r < 5; ++r) EXPECT_EQ(id_of("t", r, 1), r + 1) << r;
  EXPECT_EQ(run(db, "from t where [m = \"five\" and id = 5]"), 1);
}

// A reader that opened before the statement committed keeps reading the
// rows as they were; a refresh takes the new column, also after the reader
// failed to find it.
TEST_F(ExtendDb, AnOpenReaderKeepsItsViewUntilItRefreshes) {
  ok("table/create t [n: number]");
  ok("insert t [[n: 1] [n: 2] [n: 3]]");
  ZeqDb* reader = zeq_open_readonly(path.c_str());
  ASSERT_NE(reader, nullptr);
  // The reader runs this query before the writer changes anything, and the same query must give
  // the same answer after the change.
  EXPECT_EQ(run(reader, "from t where [n > 1]"), 2);
  ok("table/extend t [w: number computed [n * 10] s: text]");
  ok("change/all t [s: \"x\"]");
  EXPECT_EQ(run(reader, "from t where [n > 1]"), 2) << zeq_last_error_message(reader);
  EXPECT_LT(run(reader, "from t where [w > 10]"), 0) << "the reader's schema has no w yet";
  ASSERT_EQ(zeq_refresh(reader), 1) << zeq_last_error_message(reader);
  // w is 10, 20 and 30, so two rows pass. Both the computed and the stored column are visible now.
  EXPECT_EQ(run(reader, "from t where [w > 10 and s = \"x\"]"), 2) << zeq_last_error_message(reader);
  zeq_close(reader);
}

#if ZEQ_HAVE_SQLITE3

// Random inserts, deletes and column adds on t beside the same on a sqlite3
// table: after every step both hold the same cells (sqlite's NULL for a
// cell zeq reads as none or empty).
TEST_F(ExtendDb, RandomColumnAddsMatchSqlite) {
  testing::SqliteDb lite;
  // rn is the zeq row number plus 1 and is always given explicitly, so the rows of both sides stay
  // paired after deletes.
  lite.exec("CREATE TABLE t(rn INTEGER PRIMARY KEY, c0 REAL)");
  ok("table/create t [c0: number]");
  // text_column[c] tells whether column c holds text, and alive[r] whether row r still exists.
  // Their sizes are the next column number and the next row number.
  std::vector<bool> text_column{false};
  std::vector<bool> alive;
  std::mt19937 rng(20261228);
  auto value_of = [&](bool text) {
    return text ? "\"v" + std::to_string(rng() % 1000) + "\"" : std::to_string(rng() % 1000);
  };
  for (int step = 0; step < 60; ++step) {
    // 0 to 4 insert, 5 and 6 delete, 7 to 9 add a column. A delete while there are no rows at all
    // adds a column instead.
    const uint32_t pick = rng() % 10;
    if (pick < 5) {
      const int n = 1 + static_cast<int>(rng() % 40);
      std::string zeq_text = "insert t [";
      for (int i = 0; i < n; ++i) {
        std::string cells, names = "rn", values = std::to_string(alive.size() + 1);
        for (size_t c = 0; c < text_column.size(); ++c) {
          // About a third of the cells are left out on both sides, which gives NULL in sqlite and
          // a state other than 0 in zeq.
          if (rng() % 3 == 0) continue;
          const std::string v = value_of(text_column[c]);
          cells += " c" + std::to_string(c) + ": " + v;
          names += ", c" + std::to_string(c);
          // The zeq text carries double quotes; they are cut off and replaced by single ones for
          // SQL, so "v12" becomes 'v12'.
          values += ", " + (text_column[c] ? "'" + v.substr(1, v.size() - 2) + "'" : v);
        }
        zeq_text += "[" + cells + "]";
        lite.exec("INSERT INTO t(" + names + ") VALUES(" + values + ")");
        alive.push_back(true);
      }
      ok(zeq_text + "]");
    } else if (pick < 7 && !alive.empty()) {
      const uint64_t r = rng() % alive.size();
      if (!alive[r]) continue;
      ASSERT_EQ(zeq_delete_row(db, "t", r), 0) << zeq_last_error_message(db);
      lite.exec("DELETE FROM t WHERE rn = " + std::to_string(r + 1));
      // The entry is only marked and never removed, because later rows keep their numbers and new
      // rows are numbered after it.
      alive[r] = false;
    } else if (text_column.size() < 40) {
      const bool text = rng() % 2 == 0;
      const std::string name = "c" + std::to_string(text_column.size());
      ok("table/extend t [" + name + (text ? ": text]" : ": number]"));
      lite.exec("ALTER TABLE t ADD COLUMN " + name + (text ? " TEXT" : " REAL"));
      text_column.push_back(text);
    }
  }
  // The cells are compared here, once all steps are done and the file has been opened again.
  reopen();
  for (uint64_t r = 0; r < alive.size(); ++r) {
    if (!alive[r]) {
      EXPECT_LT(zeq_read_row(db, "t", r), 0) << r;
      continue;
    }
    for (size_t c = 0; c < text_column.size(); ++c) {
      sqlite3_stmt* q = nullptr;
      const std::string sql = "SELECT c" + std::to_string(c) + " FROM t WHERE rn = " + std::to_string(r + 1);
      ASSERT_EQ(sqlite3_prepare_v2(lite.db, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
      const bool null = sqlite3_column_type(q, 0) == SQLITE_NULL;
      ASSERT_EQ(zeq_read_row(db, "t", r), 0) << r;
      int32_t state = -1;
      if (text_column[c]) {
        char text[64] = {};
        ASSERT_GE(zeq_get_text(db, static_cast<int32_t>(c), text, sizeof text, &state), 0);
        if (!null) {
          EXPECT_EQ(std::string(text), reinterpret_cast<const char*>(sqlite3_column_text(q, 0))) << r << " c" << c;
        }
      } else {
        double v = 0;
        ASSERT_EQ(zeq_get_number(db, static_cast<int32_t>(c), &v, &state), 0);
        // The values are whole numbers below 1000, which a double holds exactly, so they can be
        // compared for equality.
        if (!null) {
          EXPECT_EQ(v, sqlite3_column_double(q, 0)) << r << " c" << c;
        }
      }
      // zeq has more than one state without a value and sqlite has only NULL, so the check asks
      // only whether there is a value.
      EXPECT_EQ(state != 0, null) << "row " << r << " c" << c;
      sqlite3_finalize(q);
    }
  }
}

#endif

}  // namespace
}  // namespace zeq
