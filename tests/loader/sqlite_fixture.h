// SQLite files made by the sqlite3 library, and their rows as the library
// and as the engine's reader see them, for the reader's comparisons.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/memory.h"
#include "loader/sqlite/reader.h"
#include "loader/sqlite/schema.h"

namespace zeq::testing {

// A fresh path in the test's temp folder; the file and its sidecars are
// removed on destruction.
struct TempPath {
  std::string path;
  explicit TempPath(const std::string& stem) {
    // The pid keeps paths apart between processes and the counter within one: in process 4711 the
    // first path for the stem "people" ends in people_4711_0.db.
    static int serial = 0;
    path = ::testing::TempDir() + "/" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".db";
    // A file left by an earlier process with the same pid would make the tests' CREATE TABLE
    // statements fail.
    remove_all();
  }
  ~TempPath() { remove_all(); }
  void remove_all() const {
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-journal").c_str());
    std::remove((path + "-shm").c_str());
  }
};

// Opens (creating) a file database; statements must succeed.
struct SqliteFileDb {
  sqlite3* db = nullptr;
  explicit SqliteFileDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~SqliteFileDb() { close(); }
  void close() {
    // A second close does nothing, because the handle is cleared; a test may close early and the
    // destructor still runs.
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // The library sets error only on failure, and freeing a null pointer does nothing, so the
    // success path needs no case of its own.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
};

// One value, where kind says which other member counts: 0 is null, 1 integer, 2 real, 3 text and 4
// blob. Both library_rows and reader_rows fill it by these numbers, so a change to SqliteKind has
// to be followed here.
struct Cell {
  int kind = 0;  // SqliteKind numbering
  int64_t integer = 0;
  double real = 0;
  std::string bytes;
  bool operator==(const Cell& o) const {
    if (kind != o.kind) return false;
    if (kind == 1) return integer == o.integer;
    // Equal bits cover a NaN, which never equals itself under ==; the second test lets 0.0 equal
    // -0.0, whose bits differ.
    if (kind == 2) return std::memcmp(&real, &o.real, sizeof real) == 0 || real == o.real;
    if (kind >= 3) return bytes == o.bytes;
    return true;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Cell& c) {
  os << "kind " << c.kind << ": ";
  if (c.kind == 1) os << c.integer;
  if (c.kind == 2) os << c.real;
  // Only the first 40 bytes are printed, which keeps a failure message short but may cut a
  // multi-byte character.
  if (c.kind >= 3) os << c.bytes.size() << " bytes " << c.bytes.substr(0, 40);
  return os;
}

struct Row {
  int64_t row_id = 0;
  std::vector<Cell> cells;
  bool operator==(const Row& o) const { return row_id == o.row_id && cells == o.cells; }
};
inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << "row id " << r.row_id;
  for (const Cell& c : r.cells) os << " [" << c << "]";
  return os;
}

// The rows of `table` in row-id order as the library reads them; texts in UTF-8.
inline std::vector<Row> library_rows(const std::string& path, const std::string& table) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  // Read-only, so a wrong path fails here instead of creating an empty database.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // The row id is column 0 and the table's own columns start at 1, so an INTEGER PRIMARY KEY shows
  // up both as row_id and among the cells. The name is put between the quotes as it is and must
  // not hold a double quote.
  const std::string sql = "SELECT rowid, * FROM \"" + table + "\" ORDER BY rowid";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A failed prepare leaves st null; the loop is then skipped and no rows are returned.
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    Row row;
    row.row_id = sqlite3_column_int64(st, 0);
    for (int i = 1; i < sqlite3_column_count(st); ++i) {
      Cell c;
      // The type has to be asked before a value is fetched, since fetching may convert the value
      // and leave the type undefined.
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          c.kind = 1;
          c.integer = sqlite3_column_int64(st, i);
          break;
        case SQLITE_FLOAT:
          c.kind = 2;
          c.real = sqlite3_column_double(st, i);
          break;
        case SQLITE_TEXT: {
          c.kind = 3;
          // Text first, then the byte count: the first call converts a UTF-16 value, so the count
          // is that of the UTF-8 form, 3 for 'abc' and not 6.
          const unsigned char* t = sqlite3_column_text(st, i);
          c.bytes.assign(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i));
          break;
        }
        case SQLITE_BLOB: {
          c.kind = 4;
          const void* b = sqlite3_column_blob(st, i);
          c.bytes.assign(static_cast<const char*>(b), sqlite3_column_bytes(st, i));
          break;
        }
        // A null keeps the default cell, kind 0.
        default: break;
      }
      row.cells.push_back(std::move(c));
    }
    rows.push_back(std::move(row));
  }
  // The statement goes before the connection, which sqlite3_close refuses to close while a
  // statement is open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The table's root page, as the library's schema table gives it.
