// The tables of a SQLite 3 file and their declarations: a walk of the
// sqlite_master table, the listing for hosts, the lookup of one table by
// name, and a tolerant scanner of CREATE TABLE text (not a SQL parser) that
// yields column names, upper-cased declared texts, the row-id column and the
// flags behind the refusals (WITHOUT ROWID, virtual generated columns).
//
// Threads: the caller's; no state outlives a call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "loader/sqlite/reader.h"

namespace zeq {

struct DatabaseHandle;

constexpr uint32_t kSqliteListMax = 1024;

struct SqliteMasterRow {
  char name[129] = {};  // cut at 128 bytes
  uint32_t root_page = 0;
  // Accounted copy of the CREATE TABLE text, or null; a callback that keeps
  // it sets the field to null, else the walker frees it.
  char* sql = nullptr;
  uint64_t sql_length = 0;
};

struct SqliteColumnDef {
  char name[65];      // unquoted, cut at 64 bytes
  char declared[96];  // the rest of the definition, upper-cased, cut at 95 bytes
  uint8_t row_id;     // taken as the table's integer primary key
  uint8_t generated;  // the word AS stands in the definition
  uint8_t stored;     // the word STORED stands in it
};

// The host's listing record: its layout is the host interface's.
struct SqliteTableList {
  uint32_t table_count;  // at most 1024
  char names[kSqliteListMax][65];
  uint32_t more_tables;  // 1 when the file holds more than 1024 tables
  uint8_t reserved[60];
};
static_assert(sizeof(SqliteTableList) == 66628);
static_assert(offsetof(SqliteTableList, names) == 4);
static_assert(offsetof(SqliteTableList, more_tables) == 66564);

// Non-zero ends the walk early, with success.
using SqliteMasterFn = int (*)(void* user, SqliteMasterRow* row);

// Calls `fn` for each ordinary table of sqlite_master (type "table", a name
// not beginning with "sqlite_", a root page above 0); indexes, views,
// triggers and malformed rows are passed over.
Status sqlite_master_walk(SqliteFile* file, SqliteMasterFn fn, void* user);

// The user record of sqlite_master_find; the caller frees `sql`.
struct SqliteFindTable {
  const char* wanted = nullptr;
  uint8_t found = 0;
  uint32_t root_page = 0;
  char* sql = nullptr;
  uint64_t sql_length = 0;
};
// Takes the first table whose name folds equal to `wanted` (ASCII case, a
// space equal to an underscore) and stops the walk.
int sqlite_master_find(void* user, SqliteMasterRow* row);

// The body of the host's table listing; messages go to the handle.
Status sqlite_list_tables(DatabaseHandle* handle, const char* path, SqliteTableList* out);

// Fills at most `capacity` definitions and answers how many columns the text
// declares (more than capacity is possible); 0 when it is no usable table
// definition.
uint32_t sqlite_parse_create_table(const char* sql, uint64_t length, SqliteColumnDef* columns, uint32_t capacity,
                                   uint8_t* without_rowid);

enum class SqliteAffinity : uint8_t { integer = 0, text = 1, blob = 2, real = 3, numeric = 4 };
// SQLite's affinity rules over the type part of an upper-cased declared text
// (the text before its first constraint word).
SqliteAffinity sqlite_type_affinity(const char* declared, uint64_t length);
// The declared type is exactly INTEGER (INTEGER(8) and INTEGERS are not).
bool sqlite_type_is_integer(const char* declared);

}  // namespace zeq
