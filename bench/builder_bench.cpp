// Rows through the host's row builder beside SQLite. BuilderStreak: 1M rows
// of the events shape (id, datetime, int, a text of 100 values, a decimal,
// a text) as a run of zeq_insert_row plus one settling call; BuilderBatch:
// the same inside zeq_batch_begin / zeq_commit; SqliteBulkInsert: prepared
// INSERTs in one transaction. Each reports rows/s and bytes a row on disk.
// DurableInsert: 1,000 single-row inserts that each commit, beside SQLite in
// WAL with synchronous=FULL; UniqueInsert the same into a table with a
// unique text column, beside a SQLite UNIQUE index. ReadAllRows: every row
// through zeq_read_row and getters beside a sqlite3_step loop; ReadById:
// random zeq_read_row_by_id beside SQLite rowid lookups with mmap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bench_support.h"
#include "handle/handle.h"
#include "handle/transactions.h"
#include "schema/schema.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::remove_all;
using zeq_bench::scratch_path;

constexpr int kEventRows = 1000000;
constexpr int kDurableRows = 1000;

// Texts without std::string concatenation (GCC bug 105329 warns on it at -O2).
struct Text {
  char bytes[40];
};
Text kind_text(int i) {
  Text t;
  std::snprintf(t.bytes, sizeof t.bytes, "kind-%d", i % 100);
  return t;
}
Text note_text(int i) {
  Text t;
  std::snprintf(t.bytes, sizeof t.bytes, "n%d", i);
  return t;
}

void add_events_table(ZeqDb* db, const char* name, bool unique_text) {
  auto& h = *reinterpret_cast<zeq::DatabaseHandle*>(db);
  using zeq::ColumnType;
  (void)zeq::schema_add_table(&h.database.schema, name, zeq::kTableKindOrdinary, zeq::kIdRuleAuto);
  const struct {
    const char* name;
    ColumnType type;
  } columns[] = {{"id", ColumnType::number},   {"at", ColumnType::datetime},   {"n", ColumnType::number},
                 {"kind", ColumnType::text16}, {"amount", ColumnType::number}, {"note", ColumnType::text32}};
  for (const auto& c : columns) (void)zeq::schema_add_column(&h.database.schema, name, c.name, zeq::code_of(c.type));
  if (unique_text) zeq::schema_table_by_name(h.database.schema, name)->columns[5].flags |= zeq::kColumnFlagUnique;
  h.write.schema_changed = 1;
  (void)zeq::commit_with_callback(&h);
}

void put_event(ZeqDb* db, const char* table, int i) {
  zeq_row_create(db, table);
  zeq_set_date_time(db, 1, 2460000 + i / 86400, (i / 3600) % 24, (i / 60) % 60, i % 60);
  zeq_set_number(db, 2, i);
  zeq_set_text(db, 3, kind_text(i).bytes);
  zeq_set_number(db, 4, (i % 10000) / 100.0);
  zeq_set_text(db, 5, note_text(i).bytes);
}

void report(benchmark::State& state, const std::string& path, int rows) {
  std::error_code ignored;
  const auto bytes = std::filesystem::file_size(path, ignored) + std::filesystem::file_size(path + "-wal", ignored);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  state.counters["bytes_per_row"] = static_cast<double>(bytes) / rows;
}

void BuilderLoad(benchmark::State& state, bool batch) {
  const std::string path = scratch_path(batch ? "batch.zeq" : "streak.zeq");
  for (auto _ : state) {
    state.PauseTiming();
    remove_all(path);
    ZeqDb* db = zeq_create(path.c_str());
    add_events_table(db, "events", false);
    state.ResumeTiming();
    if (batch) zeq_batch_begin(db);
    for (int i = 0; i < kEventRows; ++i) {
      put_event(db, "events", i);
      zeq_insert_row(db);
    }
    if (batch) zeq_commit(db);
    else zeq_read_row(db, "events", 0);  // the next call settles the streak
    zeq_close(db);
  }
  report(state, path, kEventRows);
}
void BuilderStreak(benchmark::State& state) { BuilderLoad(state, false); }
void BuilderBatch(benchmark::State& state) { BuilderLoad(state, true); }
BENCHMARK(BuilderStreak)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BuilderBatch)->Unit(benchmark::kMillisecond)->Iterations(1);

