// Row changes and link writes through the statement road and the links
// exports, beside the SQLite library on the same rows. Each benchmark first
// runs its statement once on both sides and checks that the counts agree.
//
// Events (200,000 rows, the generator of events_data.h; zeq built through the
// batched row path and opened as a handle, SQLite as a file): ZeqChange10 /
// SqliteChange10 change amount where user_id < 10000 (10 % of the rows),
// ZeqChangeAll / SqliteChangeAll every row, ZeqDelete10 / SqliteDelete10 the
// same 10 % deleted, ZeqInto / SqliteInto a new table of every row (CREATE
// TABLE AS SELECT), ZeqCopy table/copy (rows one by one through the builder;
// reported beside SqliteInto). Each runs in a batch rolled back after it.
//
// Links (100,000 users with a key, 100,000 items with a key and a link to
// users): ZeqAddLinks 100,000 zeq_add_link in a batch (rolled back) beside
// SqliteInsertPairs, prepared INSERTs into pairs(s, t, UNIQUE(s, t)) in a
// transaction rolled back; ZeqFill table/fill of the items by key (it commits
// on its own: each run starts from a fresh copy of the unfilled file) beside
// SqliteFillSelect, one INSERT … SELECT … JOIN committed (the pairs deleted
// again untimed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "database/database.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "table/id_index.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::scratch_path;

constexpr uint64_t kEvents = 200000;
constexpr uint64_t kUsers = 100000;
constexpr uint64_t kItems = 100000;

// ---- The events table -------------------------------------------------------

ZeqDb* zeq_events() {
  static ZeqDb* handle = zeq_bench::open_events_handle("changes-events.zeq", kEvents);
  return handle;
}

// Runs the statement once inside a batch rolled back; its count, or -1.
int64_t zeq_once(ZeqDb* db, const char* text) {
  if (zeq_batch_begin(db) != 0) return -1;
  const int64_t n = zeq_dsl_exec(db, text, -1);
  zeq_rollback(db);
  return n;
}

void run_zeq_statement(benchmark::State& state, const char* text, int64_t expected) {
  ZeqDb* db = zeq_events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  const int64_t first = zeq_once(db, text);
  if (first < 0) {
    state.SkipWithError(zeq_last_error_message(db));
    return;
  }
  if (expected >= 0 && first != expected) {
    state.SkipWithError("the counts differ from SQLite's");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    zeq_batch_begin(db);
    n = zeq_dsl_exec(db, text, -1);
    state.PauseTiming();
    zeq_rollback(db);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(n);
}

struct Change {
  const char* zeq;
  const char* sql;
};
const Change kChange10{"change events [amount: 1] where [user_id < 10000]",
                       "UPDATE events SET amount = 1 WHERE user_id < 10000"};
const Change kChangeAll{"change/all events [amount: 1]", "UPDATE events SET amount = 1"};
const Change kDelete10{"delete events where [user_id < 10000]", "DELETE FROM events WHERE user_id < 10000"};
const Change kInto{"into events_into from events", "CREATE TABLE events_into AS SELECT * FROM events"};

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* db = zeq_bench::sqlite_events_file("changes-events.sqlite", kEvents);
  return db;
}

