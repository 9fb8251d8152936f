// Column drops and renames beside sqlite3: one random run of inserts,
// deletes, changes, drops and renames on a table and on a mirror table that
// sqlite3 changes with ALTER TABLE ... DROP COLUMN and RENAME COLUMN; after
// every step both hold the same column names and the same rows, and the zeq
// file is reopened every few steps.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sqlite_mirror.h"

#if ZEQ_HAVE_SQLITE3

namespace zeq {
namespace {

using mirror::Column;
using mirror::Kind;
using mirror::MirrorDb;
using mirror::Table;

TEST(ColumnModel, DropsAndRenamesBesideSqlite) {
  MirrorDb m;
  Table t{"t",
          {{"a", Kind::number},
           {"b", Kind::text},
           {"c", Kind::number},
           {"d", Kind::text},
           {"e", Kind::number},
           {"f", Kind::text},
           {"g", Kind::number}}};
  // A reference, so each drop or rename below also changes the table description that compare
  // receives.
  std::vector<Column>& columns = t.columns;
  // The id column is left out of the column list, so no step drops, renames or changes it, and the
  // conditions on id hold throughout.
  std::string create_zeq = "table/create t [id: number [autoincrement]";
  std::string create_sql = "CREATE TABLE t(id INTEGER PRIMARY KEY";
  for (const Column& c : columns) {
    create_zeq += " " + c.name + (c.kind == Kind::text ? ": text" : ": number");
    create_sql += ", " + c.name + (c.kind == Kind::text ? " TEXT" : " INTEGER");
  }
  m.both(create_zeq + "]", create_sql + ")");
  // A fixed seed repeats the same run; an added or removed draw shifts every later step.
  std::mt19937 random(20261228);
  // Sqlite3 is given its ids explicitly while zeq numbers its own rows, so this counter must
  // follow the automatic ids and never steps back after a delete.
  int64_t next_id = 1;
  int renamed = 0;
  for (int step = 0; step < 80; ++step) {
    // Out of ten: 0 to 3 insert, 4 and 5 delete, 6 changes, 7 and 8 drop, 9 renames. Inserts are
    // forced until 19 ids are used.
    const uint32_t pick = random() % 10;
    std::string what;
    if (pick < 4 || next_id < 20) {
      const int rows = 1 + static_cast<int>(random() % 400);
      std::string z = "insert t [";
      std::string s = "INSERT INTO t(id";
      for (const Column& c : columns) s += "," + c.name;
      s += ") VALUES ";
      for (int r = 0; r < rows; ++r) {
        z += "[";
        s += std::string(r == 0 ? "" : ",") + "(" + std::to_string(next_id++);
        for (const Column& c : columns) {
          const uint32_t v = random() % 1000;
          // One draw decides presence and value: 40 leaves the cell out for zeq and writes NULL
          // for sqlite3, while 37 gives the number 37 or 38 letters "l".
          const bool given = v % 5 != 0;
          const std::string text = c.kind == Kind::text ? std::string(1 + v % 40, static_cast<char>('a' + v % 26)) : "";
          if (given) z += c.name + ": " + (c.kind == Kind::text ? "\"" + text + "\"" : std::to_string(v)) + " ";
          s += "," + (given ? (c.kind == Kind::text ? "'" + text + "'" : std::to_string(v)) : std::string("NULL"));
        }
        z += "]";
        s += ")";
      }
      m.both(z + "]", s);
      what = "insert " + std::to_string(rows);
    } else if (pick < 6) {
      const int mod = 3 + static_cast<int>(random() % 7);
      // The remainder stays below the divisor; 3 and 1 delete ids 1, 4, 7 and so on.
      const int rest = static_cast<int>(random() % mod);
      m.both("delete t where [id % " + std::to_string(mod) + " = " + std::to_string(rest) + "]",
             "DELETE FROM t WHERE id % " + std::to_string(mod) + " = " + std::to_string(rest));
      what = "delete";
    } else if (pick < 7) {
      const Column& c = columns[random() % columns.size()];
      const std::string v = c.kind == Kind::text ? "\"changed\"" : "7";
      m.both("change t [" + c.name + ": " + v + "] where [id % 4 = 1]",
             "UPDATE t SET " + c.name + " = " + (c.kind == Kind::text ? "'changed'" : "7") + " WHERE id % 4 = 1");
      what = "change " + c.name;
    } else if (pick < 9 && columns.size() > 1) {
      const size_t at = random() % columns.size();
      m.both("table/remove t [" + columns[at].name + "]", "ALTER TABLE t DROP COLUMN " + columns[at].name);
      what = "drop " + columns[at].name;
      // Erased last, since both statements and the label read the name at this position.
      columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      // Also reached by a drop draw when a single column is left.
      const size_t at = random() % columns.size();
      // The counter keeps a new name from meeting a present or earlier one.
      const std::string name = "r" + std::to_string(++renamed) + (random() % 2 == 0 ? "" : "_x");
      m.both("table/rename t." + columns[at].name + " t." + name,
             "ALTER TABLE t RENAME COLUMN " + columns[at].name + " TO " + name);
      what = "rename " + columns[at].name + " to " + name;
      columns[at].name = name;
    }
    // A fatal assertion in a helper only leaves that helper, so the test must stop itself.
    if (::testing::Test::HasFatalFailure()) return;
    // Reopening before the comparison, at steps 6, 13 and so on, makes it read the reopened file.
    if (step % 7 == 6) m.reopen();
    m.compare(t, "step " + std::to_string(step) + ": " + what);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace zeq

#endif