void DurableInsert(benchmark::State& state, bool unique) {
  const std::string path = scratch_path(unique ? "unique.zeq" : "durable.zeq");
  for (auto _ : state) {
    state.PauseTiming();
    remove_all(path);
    ZeqDb* db = zeq_create(path.c_str());
    add_events_table(db, "a", unique);
    add_events_table(db, "b", unique);
    state.ResumeTiming();
    // Alternating tables: no run of inserts into one table, so each commits alone.
    for (int i = 0; i < kDurableRows; ++i) {
      put_event(db, i % 2 == 0 ? "a" : "b", i);
      zeq_insert_row(db);
    }
    zeq_close(db);
  }
  report(state, path, kDurableRows);
}
void ZeqDurableInsert(benchmark::State& state) { DurableInsert(state, false); }
void ZeqUniqueInsert(benchmark::State& state) { DurableInsert(state, true); }
BENCHMARK(ZeqDurableInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ZeqUniqueInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

ZeqDb* loaded_events() {
  static ZeqDb* db = [] {
    const std::string path = scratch_path("read.zeq");
    remove_all(path);
    ZeqDb* made = zeq_create(path.c_str());
    add_events_table(made, "events", false);
    zeq_batch_begin(made);
    for (int i = 0; i < kEventRows; ++i) {
      put_event(made, "events", i);
      zeq_insert_row(made);
    }
    zeq_commit(made);
    return made;
  }();
  return db;
}

void ZeqReadAllRows(benchmark::State& state) {
  ZeqDb* db = loaded_events();
  for (auto _ : state) {
    double sum = 0;
    char text[40];
    int32_t st = 0;
    for (uint64_t r = 0; r < kEventRows; ++r) {
      zeq_read_row(db, "events", r);
      double n = 0;
      zeq_get_number(db, 2, &n, &st);
      sum += n;
      zeq_get_text(db, 3, text, sizeof text, &st);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kEventRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(ZeqReadAllRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void ZeqReadById(benchmark::State& state) {
  ZeqDb* db = loaded_events();
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    double n = 0;
    int32_t st = 0;
    zeq_read_row_by_id(db, "events", 1 + rng() % kEventRows);
    zeq_get_number(db, 2, &n, &st);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(ZeqReadById);

#if ZEQ_HAVE_SQLITE3
sqlite3* open_lite(const std::string& path, const char* pragmas) {
  remove_all(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
  return db;
}

constexpr const char* kLiteTable =
    "CREATE TABLE events(id INTEGER PRIMARY KEY, at TEXT, n INTEGER, kind TEXT, amount REAL, note TEXT)";

void bind_event(sqlite3_stmt* st, int i) {
  char at[40];
  std::snprintf(at, sizeof at, "%d %d", 2460000 + i / 86400, i % 86400);
  sqlite3_bind_text(st, 1, at, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 2, i);
  sqlite3_bind_text(st, 3, kind_text(i).bytes, -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st, 4, (i % 10000) / 100.0);
  sqlite3_bind_text(st, 5, note_text(i).bytes, -1, SQLITE_TRANSIENT);
}

void SqliteBulkInsert(benchmark::State& state) {
  const std::string path = scratch_path("bulk.sqlite");
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = open_lite(path, "PRAGMA journal_mode=WAL");
    sqlite3_exec(db, kLiteTable, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(at, n, kind, amount, note) VALUES(?1, ?2, ?3, ?4, ?5)", -1, &st,
                       nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kEventRows; ++i) {
      bind_event(st, i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  report(state, path, kEventRows);
}
BENCHMARK(SqliteBulkInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

void SqliteDurable(benchmark::State& state, bool unique) {
  const std::string path = scratch_path(unique ? "unique.sqlite" : "durable.sqlite");
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = open_lite(path, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
    sqlite3_exec(db, kLiteTable, nullptr, nullptr, nullptr);
    if (unique) sqlite3_exec(db, "CREATE UNIQUE INDEX note_unique ON events(note)", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(at, n, kind, amount, note) VALUES(?1, ?2, ?3, ?4, ?5)", -1, &st,
                       nullptr);
    for (int i = 0; i < kDurableRows; ++i) {
      bind_event(st, i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  report(state, path, kDurableRows);
}
void SqliteDurableInsert(benchmark::State& state) { SqliteDurable(state, false); }
void SqliteUniqueInsert(benchmark::State& state) { SqliteDurable(state, true); }
BENCHMARK(SqliteDurableInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SqliteUniqueInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

sqlite3* loaded_lite() {
  static sqlite3* db = [] {
    sqlite3* made = open_lite(scratch_path("read.sqlite"), "PRAGMA journal_mode=WAL; PRAGMA mmap_size=1073741824");
    sqlite3_exec(made, kLiteTable, nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(made, "INSERT INTO events(at, n, kind, amount, note) VALUES(?1, ?2, ?3, ?4, ?5)", -1, &st,
                       nullptr);
    sqlite3_exec(made, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kEventRows; ++i) {
      bind_event(st, i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_exec(made, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    return made;
  }();
  return db;
}

void SqliteStepAllRows(benchmark::State& state) {
  sqlite3* db = loaded_lite();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT n, kind FROM events", -1, &st, nullptr);
    double sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_double(st, 0);
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kEventRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(SqliteStepAllRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void SqliteRowidLookup(benchmark::State& state) {
  sqlite3* db = loaded_lite();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT n FROM events WHERE id = ?1", -1, &st, nullptr);
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(1 + rng() % kEventRows));
    sqlite3_step(st);
    benchmark::DoNotOptimize(sqlite3_column_double(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}
BENCHMARK(SqliteRowidLookup);
#endif

}  // namespace