// The rows the statement touches (for CREATE TABLE AS SELECT: the new
// table's rows), in a transaction rolled back.
int64_t sqlite_once(sqlite3* s, const char* sql, const char* count_table) {
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  int64_t n = -1;
  if (sqlite3_exec(s, sql, nullptr, nullptr, nullptr) == SQLITE_OK) {
    n = sqlite3_changes64(s);
    if (count_table != nullptr) {
      sqlite3_stmt* st = nullptr;
      const std::string q = std::string("SELECT count(*) FROM ") + count_table;
      sqlite3_prepare_v2(s, q.c_str(), -1, &st, nullptr);
      sqlite3_step(st);
      n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
  }
  sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
  return n;
}

int64_t expected_count(const Change& c, const char* count_table = nullptr) {
  return sqlite_once(sqlite_events(), c.sql, count_table);
}

void run_sqlite_statement(benchmark::State& state, const char* sql) {
  sqlite3* s = sqlite_events();
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(s, sql, nullptr, nullptr, nullptr);
    n = std::strncmp(sql, "CREATE", 6) == 0 ? -1 : sqlite3_changes64(s);
    state.PauseTiming();
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  if (n >= 0) state.counters["rows"] = static_cast<double>(n);
}
#else
int64_t expected_count(const Change&, const char* = nullptr) { return -1; }
#endif

// Zeq and SQLite registered in turn, so that a busy machine hurts both alike.
void ZeqChange10(benchmark::State& s) { run_zeq_statement(s, kChange10.zeq, expected_count(kChange10)); }
void ZeqChangeAll(benchmark::State& s) { run_zeq_statement(s, kChangeAll.zeq, expected_count(kChangeAll)); }
void ZeqDelete10(benchmark::State& s) { run_zeq_statement(s, kDelete10.zeq, expected_count(kDelete10)); }
void ZeqInto(benchmark::State& s) { run_zeq_statement(s, kInto.zeq, expected_count(kInto, "events_into")); }
void ZeqCopy(benchmark::State& s) {
  run_zeq_statement(s, "table/copy events events_copy", static_cast<int64_t>(kEvents));
}
#if ZEQ_HAVE_SQLITE3
void SqliteChange10(benchmark::State& s) { run_sqlite_statement(s, kChange10.sql); }
void SqliteChangeAll(benchmark::State& s) { run_sqlite_statement(s, kChangeAll.sql); }
void SqliteDelete10(benchmark::State& s) { run_sqlite_statement(s, kDelete10.sql); }
void SqliteInto(benchmark::State& s) { run_sqlite_statement(s, kInto.sql); }
#endif

BENCHMARK(ZeqChange10)->Unit(benchmark::kMillisecond)->Iterations(5);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteChange10)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
BENCHMARK(ZeqChangeAll)->Unit(benchmark::kMillisecond)->Iterations(3);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteChangeAll)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif
BENCHMARK(ZeqDelete10)->Unit(benchmark::kMillisecond)->Iterations(5);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteDelete10)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
BENCHMARK(ZeqInto)->Unit(benchmark::kMillisecond)->Iterations(3);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteInto)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif
BENCHMARK(ZeqCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Links ------------------------------------------------------------------

uint64_t user_of_item(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return x % kUsers;
}

// The unfilled file: users [key], items [ukey, user_link: link users]; the
// row number of user u is u, its key u; item i's key names user_of_item(i).
const std::string& links_pristine() {
  static const std::string path = [] {
    const std::string p = scratch_path("changes-links.zeq");
    zeq_bench::remove_all(p);
    ZeqDb* db = zeq_create(p.c_str());
    if (db == nullptr) return std::string();
    bool ok = zeq_dsl_exec(db, "table/create users [key: number]", -1) == 0 &&
              zeq_dsl_exec(db, "table/create items [ukey: number user_link: link users]", -1) == 0 &&
              zeq_batch_begin(db) == 0;
    for (uint64_t u = 0; ok && u < kUsers; ++u) {
      ok = zeq_row_create(db, "users") == 0 && zeq_set_number(db, 0, static_cast<double>(u)) == 0 &&
           zeq_insert_row(db) == static_cast<int64_t>(u);
    }
    for (uint64_t i = 0; ok && i < kItems; ++i) {
      ok = zeq_row_create(db, "items") == 0 && zeq_set_number(db, 0, static_cast<double>(user_of_item(i))) == 0 &&
           zeq_insert_row(db) == static_cast<int64_t>(i);
    }
    ok = ok && zeq_commit(db) == 0;
    zeq_close(db);
    return ok ? p : std::string();
  }();
  return path;
}

// A fresh copy of the unfilled file, opened.
ZeqDb* open_links_copy() {
  const std::string& pristine = links_pristine();
  if (pristine.empty()) return nullptr;
  const std::string path = scratch_path("changes-links-run.zeq");
  zeq_bench::remove_all(path);
  std::error_code error;
  std::filesystem::copy_file(pristine, path, error);
  if (error) return nullptr;
  return zeq_open(path.c_str());
}

// 100,000 pairs added in an open batch: the number added, or -1.
int64_t add_links(ZeqDb* db) {
  int64_t added = 0;
  for (uint64_t i = 0; i < kItems; ++i) {
    if (zeq_add_link(db, "items", "user_link", static_cast<int64_t>(i), static_cast<int64_t>(user_of_item(i))) != 0) {
      return -1;
    }
    ++added;
  }
  return added;
}

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_links() {
  static sqlite3* db = [] {
    sqlite3* s = zeq_bench::open_bulk_sqlite("changes-links.sqlite");
    sqlite3_exec(s,
                 "CREATE TABLE users(id INTEGER PRIMARY KEY, key INTEGER);"
                 "CREATE TABLE items(id INTEGER PRIMARY KEY, ukey INTEGER);"
                 "CREATE TABLE pairs(s INTEGER, t INTEGER, UNIQUE(s, t));",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO users VALUES(?, ?)", -1, &st, nullptr);
    for (uint64_t u = 0; u < kUsers; ++u) {
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(u));
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(u));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(s, "INSERT INTO items VALUES(?, ?)", -1, &st, nullptr);
    for (uint64_t i = 0; i < kItems; ++i) {
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(i));
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(user_of_item(i)));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    return s;
  }();
  return db;
}

