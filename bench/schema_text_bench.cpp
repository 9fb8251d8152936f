// The schema text and the listings. ZeqTableCreateText: the table/create
// text of a 64-column table with 8 formulas and 16 index marks (what
// zeq_table_ddl renders), beside SQLite's prepared
// SELECT sql FROM sqlite_schema WHERE name = ?. ZeqTableListSorted:
// table/list sorted by name over 8,000 tables, beside SQLite listing
// sqlite_schema ORDER BY name. ZeqTableInfo64: table/info of 64 columns
// (the index marks read from _indexes), beside PRAGMA table_info.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/database.h"
#include "database/system_tables.h"
#include "rows/system_table_setup.h"
#include "systables/computed_table.h"
#include "systables/index_marks.h"
#include "text/listing_boxes.h"
#include "text/schema_text.h"

namespace {

using zeq_bench::remove_all;
using zeq_bench::scratch_path;

// Builds a matching wide table on both sides, through zeq's schema calls and system tables in
// WideDb and as SQL in wide_sql, then times reading its description back. The name and formula
// helpers feed both sides. The tests on c that choose formulas and index marks are written out
// separately in WideDb, wide_sql and SqliteSchemaSql, so they have to change together. Set-up
// comes before the timed loop in each benchmark.
constexpr int kColumns = 64;
constexpr int kTables = 8000;

std::string column_name(int c) {
  char text[32];
  std::snprintf(text, sizeof text, "column_%d", c);
  return text;
}

std::string formula_of(int c) {
  // A formula reads the column after its own: c = 1 gives "column_2 * 2 + 1". The largest c that
  // gets one is 57, so the highest column named is column_58, within the 63 that exist.
  char text[48];
  std::snprintf(text, sizeof text, "column_%d * 2 + 1", c + 1);
  return text;
}

std::string table_name(std::mt19937& rng, int i) {
  char text[48];
  // The random prefix scatters the names so that the sort has work to do; the index suffix keeps
  // them distinct even when two prefixes match, as in t5_1 and t5_2.
  std::snprintf(text, sizeof text, "t%u_%d", static_cast<unsigned>(rng() % 1000000), i);
  return text;
}

// A database with table wide: id, then 63 columns of numbers and texts, 8
// of them computed, 16 marked.
struct WideDb {
  std::string path = scratch_path("schema_text.zeq");
  zeq::Database db;
  // Stays false on each early return in the constructor. The object still counts as constructed
  // then, so the destructor runs; callers test ok before using db.
  bool ok = false;
  WideDb() {
    remove_all(path);
    if (!zeq::create_database(path.c_str(), &db).ok()) return;
    if (!zeq::schema_add_table(&db.schema, "wide", zeq::kTableKindOrdinary, zeq::kIdRuleAuto).status.ok()) return;
    (void)zeq::schema_add_column(&db.schema, "wide", "id", 1);
    // id went in first, so column_c sits at index c of the record's columns, which the comment
    // loop relies on. Odd c gets type 1 and even c type 6, where wide_sql writes NUMERIC and TEXT.
    for (int c = 1; c < kColumns; ++c) {
      const std::string name = column_name(c);
      (void)zeq::schema_add_column(&db.schema, "wide", name.c_str(), c % 2 ? 1 : 6);
    }
    zeq::TableRecord* t = zeq::schema_table_by_name(db.schema, "wide");
    const zeq::Outcome<uint16_t> computed = zeq::ensure_system_table(db, "_computed");
    const zeq::Outcome<uint16_t> indexes = zeq::ensure_system_table(db, "_indexes");
    if (!computed.status.ok() || !indexes.status.ok()) return;
    // The edits below use a pointer fetched after both system tables exist, so they do not depend
    // on the record keeping its address while the schema gains tables.
    t = zeq::schema_table_by_name(db.schema, "wide");
    const uint16_t wide_id = t->id;
    for (int c = 1; c < kColumns; ++c) {
      zeq::ColumnRecord& column = t->columns[c];
      std::snprintf(column.comment, sizeof column.comment, "the comment of column %d", c);
      // Picks 1, 9, ... 57, eight columns. The flag goes in the schema here and the formula text
      // in _computed in the next loop, under the same test; the two need to agree.
      if (c % 8 == 1) column.flags |= zeq::kColumnFlagComputed;
    }
    zeq::TableRowMap* computed_map = zeq::system_rowmap(db, computed.value).value;
    zeq::TableRowMap* indexes_map = zeq::system_rowmap(db, indexes.value).value;
    const zeq::SystemTableStore store = zeq::system_store(db);
    for (int c = 1; c < kColumns; ++c) {
      const std::string name = column_name(c);
      if (c % 8 == 1) {
        const std::string formula = formula_of(c);
        if (!zeq::computed_write(store, *computed_map, computed.value, wide_id, name.c_str(),
                                 reinterpret_cast<const uint8_t*>(formula.data()),
                                 static_cast<uint32_t>(formula.size()), 0)
                 .ok()) {
          return;
        }
      }
      // Picks 2, 6, ... 62, sixteen columns, all even, so no index mark lands on a computed
      // column, whose number is odd.
      if (c % 4 == 2) {
        if (!zeq::index_insert_row(store, *indexes_map, indexes.value, "wide", name.c_str(), "equal range", "", 0)
                 .status.ok()) {
          return;
        }
      }
    }
    ok = true;
  }
  ~WideDb() {
    zeq::close_database(db);
    remove_all(path);
  }
};

void ZeqTableCreateText(benchmark::State& state) {
  WideDb wide;
  if (!wide.ok) return state.SkipWithError("set-up");
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    const uint32_t n = zeq::render_table_create(wide.db, "wide", buffer.data(), 65536, nullptr, true, true, 0);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(ZeqTableCreateText);

void ZeqTableInfo64(benchmark::State& state) {
  WideDb wide;
  if (!wide.ok) return state.SkipWithError("set-up");
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const zeq::BoxResult r = zeq::render_column_list_box(wide.db, "wide", buffer.data(), 1 << 20, nullptr, false);
    benchmark::DoNotOptimize(r.rows);
  }
}
BENCHMARK(ZeqTableInfo64);

void ZeqTableListSorted(benchmark::State& state) {
  zeq::Database db;
  if (!zeq::new_schema(16, &db.schema).ok()) return state.SkipWithError("schema");
  // SqliteListSchemaByName uses the same seed and draws in the same order, so both sides sort the
  // same 8,000 names. This side works on a schema in memory with no file behind it.
  std::mt19937 rng(8000);
  for (int i = 0; i < kTables; ++i) {
    const std::string name = table_name(rng, i);
    if (!zeq::schema_add_table(&db.schema, name.c_str(), zeq::kTableKindOrdinary, 0).status.ok()) {
      return state.SkipWithError("table");
    }
  }
  std::vector<char> buffer(1 << 22);
  for (auto _ : state) {
    const zeq::BoxResult r = zeq::render_table_list_box(db.schema, buffer.data(), 1 << 22, zeq::TableListKind::user,
                                                        "name", false);
    benchmark::DoNotOptimize(r.rows);
  }
  zeq::schema_free(&db.schema);
}
BENCHMARK(ZeqTableListSorted);

#if ZEQ_HAVE_SQLITE3
std::string wide_sql() {
  std::string sql = "CREATE TABLE wide (id INTEGER PRIMARY KEY";
  for (int c = 1; c < kColumns; ++c) {
    sql += ", ";
    sql += column_name(c);
    sql += c % 2 ? " NUMERIC" : " TEXT";
    if (c % 8 == 1) {
      sql += " GENERATED ALWAYS AS (";
      sql += formula_of(c);
      sql += ") VIRTUAL";
    }
  }
  sql += ")";
  return sql;
}

struct SqliteDb {
  sqlite3* db = nullptr;
  SqliteDb() { sqlite3_open(":memory:", &db); }
  ~SqliteDb() { sqlite3_close(db); }
};

void SqliteSchemaSql(benchmark::State& state) {
  SqliteDb s;
  if (sqlite3_exec(s.db, wide_sql().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return state.SkipWithError("create");
  }
  // The same columns WideDb marks. SQLite keeps an index as its own row in sqlite_schema, so the
  // query for wide returns the table's text alone.
  for (int c = 2; c < kColumns; c += 4) {
    char sql[96];
    std::snprintf(sql, sizeof sql, "CREATE INDEX i%d ON wide(column_%d)", c, c);
    sqlite3_exec(s.db, sql, nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT sql FROM sqlite_schema WHERE name = ?", -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, "wide", 4, SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    // The text pointer is good until this reset, and SQLite refuses a new bind on a statement that
    // has been stepped but not reset.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}
BENCHMARK(SqliteSchemaSql);

void SqlitePragmaTableInfo(benchmark::State& state) {
  SqliteDb s;
  if (sqlite3_exec(s.db, wide_sql().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return state.SkipWithError("create");
  }
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s.db, "PRAGMA table_info(wide)", -1, &st, nullptr);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      ++rows;
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(SqlitePragmaTableInfo);

void SqliteListSchemaByName(benchmark::State& state) {
  SqliteDb s;
  std::mt19937 rng(8000);
  // One transaction around the 8,000 creates saves a commit per table.
  sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < kTables; ++i) {
    std::string sql = "CREATE TABLE ";
    sql += table_name(rng, i);
    sql += " (a, b, c)";
    sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db, "SELECT name, type FROM sqlite_schema ORDER BY name", -1, &st, nullptr);
  for (auto _ : state) {
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      ++rows;
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(rows);
  }
  // Finalized ahead of the SqliteDb destructor, since sqlite3_close refuses a connection with live
  // statements.
  sqlite3_finalize(st);
}
BENCHMARK(SqliteListSchemaByName);
#endif

}  // namespace