inline uint32_t library_root_page(const std::string& path, const std::string& name) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // Pages are numbered from 1, so 0 tells the caller that the name was not found.
  uint32_t root = 0;
  if (sqlite3_step(st) == SQLITE_ROW) root = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return root;
}

// With an error, rows still holds those that were read whole before it.
struct ReadResult {
  ErrorCode code = ErrorCode::none;  // of the open, a step or a decode
  std::vector<Row> rows;
};

// Every row of the b-tree at `root` through the engine's reader, `columns`
// values a row, of which the cursor decodes the first `decoded`.
inline ReadResult reader_rows(const std::string& path, uint32_t root, uint32_t columns,
                              uint32_t decoded = kSqliteMaxColumns) {
  ReadResult out;
  SqliteFile file;
  Status s = sqlite_open(path.c_str(), &file);
  if (!s.ok()) {
    out.code = s.code;
    return out;
  }
  SqliteCursor cursor;
  s = sqlite_cursor_open(&cursor, &file, root);
  // Set between the open and the first step, so that one limit holds for all rows.
  cursor.decode_columns = decoded;
  if (!s.ok()) out.code = s.code;
  // Nothing in the loop changes s: a failed open skips it, and otherwise only a break leaves it.
  // Each of these ways passes the free and close below.
  while (s.ok()) {
    ErrorCode e = ErrorCode::none;
    const SqliteStep step = sqlite_cursor_next(&cursor, &e);
    if (step == SqliteStep::end) break;
    if (step == SqliteStep::error) {
      out.code = e;
      break;
    }
    Row row;
    row.row_id = cursor.row_id;
    for (uint32_t i = 0; i < columns; ++i) {
      const SqliteValue v = sqlite_column_value(&cursor, i, &e);
      if (e != ErrorCode::none) {
        out.code = e;
        // This leaves only the column loop; the check of out.code after it drops the partial row
        // and ends the read.
        break;
      }
      Cell c;
      c.kind = static_cast<int>(v.kind);
      c.integer = v.kind == SqliteKind::integer ? v.integer : 0;
      c.real = v.kind == SqliteKind::real ? v.real : 0;
      if (v.kind == SqliteKind::text || v.kind == SqliteKind::blob) {
        // The bytes are copied, so the result stays valid once the cursor and the file are closed.
        c.bytes.assign(reinterpret_cast<const char*>(v.bytes), v.length);
      }
      row.cells.push_back(std::move(c));
    }
    if (out.code != ErrorCode::none) break;
    out.rows.push_back(std::move(row));
  }
  sqlite_cursor_free(&cursor);
  sqlite_close(&file);
  return out;
}

// The numbers 1 to n as a table with the column value.
inline std::string series(int n) {
  // Goes after FROM as a subquery; series(3) gives 1, 2, 3. The first 1 is selected before the
  // limit is tested, so n below 1 still gives one row.
  return "(WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " + std::to_string(n) +
         ") SELECT value FROM s)";
}

inline std::string read_bytes(const std::string& path) {
  // Binary mode keeps each byte as stored; a file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zeq::testing