int64_t sqlite_insert_pairs(sqlite3* s) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s, "INSERT INTO pairs VALUES(?, ?)", -1, &st, nullptr);
  int64_t added = 0;
  for (uint64_t i = 0; i < kItems; ++i) {
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(i));
    sqlite3_bind_int64(st, 2, static_cast<int64_t>(user_of_item(i)));
    if (sqlite3_step(st) == SQLITE_DONE) ++added;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return added;
}

constexpr const char* kFillSelect = "INSERT INTO pairs SELECT i.id, u.id FROM items i JOIN users u ON u.key = i.ukey";
#endif

void ZeqAddLinks(benchmark::State& state) {
  ZeqDb* db = open_links_copy();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  zeq_batch_begin(db);
  int64_t n = add_links(db);
  zeq_rollback(db);
#if ZEQ_HAVE_SQLITE3
  {
    sqlite3* s = sqlite_links();
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    const int64_t lite = sqlite_insert_pairs(s);
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    if (lite != n) {
      zeq_close(db);
      state.SkipWithError("the counts differ from SQLite's");
      return;
    }
  }
#endif
  for (auto _ : state) {
    zeq_batch_begin(db);
    n = add_links(db);
    state.PauseTiming();
    zeq_rollback(db);
    state.ResumeTiming();
  }
  zeq_close(db);
  if (n < 0) state.SkipWithError("an add failed");
  state.counters["pairs"] = static_cast<double>(n);
}

void ZeqFill(benchmark::State& state) {
  ZeqLinkFillSummary summary{};
  int64_t n = -1;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    ZeqDb* db = open_links_copy();
    state.ResumeTiming();
    ok = db != nullptr && zeq_link_fill(db, "items", "user_link", "ukey", "key", 0, &summary) == 0;
    n = summary.matched;
    state.PauseTiming();
    zeq_close(db);
    state.ResumeTiming();
    if (!ok) break;
  }
#if ZEQ_HAVE_SQLITE3
  {
    sqlite3* s = sqlite_links();
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(s, kFillSelect, nullptr, nullptr, nullptr);
    const int64_t lite = sqlite3_changes64(s);
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    if (ok && lite != n) ok = false;
  }
#endif
  if (!ok) state.SkipWithError("the fill failed or its count differs from SQLite's");
  state.counters["pairs"] = static_cast<double>(n);
}

#if ZEQ_HAVE_SQLITE3
void SqliteInsertPairs(benchmark::State& state) {
  sqlite3* s = sqlite_links();
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    n = sqlite_insert_pairs(s);
    state.PauseTiming();
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.counters["pairs"] = static_cast<double>(n);
}

void SqliteFillSelect(benchmark::State& state) {
  sqlite3* s = sqlite_links();
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_exec(s, kFillSelect, nullptr, nullptr, nullptr);
    n = sqlite3_changes64(s);
    state.PauseTiming();
    sqlite3_exec(s, "DELETE FROM pairs", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.counters["pairs"] = static_cast<double>(n);
}
#endif

BENCHMARK(ZeqAddLinks)->Unit(benchmark::kMillisecond)->Iterations(5);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteInsertPairs)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
BENCHMARK(ZeqFill)->Unit(benchmark::kMillisecond)->Iterations(3);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteFillSelect)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
