// The _history log and the exec keys. ZeqHistoryBegin: 10,000 entries into
// an empty _history (capacity 10,000), then 10,000 more that replace old
// finished ones, in one transaction; beside it SQLite inserting, then
// replacing, the same rows in an 11-column table in one transaction.
// ZeqHistoryFinish: finishing one entry of a full _history (a scan of the
// table for its seq); ZeqExecKeysFind: a lookup among 4,096 keys; beside
// both, SQLite looking the same unindexed columns up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "database/database.h"
#include "database/history_log.h"
#include "database/system_tables.h"
#include "systables/exec_keys.h"
#include "table/page_buffer.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::remove_all;
using zeq_bench::scratch_path;

// Holds the same texts that insert_rows binds for SQLite; change both together, or the two sides
// no longer store equal rows.
zeq::HistoryRow entry_row() {
  zeq::HistoryRow row;
  row.task = "load orders";
  row.actor = "bench";
  row.kind = "import";
  row.target = "orders";
  row.summary = "inserted 1000 rows";
  row.statement = "insert orders";
  return row;
}

void ZeqHistoryBegin(benchmark::State& state) {
  const std::string path = scratch_path("history.zeq");
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from a new file, so the log is empty when the first entry goes in.
    remove_all(path);
    zeq::Database db;
    if (!zeq::create_database(path.c_str(), &db).ok()) state.SkipWithError("create");
    state.ResumeTiming();
    zeq::HistoryRow row = entry_row();
    // Passes 0 to 9,999 fill the log and 10,000 to 19,999 replace. The status "ok" makes each
    // entry a finished one from the start, which is what lets the second half replace it.
    for (int i = 0; i < 20000; ++i) {
      if (!zeq::history_begin(db, row, "ok").status.ok()) state.SkipWithError("history_begin");
    }
    // Filled by the call below but not read here. The row maps and schema pages are written before
    // the commit, and all three steps are timed, as the commit is on the SQLite side.
    bool moved = false;
    (void)zeq::save_changed_rowmaps(db, &moved);
    (void)zeq::write_schema_pages(db);
    (void)zeq::commit_database(db);
    state.PauseTiming();
    zeq::close_database(db);
    state.ResumeTiming();
  }
}
BENCHMARK(ZeqHistoryBegin)->Unit(benchmark::kMillisecond)->Iterations(1);

void ZeqHistoryFinish(benchmark::State& state) {
  const std::string path = scratch_path("finish.zeq");
  remove_all(path);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) state.SkipWithError("create");
  zeq::HistoryRow row = entry_row();
  // Exactly as many entries as the log holds, so none has to be replaced, and "running" leaves
  // them open for history_finish.
  for (int i = 0; i < 10000; ++i) (void)zeq::history_begin(db, row, "running");
  uint64_t seq = 1;
  for (auto _ : state) {
    if (!zeq::history_finish(db, seq, "ok", nullptr, nullptr).ok()) state.SkipWithError("history_finish");
    // From 1 this gives 5,000 + 1 = 5,001, and from there 10,000 % 10,000 + 1 = 1, so the runs
    // alternate between the first entry and one in the middle.
    seq = (seq + 4999) % 10000 + 1;
  }
  zeq::close_database(db);
}
BENCHMARK(ZeqHistoryFinish)->Unit(benchmark::kMillisecond);

void ZeqExecKeysFind(benchmark::State& state) {
  const std::string path = scratch_path("keys.zeq");
  remove_all(path);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) state.SkipWithError("create");
  // The table has to exist before its row map can be asked for by id below.
  zeq::Outcome<uint16_t> id = zeq::ensure_exec_keys_table(db);
  zeq::SystemTableStore store = zeq::system_store(db);
  zeq::TableRowMap& map = *zeq::database_rowmap(db, id.value).value;
  // One scratch page, handed to every record and find call, so the lookups allocate no page of
  // their own here.
  zeq::PageBuffer page;
  for (int i = 0; i < 4096; ++i) {
    std::string key = "key-" + std::to_string(i);
    (void)zeq::exec_keys_record(store, map, id.value, reinterpret_cast<const uint8_t*>(key.data()),
                                static_cast<uint32_t>(key.size()), i, {2460000, 0, 0, 0}, page.data());
  }
  // Recorded after 2,048 other keys, so it lies halfway; SqliteKeysFind looks for the same key.
  const std::string wanted = "key-2048";
  for (auto _ : state) {
    zeq::ExecKeyFound found = zeq::exec_keys_find(store, map, id.value, reinterpret_cast<const uint8_t*>(wanted.data()),
                                                  static_cast<uint32_t>(wanted.size()), page.data());
    if (!found.found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found.value);
  }
  zeq::close_database(db);
}
BENCHMARK(ZeqExecKeysFind)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
// seq is a plain integer column without an index, not the primary key, so a search by seq scans
// the table and the rowid is a separate number.
sqlite3* open_sqlite(const std::string& path) {
  remove_all(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "create table history(seq integer, started_at text, finished_at text, task text, actor text, kind "
               "text, target text, summary text, reason text, statement text, status text)",
               nullptr, nullptr, nullptr);
  return db;
}

