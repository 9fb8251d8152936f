// Column drops and renames beside sqlite3: one random run of inserts,
// deletes, changes, drops and renames on a table and on a mirror table that
// sqlite3 changes with ALTER TABLE ... DROP COLUMN and RENAME COLUMN; after
// every step both hold the same column names and the same rows, and the zeq
// file is reopened every few steps.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/sqlite.h"
#include "table/row_test_support.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3

namespace zeq {
namespace {

struct ModelColumn {
  std::string name;
  bool text;
};

class ColumnModel {
 public:
  ColumnModel() : path_(dir_.file("m.zeq")) {
    db_ = zeq_create(path_.c_str());
    EXPECT_NE(db_, nullptr);
  }
  ~ColumnModel() { zeq_close(db_); }

  void both(const std::string& zeq_text, const std::string& sql) {
    const int64_t r = zeq_dsl_exec(db_, zeq_text.c_str(), -1);
    ASSERT_GE(r, 0) << zeq_text << ": " << zeq_last_error_message(db_);
    lite_.exec(sql);
  }
  void reopen() {
    zeq_close(db_);
    db_ = zeq_open(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }

  // Column names and every row, in id order, from both sides.
  void compare(const std::vector<ModelColumn>& columns, const std::string& step) {
    std::string names = "id";
    for (const ModelColumn& c : columns) names += "," + c.name;
    ZeqResult* r = zeq_dsl_open(db_, "from t sort [id asc]", -1);
    ASSERT_NE(r, nullptr) << step << ": " << zeq_last_error_message(db_);
    std::string seen_names;
    for (int32_t i = 0; i < zeq_result_column_count(r); ++i) {
      char name[80] = {};
      zeq_result_column_name(r, i, name, sizeof name);
      seen_names += std::string(i == 0 ? "" : ",") + name;
    }
    EXPECT_EQ(seen_names, names) << step;
    std::string zeq_rows;
    while (zeq_result_next(r) > 0) {
      for (int32_t i = 0; i <= static_cast<int32_t>(columns.size()); ++i) {
        int32_t state = 0;
        if (i > 0 && columns[i - 1].text) {
          char buffer[128] = {};
          zeq_result_get_text(r, i, buffer, sizeof buffer, &state);
          zeq_rows += state == 0 ? std::string("'") + buffer + "'" : "null";
        } else {
          double v = 0;
          zeq_result_get_number(r, i, &v, &state);
          zeq_rows += state == 0 ? std::to_string(static_cast<int64_t>(v)) : "null";
        }
        zeq_rows += i == static_cast<int32_t>(columns.size()) ? "\n" : "|";
      }
    }
    zeq_result_close(r);
    std::string sql = "SELECT " + names + " FROM t ORDER BY id";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite_.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string lite_rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i <= static_cast<int>(columns.size()); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          lite_rows += "null";
        } else if (i > 0 && columns[i - 1].text) {
          lite_rows += std::string("'") + reinterpret_cast<const char*>(sqlite3_column_text(st, i)) + "'";
        } else {
          lite_rows += std::to_string(sqlite3_column_int64(st, i));
        }
        lite_rows += i == static_cast<int>(columns.size()) ? "\n" : "|";
      }
    }
    sqlite3_finalize(st);
    EXPECT_EQ(zeq_rows, lite_rows) << step;
  }

 private:
  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
  testing::SqliteDb lite_;
};

TEST(ColumnModel, DropsAndRenamesBesideSqlite) {
  ColumnModel m;
  std::vector<ModelColumn> columns = {{"a", false}, {"b", true}, {"c", false}, {"d", true},
                                      {"e", false}, {"f", true}, {"g", false}};
  std::string create_zeq = "table/create t [id: number [autoincrement]";
  std::string create_sql = "CREATE TABLE t(id INTEGER PRIMARY KEY";
  for (const ModelColumn& c : columns) {
    create_zeq += " " + c.name + (c.text ? ": text" : ": number");
    create_sql += ", " + c.name + (c.text ? " TEXT" : " INTEGER");
  }
  m.both(create_zeq + "]", create_sql + ")");
  std::mt19937 random(20261228);
  int64_t next_id = 1;
  int renamed = 0;
  for (int step = 0; step < 80; ++step) {
    const uint32_t pick = random() % 10;
    std::string what;
    if (pick < 4 || next_id < 20) {
      const int rows = 1 + static_cast<int>(random() % 400);
      std::string z = "insert t [";
      std::string s = "INSERT INTO t(id";
      for (const ModelColumn& c : columns) s += "," + c.name;
      s += ") VALUES ";
      for (int r = 0; r < rows; ++r) {
        z += "[";
        s += std::string(r == 0 ? "" : ",") + "(" + std::to_string(next_id++);
        for (const ModelColumn& c : columns) {
          const uint32_t v = random() % 1000;
          const bool given = v % 5 != 0;
          const std::string text = c.text ? std::string(1 + v % 40, static_cast<char>('a' + v % 26)) : "";
          if (given) z += c.name + ": " + (c.text ? "\"" + text + "\"" : std::to_string(v)) + " ";
          s += "," + (given ? (c.text ? "'" + text + "'" : std::to_string(v)) : std::string("NULL"));
        }
        z += "]";
        s += ")";
      }
      m.both(z + "]", s);
      what = "insert " + std::to_string(rows);
    } else if (pick < 6) {
      const int mod = 3 + static_cast<int>(random() % 7);
      const int rest = static_cast<int>(random() % mod);
      m.both("delete t where [id % " + std::to_string(mod) + " = " + std::to_string(rest) + "]",
             "DELETE FROM t WHERE id % " + std::to_string(mod) + " = " + std::to_string(rest));
      what = "delete";
    } else if (pick < 7) {
      const ModelColumn& c = columns[random() % columns.size()];
      const std::string v = c.text ? "\"changed\"" : "7";
      m.both("change t [" + c.name + ": " + v + "] where [id % 4 = 1]",
             "UPDATE t SET " + c.name + " = " + (c.text ? "'changed'" : "7") + " WHERE id % 4 = 1");
      what = "change " + c.name;
    } else if (pick < 9 && columns.size() > 1) {
      const size_t at = random() % columns.size();
      m.both("table/remove t [" + columns[at].name + "]", "ALTER TABLE t DROP COLUMN " + columns[at].name);
      what = "drop " + columns[at].name;
      columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      const size_t at = random() % columns.size();
      const std::string name = "r" + std::to_string(++renamed) + (random() % 2 == 0 ? "" : "_x");
      m.both("table/rename t." + columns[at].name + " t." + name,
             "ALTER TABLE t RENAME COLUMN " + columns[at].name + " TO " + name);
      what = "rename " + columns[at].name + " to " + name;
      columns[at].name = name;
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (step % 7 == 6) m.reopen();
    m.compare(columns, "step " + std::to_string(step) + ": " + what);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace zeq

#endif
