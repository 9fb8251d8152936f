// A zeq file and an in-memory sqlite3 database driven side by side by the
// model tests of structure changes: tables of number, text, bool and date
// columns, steps given in both languages, and a comparison of one table's
// column names and rows in id order.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/sqlite.h"
#include "table/row_test_support.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3

namespace zeq::mirror {

enum class Kind { number, text, boolean, date };

struct Column {
  std::string name;
  Kind kind;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  int64_t next_id = 1;
};

inline const char* zeq_type(Kind k) {
  switch (k) {
    case Kind::number: return "number";
    case Kind::text: return "text";
    case Kind::boolean: return "bool";
    case Kind::date: return "date";
  }
  return "";
}

inline const char* sql_type(Kind k) { return k == Kind::text || k == Kind::date ? "TEXT" : "INTEGER"; }

// One value in both languages, from a random word.
struct Literal {
  std::string zeq;
  std::string sql;
};

inline Literal literal_of(Kind k, uint32_t v) {
  switch (k) {
    case Kind::number: return {std::to_string(v), std::to_string(v)};
    case Kind::text: {
      const std::string text(1 + v % 30, static_cast<char>('a' + v % 26));
      return {"\"" + text + "\"", "'" + text + "'"};
    }
    case Kind::boolean: return {v % 2 == 0 ? "true" : "false", v % 2 == 0 ? "1" : "0"};
    case Kind::date: {
      char day[16];
      std::snprintf(day, sizeof day, "20%02u-%02u-%02u", v % 30, 1 + v % 12, 1 + v % 28);
      return {day, std::string("'") + day + "'"};
    }
  }
  return {};
}

class MirrorDb {
 public:
  MirrorDb() : path_(dir_.file("s.zeq")) {
    db_ = zeq_create(path_.c_str());
    EXPECT_NE(db_, nullptr);
  }
  ~MirrorDb() { zeq_close(db_); }

  void zeq_only(const std::string& text) {
    const int64_t r = zeq_dsl_exec(db_, text.c_str(), -1);
    ASSERT_GE(r, 0) << text << ": " << zeq_last_error_message(db_);
  }
  void both(const std::string& zeq_text, const std::string& sql) {
    zeq_only(zeq_text);
    if (!mirror_off_) lite_.exec(sql);
  }
  void begin() { ASSERT_EQ(zeq_batch_begin(db_), 0) << zeq_last_error_message(db_); }
  void commit() { ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_); }
  void rollback() { ASSERT_EQ(zeq_rollback(db_), 0) << zeq_last_error_message(db_); }
  // While off, steps reach zeq only: for a batch that will roll back.
  void mirror(bool on) { mirror_off_ = !on; }
  void reopen() {
    zeq_close(db_);
    db_ = zeq_open(path_.c_str());
    ASSERT_NE(db_, nullptr);
  }

  // The table's column names and every row in id order, from both sides.
  void compare(const Table& t, const std::string& step) {
    std::string names = "id";
    for (const Column& c : t.columns) names += "," + c.name;
    const std::string query = "from " + t.name + " sort [id asc]";
    ZeqResult* r = zeq_dsl_open(db_, query.c_str(), -1);
    ASSERT_NE(r, nullptr) << step << ": " << zeq_last_error_message(db_);
    std::string seen_names;
    for (int32_t i = 0; i < zeq_result_column_count(r); ++i) {
      char name[80] = {};
      zeq_result_column_name(r, i, name, sizeof name);
      seen_names += std::string(i == 0 ? "" : ",") + name;
    }
    EXPECT_EQ(seen_names, names) << step << " (" << t.name << ")";
    const int32_t n = static_cast<int32_t>(t.columns.size());
    std::string zeq_rows;
    while (zeq_result_next(r) > 0) {
      for (int32_t i = 0; i <= n; ++i) {
        int32_t state = 0;
        const Kind k = i == 0 ? Kind::number : t.columns[i - 1].kind;
        std::string cell;
        if (k == Kind::text) {
          char buffer[128] = {};
          zeq_result_get_text(r, i, buffer, sizeof buffer, &state);
          cell = std::string("'") + buffer + "'";
        } else if (k == Kind::boolean) {
          int32_t v = 0;
          zeq_result_get_bool(r, i, &v, &state);
          cell = std::to_string(v);
        } else if (k == Kind::date) {
          int32_t y = 0, m = 0, d = 0;
          zeq_result_get_date_ymd(r, i, &y, &m, &d, &state);
          char day[16];
          std::snprintf(day, sizeof day, "'%04d-%02d-%02d'", y, m, d);
          cell = day;
        } else {
          double v = 0;
          zeq_result_get_number(r, i, &v, &state);
          cell = std::to_string(static_cast<int64_t>(v));
        }
        zeq_rows += state == 0 ? cell : "null";
        zeq_rows += i == n ? "\n" : "|";
      }
    }
    zeq_result_close(r);
    const std::string sql = "SELECT " + names + " FROM " + t.name + " ORDER BY id";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite_.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string lite_rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i <= n; ++i) {
        const Kind k = i == 0 ? Kind::number : t.columns[i - 1].kind;
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          lite_rows += "null";
        } else if (k == Kind::text || k == Kind::date) {
          lite_rows += std::string("'") + reinterpret_cast<const char*>(sqlite3_column_text(st, i)) + "'";
        } else {
          lite_rows += std::to_string(sqlite3_column_int64(st, i));
        }
        lite_rows += i == n ? "\n" : "|";
      }
    }
    sqlite3_finalize(st);
    EXPECT_EQ(zeq_rows, lite_rows) << step << " (" << t.name << ")";
  }

 private:
  filetest::ScratchDir dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
  testing::SqliteDb lite_;
  bool mirror_off_ = false;
};

}  // namespace zeq::mirror

#endif
