// An in-memory SQLite database for the tests that compare with it. Only the
// folders in ZEQ_SQLITE3_TEST_FOLDERS link the library; elsewhere, or where
// it is not installed, this header declares nothing.
#pragma once

#if ZEQ_HAVE_SQLITE3

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace zeq::testing {

// Runs statements and answers SQLite's code; its message is dropped.
inline int sqlite_exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  sqlite3_free(error);
  return rc;
}

// Opened on construction (a failure fails the test), closed on destruction.
struct SqliteDb {
  sqlite3* db = nullptr;
  SqliteDb() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~SqliteDb() { sqlite3_close(db); }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  int run(const std::string& sql) { return sqlite_exec(db, sql); }
  // Statements that must succeed.
  void exec(const std::string& sql) { EXPECT_EQ(run(sql), SQLITE_OK) << sql; }

  // Every item of `rows` through the prepared INSERT `sql`, in one
  // transaction; `bind(statement, item)` binds the item's values.
  template <typename Rows, typename Bind>
  void insert_all(const char* sql, const Rows& rows, Bind bind) {
    exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    for (const auto& row : rows) {
      bind(st, row);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sql;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
  }
};

}  // namespace zeq::testing

#endif
