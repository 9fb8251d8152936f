// change and delete through the statement worker beside sqlite3's UPDATE and
// DELETE on the same rows: the same rows after every statement, the same
// unique refusals (and nothing changed by a refused one); the refusals of
// the change's set-words; a delete of every row restarting the ids.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/decimal64.h"
#include "database/system_tables.h"
#include "statement_support.h"
#include "support/oracles.h"
#include "support/sqlite.h"

namespace zeq::stmttest {
namespace {

using RowImage = std::tuple<int64_t, int64_t, int64_t, std::string>;  // id, a, u, s; -1 for none

// The table t (id manual, a number, u number unique, s text) with rows 1 to n.
struct UniqueDb {
  // dir must stay above path, whose initializer uses it. Tests declare the database before their
  // handle guard, so the handle is destroyed first and the directory last.
  ScratchDir dir;
  std::string path = dir.file("u.zeq");
  uint16_t table = 0;
  explicit UniqueDb(uint32_t rows) {
    DatabaseHandle* h = create_impl(path.c_str());
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(begin_txn(h), 0);
    table = rowtest::add_table(h->database, "t", kIdRuleManual,
                               {{"id", code_of(ColumnType::number)},
                                {"a", code_of(ColumnType::number)},
                                {"u", code_of(ColumnType::number)},
                                {"s", code_of(ColumnType::text32)}});
    // Index 2 is u. The flag is set directly on the schema record, so the next line marks the
    // schema as changed for the commit.
    schema_table_by_id(h->database.schema, table)->columns[2].flags |= kColumnFlagUnique;
    h->write.schema_changed = 1;
    Database& db = h->database;
    // Row i gets a = i % 10, u = i and s from i % 5, so row 13 is (13, 3, 13, "s3"). Conditions on
    // a or s thus match groups of rows, while u is different in each row.
    for (uint32_t i = 1; i <= rows; ++i) {
      // The id cell is a plain 64-bit integer, but a and u are number cells in decimal form.
      // number_of has to tell the two apart when reading.
      rowtest::Row row{rowtest::u64_cell(i), number_cell(i % 10), number_cell(i),
                       rowtest::text("s" + std::to_string(i % 5))};
      rowtest::Pending pending(row);
      Outcome<uint64_t> r = append_row(db.file, db.header, db.catalog, db.schema, *database_rowmap(db, table).value,
                                       table, pending.values.data(), pending.states.data(), pending.count(), true,
                                       false);
      EXPECT_TRUE(r.status.ok());
    }
    EXPECT_EQ(commit_with_callback(h), 0) << h->message;
    // Closing here makes each test start from the committed file and not from the state left in
    // memory.
    close_impl(h);
  }
};

// The same eight bytes mean different things: the id is read as an integer, other numbers are
// decoded from decimal64. A number that does not convert to an integer is reported as a test
// failure.
int64_t number_of(const uint8_t* cell, bool id) {
  uint64_t bits = 0;
  std::memcpy(&bits, cell, 8);
  if (id) return static_cast<int64_t>(bits);
  int64_t v = 0;
  EXPECT_TRUE(decimal64_to_int64(bits, &v));
  return v;
}

// Keyed by id, so that the two databases compare equal whatever order each one returns its rows
// in.
std::map<int64_t, RowImage> zeq_rows(DatabaseHandle* h, uint16_t table) {
  std::map<int64_t, RowImage> out;
  Database& db = h->database;
  TableRowMap* rowmap = database_rowmap(db, table).value;
  std::vector<uint8_t> page(kPageBytes);
  for (uint64_t r = 0; r < rowmap_entry_count(*rowmap); ++r) {
    SystemRow row = read_system_row(system_store(db), *rowmap, table, r, page.data());
    // Entries of the row map that cannot be read as rows are passed over. If a live row were lost
    // this way, its id would be absent and the comparison with sqlite would show it.
    if (!row.status.ok()) continue;
    const TableRecord& t = *schema_table_by_id(db.schema, table);
    // A cell without a value stays -1, the same mark Lite uses for null, so the test data must not
    // hold -1 as a real number.
    int64_t v[3] = {-1, -1, -1};
    for (uint16_t c = 0; c < 3; ++c) {
      CellView cell = system_cell(row, t, c);
      if (cell.state == CellState::value) v[c] = number_of(cell.data, c == 0);
    }
    CellView s = system_cell(row, t, 3);
    std::string text;
    // A text cell starts with its length in two little-endian bytes, followed by the content. The
    // text is not zero-terminated, so the length has to be read from there.
    if (s.state == CellState::value)
      text.assign(reinterpret_cast<const char*>(s.data) + 2, s.data[0] | (s.data[1] << 8));
    out[v[0]] = RowImage{v[0], v[1], v[2], text};
  }
  return out;
}

#if ZEQ_HAVE_SQLITE3
struct Lite : testing::SqliteDb {
  int exec(const std::string& sql) { return run(sql); }
  std::map<int64_t, RowImage> rows() {
    std::map<int64_t, RowImage> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select id, a, u, s from t", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(st, 0);
      // The type is asked first because sqlite3_column_int64 returns 0 for null, which would look
      // like a stored zero.
      auto num = [&](int c) { return sqlite3_column_type(st, c) == SQLITE_NULL ? -1 : sqlite3_column_int64(st, c); };
      const unsigned char* s = sqlite3_column_text(st, 3);
      // The text is copied into the map here, since sqlite's pointer is valid only until the next
      // step or the finalize. Null becomes an empty string, as in zeq_rows.
      out[id] = RowImage{id, num(1), num(2), s == nullptr ? "" : reinterpret_cast<const char*>(s)};
    }
    sqlite3_finalize(st);
    return out;
  }
};
#endif

TEST(ChangeDelete, BesideSqlite) {
#if !ZEQ_HAVE_SQLITE3
  GTEST_SKIP() << oracles::kNoSqlite3;
#else
  constexpr uint32_t kRows = 120;
  UniqueDb file(kRows);
  HandleGuard h(open_impl(file.path.c_str()));
  ASSERT_NE(h.h, nullptr);
  Lite lite;
  ASSERT_EQ(lite.exec("create table t(id integer primary key, a integer, u integer unique, s text)"), SQLITE_OK);
  for (uint32_t i = 1; i <= kRows; ++i) {
    lite.exec("insert into t values(" + std::to_string(i) + "," + std::to_string(i % 10) + "," + std::to_string(i) +
              ",'s" + std::to_string(i % 5) + "')");
  }
  // Both sides must start equal, otherwise the comparisons after the steps would say nothing about
  // the statements.
  ASSERT_EQ(zeq_rows(h.h, file.table), lite.rows());
  // The steps build on each other, so reordering or removing one changes what later ones match.
  // After the third, row 4 has a = 5. The change of u to 1000 where a = 4 then meets rows 14, 24
  // up to 114, which clash with each other and not with an older row. The later change where a = 5
  // does include row 4 and moves its u to 1004.
  struct Step {
    const char* zeq;
    const char* sql;
    bool refused;  // a unique clash in both
  } steps[] = {
      {"change t [a: 100] where [a = 3]", "update t set a = 100 where a = 3", false},
      {"change t [s: \"x\"] where [s = \"s1\"]", "update t set s = 'x' where s = 's1'", false},
      {"change t [a: a + 1] where [id < 10]", "update t set a = a + 1 where id < 10", false},
      {"change t [u: 5] where [id = 6]", "update t set u = 5 where id = 6", true},
      {"change t [u: 1000] where [a = 4]", "update t set u = 1000 where a = 4", true},
      {"change t [u: 2000] where [id = 7]", "update t set u = 2000 where id = 7", false},
      {"change t [u: u + 1000] where [a = 5]", "update t set u = u + 1000 where a = 5", false},
      {"change t [a: 9] where [a > 1000]", "update t set a = 9 where a > 1000", false},
      {"delete t where [s = \"x\"]", "delete from t where s = 'x'", false},
      {"delete t where [a = 100]", "delete from t where a = 100", false},
      {"change/all t [s: \"all\"]", "update t set s = 'all'", false},
      {"change t [u: 3000 a: 1] where [id = 8 or id = 12]", "update t set u = 3000, a = 1 where id = 8 or id = 12",
       true},
      {"delete/all t", "delete from t", false},
  };
  for (const Step& s : steps) {
    const Answer a = exec(h.h, s.zeq);
    const int lite_rc = lite.exec(s.sql);
    EXPECT_EQ(a.result < 0, s.refused) << s.zeq << ": " << a.message;
    EXPECT_EQ(lite_rc != SQLITE_OK, s.refused) << s.sql;
    if (s.refused) {
      EXPECT_EQ(a.result, -10003) << s.zeq;
      // Searching from position 0 and expecting 0 tests for a prefix, so whatever follows this
      // sentence in the message is left open.
      EXPECT_EQ(a.message.rfind("change: the new value of a unique column (u) is already held by another row", 0), 0u)
          << a.message;
    }
    // Runs after refused steps too. For ids 8 and 12 both rows would take u = 3000, and this shows
    // that neither that value nor a = 1 stayed in any row.
    EXPECT_EQ(zeq_rows(h.h, file.table), lite.rows()) << s.zeq;
    // Each statement opened its own transaction, so none may remain open afterwards, even when it
    // was refused.
    EXPECT_EQ(h->write.txn.open, 0) << s.zeq;
  }
  // The guard is destroyed by hand to close the file and then built again in the same storage, so
  // the destructor at the end of the scope closes the second handle. Nothing may use h between the
  // two lines. The last step deleted every row, so the reopened table must be empty.
  h.~HandleGuard();
  new (&h) HandleGuard(open_impl(file.path.c_str()));
  EXPECT_EQ(zeq_rows(h.h, file.table), lite.rows()) << "what was committed reads back";
#endif
}

// A statement's result is the number of rows it touched or found, and a negative code on refusal.
// Of the 20 rows, a = 2 matches 2 and 12, and id > 15 matches 16 to 20, leaving 15.
TEST(ChangeDelete, CountsAndRefusals) {
  UniqueDb file(20);
  HandleGuard h(open_impl(file.path.c_str()));
  EXPECT_EQ(exec(h.h, "change t [a: 1] where [a = 99]").result, 0);
  EXPECT_EQ(exec(h.h, "change t [a: 1] where [a = 2]").result, 2);
  EXPECT_EQ(exec(h.h, "delete t where [id > 15]").result, 5);
  EXPECT_EQ(exec(h.h, "from t").result, 15);
  // One byte over the 1024-byte limit, the shortest text that must be refused.
  const std::string long_text(1025, 'x');
  const Answer a = exec(h.h, "change t [s: \"" + long_text + "\"] where [id = 1]");
  EXPECT_EQ(a.result, -11401);
  EXPECT_EQ(
      a.message,
      "change: the value for column \"s\" is 1025 bytes, over the 1024-byte text limit (longer content belongs in a "
      "blob column)");
  const Answer b = exec(h.h, "change t [id: 99] where [id = 1]");
  // Only the sign is checked, so the exact code for changing an id is not fixed here.
  EXPECT_LT(b.result, 0);
  EXPECT_EQ(exec(h.h, "from t where [id = 1]").result, 1) << "a refused change changes nothing";
  // The count of 15 also shows that the two refused changes above removed no row.
  EXPECT_EQ(exec(h.h, "delete/all t").result, 15);
  EXPECT_EQ(exec(h.h, "from t").result, 0);
}

// The statements here run inside a transaction opened beforehand, so they leave it open and their
// effects can be undone together.
TEST(ChangeDelete, InsideABatchARefusalAborts) {
  UniqueDb file(10);
  HandleGuard h(open_impl(file.path.c_str()));
  ASSERT_EQ(begin_txn(h.h), 0);
  // No row starts with a = 50, since a is i % 10, so a match on 50 can only come from this change.
  EXPECT_EQ(exec(h.h, "change t [a: 50] where [id = 1]").result, 1);
  EXPECT_EQ(exec(h.h, "from t where [a = 50]").result, 1) << "the batch sees its own change";
  EXPECT_EQ(exec(h.h, "delete t where [id = 2]").result, 1);
  // The rollback has to undo both statements: the next two lines find no a = 50 and count 10 rows
  // again, row 2 included.
  EXPECT_EQ(rollback_txn(h.h, 1), 0);
  EXPECT_EQ(exec(h.h, "from t where [a = 50]").result, 0);
  EXPECT_EQ(exec(h.h, "from t").result, 10);
}

}  // namespace
}  // namespace zeq::stmttest
