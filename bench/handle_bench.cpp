// Handles. HandleCommitOneRow: durable one-row transactions through the
// handle's begin and commit (gate, writer byte, row append, row-map save,
// catalog commit), syncs per commit counted, beside SQLite committing
// one-row transactions in WAL mode with synchronous=FULL. HandleOpenClose:
// opening and closing a handle on a database of 100 tables, beside
// sqlite3_open_v2, a schema read and close. ReadLock: read_lock and
// read_unlock of one handle, alone and from 8 threads. GateHandOver: two
// handles of one file taking the write gate in turns.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "handle/handle_lock.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "platform/file.h"
#include "table/row_append.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::remove_all;
using zeq_bench::scratch_path;

// A new database with `tables` tables of one number column.
zeq::DatabaseHandle* make_database(const std::string& path, int tables) {
  remove_all(path);
  zeq::DatabaseHandle* h = zeq::create_impl(path.c_str());
  // The null test comes first, so begin_txn is reached only with a real handle. When creating or
  // beginning fails, h goes back to the caller as it is: null, or a database without tables.
  if (h == nullptr || zeq::begin_txn(h) != 0) return h;
  for (int t = 0; t < tables; ++t) {
    char name[16];
    std::snprintf(name, sizeof name, "t%d", t);
    // The column is added by table name, so the table has to exist first; the || keeps that order
    // and skips the column when adding the table failed.
    if (!zeq::schema_add_table(&h->database.schema, name, zeq::kTableKindOrdinary, zeq::kIdRuleNone).status.ok() ||
        !zeq::schema_add_column(&h->database.schema, name, "n", zeq::code_of(zeq::ColumnType::number)).ok()) {
      break;
    }
  }
  // The loop edits the schema in memory directly, so the transaction is marked here, ahead of the
  // commit, as one that changed it.
  h->write.schema_changed = 1;
  (void)zeq::commit_handle(h);
  return h;
}

void HandleCommitOneRow(benchmark::State& state) {
  const std::string path = scratch_path("commit.zeq");
  zeq::DatabaseHandle* h = make_database(path, 1);
  const uint16_t table = h->database.schema.tables[0].id;
  const uint64_t zero = 0x31C0000000000000ull;
  // The row's single cell is passed as a pointer to the bytes of zero, which therefore has to live
  // as long as the loop that appends it.
  const uint8_t* values[1] = {reinterpret_cast<const uint8_t*>(&zero)};
  const uint8_t states[1] = {0};
  zeq::platform::FileFaultPlan counting;  // no faults: the counters only
  zeq::platform::file_fault_install(counting);
  uint64_t commits = 0;
  for (auto _ : state) {
    if (zeq::begin_txn(h) != 0) break;
    // The row map is fetched inside each transaction, after begin_txn, and its status is tested
    // below before its value is dereferenced.
    zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(h->database, table);
    zeq::Database& db = h->database;
    if (!rowmap.status.ok() ||
        !zeq::append_row(db.file, db.header, db.catalog, db.schema, *rowmap.value, table, values, states, 1, true,
                         false)
             .status.ok() ||
        zeq::commit_handle(h) != 0) {
      state.SkipWithError("commit failed");
      break;
    }
    // Reached only when append and commit both succeeded, so the ratio below divides by finished
    // commits.
    ++commits;
  }
  // Read before the counters are cleared and before close_impl, so syncs made while closing stay
  // out. 2,000 syncs over 1,000 commits would report 2.0; with no commits the ratio is set to 0.
  const zeq::platform::FileFaultCounters counters = zeq::platform::file_fault_counters();
  zeq::platform::file_fault_clear();
  state.counters["syncs_per_commit"] = commits == 0
                                           ? 0.0
                                           : static_cast<double>(counters.syncs) / static_cast<double>(commits);
  zeq::close_impl(h);
  remove_all(path);
}
// The fixed count matches SqliteCommitOneRow, so both tables grow from empty to 1,000 rows.
BENCHMARK(HandleCommitOneRow)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void HandleOpenClose(benchmark::State& state) {
  const std::string path = scratch_path("open.zeq");
  // Built and closed before timing starts, so each pass opens an existing file.
  zeq::close_impl(make_database(path, 100));
  for (auto _ : state) {
    zeq::DatabaseHandle* h = zeq::open_impl(path.c_str());
    if (h == nullptr) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(h->database.schema.table_count);
    zeq::close_impl(h);
  }
  remove_all(path);
}
BENCHMARK(HandleOpenClose)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
void SqliteCommitOneRow(benchmark::State& state) {
  const std::string path = scratch_path("commit.sqlite");
  remove_all(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(n NUMERIC);", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* insert = nullptr;
  // Prepared once outside the loop, so parsing the SQL is not part of the commit time.
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (0)", -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  remove_all(path);
}
BENCHMARK(SqliteCommitOneRow)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void SqliteOpenClose(benchmark::State& state) {
  const std::string path = scratch_path("open.sqlite");
  remove_all(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  for (int t = 0; t < 100; ++t) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "CREATE TABLE t%d(n NUMERIC)", t);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  for (auto _ : state) {
    sqlite3* open = nullptr;
    sqlite3_open_v2(path.c_str(), &open, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite loads its schema lazily; without a query, opening would leave the 100 table
    // definitions unread.
    sqlite3_exec(open, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(open);
  }
  remove_all(path);
}
BENCHMARK(SqliteOpenClose)->Unit(benchmark::kMicrosecond);
#endif

// Shared by the threads of ReadLock; only thread 0 assigns it, outside the timed loop.
zeq::DatabaseHandle* g_shared = nullptr;

void ReadLock(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_shared = make_database(scratch_path("read.zeq"), 1);
    g_shared->settings.snapshot_mode = 1;
  }
  // The library holds all threads at a barrier on entering and leaving this loop, so none uses
  // g_shared before thread 0 has set it, and thread 0 closes it only after the last unlock.
  for (auto _ : state) {
    zeq::read_lock(g_shared);
    zeq::read_unlock(g_shared);
  }
  if (state.thread_index() == 0) {
    zeq::close_impl(g_shared);
    g_shared = nullptr;
    remove_all(scratch_path("read.zeq"));
  }
}
BENCHMARK(ReadLock)->Threads(1)->Threads(8);

void GateHandOver(benchmark::State& state) {
  const std::string path = scratch_path("gate.zeq");
  zeq::DatabaseHandle* a = make_database(path, 1);
  zeq::DatabaseHandle* b = zeq::open_impl(path.c_str());
  for (auto _ : state) {
    // One iteration is two hand-overs, a to b and b back to a on the next pass. Each handle must
    // roll back before the other begins, and no row is written.
    if (zeq::begin_txn(a) != 0 || zeq::rollback_txn(a, 1) != 0 || zeq::begin_txn(b) != 0 ||
        zeq::rollback_txn(b, 1) != 0) {
      state.SkipWithError("gate refused");
      break;
    }
  }
  // Both handles are closed before their file is removed.
  zeq::close_impl(b);
  zeq::close_impl(a);
  remove_all(path);
}
BENCHMARK(GateHandOver)->Unit(benchmark::kMicrosecond);

}  // namespace
