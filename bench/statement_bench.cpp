// The statement road beside SQLite: a point query by id through the whole
// road (lock, parse, prepare, dispatch, count) against sqlite3_prepare_v2,
// step and finalize of the same query; 1M literal rows as one insert
// program against one SQLite transaction of INSERTs through sqlite3_exec; and
// 1,000 single-row inserts, each committed, against SQLite autocommit in WAL
// with synchronous=FULL.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "exec/statement_program.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "schema/schema.h"

namespace {

using namespace zeq;

// Runs the same three workloads on a three-column people table, once through the engine's
// statement workers and once through sqlite3. people_db and sqlite_people each delete any earlier
// file, make the empty table and return an open handle, which the benchmark closes. The bulk rows
// follow one pattern on both sides (id i, name n followed by i, age i % 90), so the two load equal
// data. In the insert benchmarks the timer is paused while databases are made and closed, leaving
// only the inserts and their commits in the figures.
DatabaseHandle* people_db(const char* name) {
  const std::string path = zeq_bench::scratch_path(name);
  zeq_bench::remove_all(path);
  DatabaseHandle* h = create_impl(path.c_str());
  if (h == nullptr || begin_txn(h) != 0) return nullptr;
  Schema& s = h->database.schema;
  (void)schema_add_table(&s, "people", kTableKindOrdinary, kIdRuleManual);
  (void)schema_add_column(&s, "people", "id", code_of(ColumnType::number));
  (void)schema_add_column(&s, "people", "name", code_of(ColumnType::text32));
  (void)schema_add_column(&s, "people", "age", code_of(ColumnType::number));
  // The calls above edit the schema in memory directly, so the change is flagged by hand before
  // the commit.
  h->write.schema_changed = 1;
  if (commit_with_callback(h) != 0) return nullptr;
  return h;
}

// Writes ids first to first + rows - 1 as one statement. insert_program(89, 2) gives a row with id
// 89, name n89 and age 89, then one with id 90, name n90 and age 0.
std::string insert_program(uint64_t first, uint64_t rows) {
  std::string text = "insert people [\n";
  for (uint64_t i = first; i < first + rows; ++i) {
    text += "[id: " + std::to_string(i) + " name: \"n" + std::to_string(i) + "\" age: " + std::to_string(i % 90) +
            "]\n";
  }
  return text + "]";
}

void BM_PointQueryByIdRoad(benchmark::State& state) {
  DatabaseHandle* h = people_db("point.zeq");
  const std::string load = insert_program(1, 10000);
  if (h == nullptr || dsl_exec_all_worker(h, load.data(), -1, nullptr, 0, nullptr) != 1) {
    state.SkipWithError("load failed");
    return;
  }
  uint64_t id = 1;
  for (auto _ : state) {
    // The query text is built inside the timed loop, as it is on the SQLite side, so both figures
    // carry that cost.
    const std::string q = "from people where [id = " + std::to_string(id) + "]";
    benchmark::DoNotOptimize(dsl_exec_worker(h, q.data(), static_cast<int32_t>(q.size()), nullptr, 0, 0));
    // Walks ids 1 to 10000 and wraps: 9999 gives 10000, and 10000 % 10000 + 1 gives 1. Every query
    // thus names a loaded row.
    id = id % 10000 + 1;
  }
  close_impl(h);
}
BENCHMARK(BM_PointQueryByIdRoad);

void BM_OneMillionRowsProgram(benchmark::State& state) {
  // Built once before the loop, so the time spent making the text is not measured.
  const std::string program = insert_program(1, 1000000);
  for (auto _ : state) {
    state.PauseTiming();
    DatabaseHandle* h = people_db("million.zeq");
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        dsl_exec_all_worker(h, program.data(), static_cast<int32_t>(program.size()), nullptr, 0, nullptr));
    state.PauseTiming();
    close_impl(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OneMillionRowsProgram)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThousandCommittedInserts(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs an empty table, since the loop below inserts ids 1 to 1000 again.
    DatabaseHandle* h = people_db("thousand.zeq");
    state.ResumeTiming();
    for (int i = 1; i <= 1000; ++i) {
      const std::string q = "insert people [id: " + std::to_string(i) + " name: \"n\" age: 3]";
      benchmark::DoNotOptimize(dsl_exec_worker(h, q.data(), static_cast<int32_t>(q.size()), nullptr, 0, 0));
    }
    state.PauseTiming();
    close_impl(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThousandCommittedInserts)->Unit(benchmark::kMillisecond)->Iterations(3);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_people(const char* name, const char* pragmas) {
  const std::string path = zeq_bench::scratch_path(name);
  zeq_bench::remove_all(path);
  sqlite3* s = nullptr;
  sqlite3_open(path.c_str(), &s);
  sqlite3_exec(s, pragmas, nullptr, nullptr, nullptr);
  // INTEGER PRIMARY KEY makes id the rowid, so a lookup by id searches the table's own tree with
  // no separate index.
  sqlite3_exec(s, "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, age INTEGER)", nullptr, nullptr, nullptr);
  return s;
}

void BM_PointQueryByIdSqlite(benchmark::State& state) {
  sqlite3* s = sqlite_people("point.sqlite", "PRAGMA journal_mode=WAL;");
  // One transaction around the untimed load; without it each of the 10,000 inserts would commit on
  // its own.
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 1; i <= 10000; ++i) {
    const std::string q = "INSERT INTO people VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                          std::to_string(i % 90) + ")";
    sqlite3_exec(s, q.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
  uint64_t id = 1;
  for (auto _ : state) {
    // count(*) without grouping returns exactly one row, even if no id matches, so the step loop
    // runs once per query.
    const std::string q = "SELECT count(*) FROM people WHERE id = " + std::to_string(id);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, q.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    id = id % 10000 + 1;
  }
  sqlite3_close(s);
}
BENCHMARK(BM_PointQueryByIdSqlite);

void BM_OneMillionRowsSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* s = sqlite_people("million.sqlite", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    state.ResumeTiming();
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 1; i <= 1000000; ++i) {
      const std::string q = "INSERT INTO people VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                            std::to_string(i % 90) + ")";
      sqlite3_exec(s, q.c_str(), nullptr, nullptr, nullptr);
    }
    // The commit is inside the timed part, so its sync to disk counts.
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(s);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OneMillionRowsSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ThousandCommittedInsertsSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* s = sqlite_people("thousand.sqlite", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    state.ResumeTiming();
    for (int i = 1; i <= 1000; ++i) {
      const std::string q = "INSERT INTO people VALUES (" + std::to_string(i) + ", 'n', 3)";
      // No BEGIN is open, so each INSERT is its own transaction and, with synchronous=FULL, syncs
      // the log at its commit.
      sqlite3_exec(s, q.c_str(), nullptr, nullptr, nullptr);
    }
    // Closing the last connection checkpoints the WAL into the database file; pausing first keeps
    // that out of the figure.
    state.PauseTiming();
    sqlite3_close(s);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ThousandCommittedInsertsSqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