// Inserts the seqs from up to from + count - 1. The caller owns the statement and the transaction
// around it.
void insert_rows(sqlite3* db, sqlite3_stmt* insert, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    sqlite3_bind_int64(insert, 1, i);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because a literal
    // lives as long as the program.
    sqlite3_bind_text(insert, 2, "2026-12-27 01:00:00.000", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "2026-12-27 01:00:00.000", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "load orders", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "import", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, "orders", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 8, "inserted 1000 rows", -1, SQLITE_STATIC);
    sqlite3_bind_null(insert, 9);
    sqlite3_bind_text(insert, 10, "insert orders", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 11, "ok", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    // A stepped statement must be reset before its parameters can be bound again.
    sqlite3_reset(insert);
  }
  (void)db;
}

void SqliteHistoryInsertReplace(benchmark::State& state) {
  const std::string path = scratch_path("history.sqlite");
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = open_sqlite(path);
    state.ResumeTiming();
    // One transaction spans both halves, so there is a single commit, as in ZeqHistoryBegin.
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into history values(?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    insert_rows(db, insert, 1, 10000);
    sqlite3_finalize(insert);
    sqlite3_stmt* replace = nullptr;
    // ?2 appears twice, so one bind fills both started_at and finished_at.
    sqlite3_prepare_v2(db,
                       "update history set seq=?1, started_at=?2, finished_at=?2, summary=?3, status='ok' where "
                       "rowid=?4",
                       -1, &replace, nullptr);
    for (int i = 10001; i <= 20000; ++i) {
      sqlite3_bind_int64(replace, 1, i);
      sqlite3_bind_text(replace, 2, "2026-12-27 01:00:00.000", -1, SQLITE_STATIC);
      sqlite3_bind_text(replace, 3, "inserted 1000 rows", -1, SQLITE_STATIC);
      // Rows inserted into the empty table got rowids 1 to 10,000. 10,001 maps to rowid 2, 19,999
      // to 10,000 and 20,000 to 1, so each row is replaced once.
      sqlite3_bind_int64(replace, 4, (i % 10000) + 1);
      sqlite3_step(replace);
      sqlite3_reset(replace);
    }
    sqlite3_finalize(replace);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}
BENCHMARK(SqliteHistoryInsertReplace)->Unit(benchmark::kMillisecond)->Iterations(1);

void SqliteHistoryFinish(benchmark::State& state) {
  sqlite3* db = open_sqlite(scratch_path("finish.sqlite"));
  // Opened before the loop and committed after it, so the timed updates carry no commit.
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into history values(?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
  insert_rows(db, insert, 1, 10000);
  sqlite3_finalize(insert);
  sqlite3_stmt* finish = nullptr;
  // Without an index or a uniqueness rule on seq, SQLite visits every row for each update,
  // wherever the match lies.
  sqlite3_prepare_v2(db, "update history set finished_at='x', status='ok' where seq=?", -1, &finish, nullptr);
  int64_t seq = 1;
  for (auto _ : state) {
    sqlite3_bind_int64(finish, 1, seq);
    sqlite3_step(finish);
    sqlite3_reset(finish);
    // The same step as in ZeqHistoryFinish, so both sides alternate between seq 1 and 5,001.
    seq = (seq + 4999) % 10000 + 1;
  }
  sqlite3_finalize(finish);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}
BENCHMARK(SqliteHistoryFinish)->Unit(benchmark::kMillisecond);

void SqliteKeysFind(benchmark::State& state) {
  const std::string path = scratch_path("keys.sqlite");
  remove_all(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The trailing begin puts all 4,096 inserts into one transaction, which is committed before the
  // lookups.
  sqlite3_exec(db, "create table keys(key text, return_value real, created_at text); begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "insert into keys values(?, ?, '2026-12-27')", -1, &insert, nullptr);
  for (int i = 0; i < 4096; ++i) {
    std::string key = "key-" + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy the text, since key is destroyed at the end of each pass.
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 2, i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_stmt* find = nullptr;
  sqlite3_prepare_v2(db, "select return_value from keys where key = 'key-2048'", -1, &find, nullptr);
  for (auto _ : state) {
    // A single step stops at the first match, so the scan ends around the middle of the table.
    if (sqlite3_step(find) != SQLITE_ROW) state.SkipWithError("not found");
    benchmark::DoNotOptimize(sqlite3_column_double(find, 0));
    // Rewinds the statement; without it the next step would go on past the match and find no
    // further row.
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  sqlite3_close(db);
}
BENCHMARK(SqliteKeysFind)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
