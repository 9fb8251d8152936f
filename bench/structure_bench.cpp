// Adding a column to the events table of 1,000,000 rows (the generator of
// events_data.h) beside SQLite's ALTER TABLE ADD COLUMN on the same rows.
//
// ZeqAddNumberColumn: table/extend events [extra: number], every page
// rewritten with an 8-byte cell more per row. ZeqAddTextColumn: an 18-byte
// text cell, which also spills the tail of every full page to an overflow
// page. ZeqAddComputedColumn: a computed column, no bytes added but every
// page still rewritten for the cell state. Each runs in a batch rolled back
// after it; bytes_per_second counts the pages read and written (256 KiB
// each way). SqliteAddColumn: ALTER TABLE ADD COLUMN in a transaction rolled
// back; SQLite changes only its schema text here, so it rewrites no row.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.h"
#include "core/memory.h"
#include "events_data.h"
#include "database/column_add.h"
#include "database/database.h"
#include "handle/handle.h"
#include "storage/page_codec.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kEvents = 1000000;

ZeqDb* zeq_events() {
  static ZeqDb* handle = zeq_bench::open_events_handle("structure-events.zeq", kEvents);
  return handle;
}

uint64_t event_pages(ZeqDb* db) {
  auto* h = reinterpret_cast<zeq::DatabaseHandle*>(db);
  const zeq::TableRecord* t = zeq::schema_table_by_name(h->database.schema, "events");
  if (t == nullptr) return 0;
  uint32_t count = 0;
  bool refused = false;
  uint32_t* pages = zeq::catalog_table_pages(h->database.catalog, t->id, &count, &refused);
  zeq::mem_free(pages);
  return count;
}

void run_zeq_extend(benchmark::State& state, const char* text) {
  ZeqDb* db = zeq_events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  const uint64_t pages = event_pages(db);
  for (auto _ : state) {
    zeq_batch_begin(db);
    const int64_t r = zeq_dsl_exec(db, text, -1);
    state.PauseTiming();
    if (r < 0) state.SkipWithError(zeq_last_error_message(db));
    zeq_rollback(db);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages * 2 * zeq::kPageBytes));
  state.counters["pages"] = static_cast<double>(pages);
}

void ZeqAddNumberColumn(benchmark::State& state) { run_zeq_extend(state, "table/extend events [extra: number]"); }
void ZeqAddTextColumn(benchmark::State& state) { run_zeq_extend(state, "table/extend events [memo: text]"); }
void ZeqAddComputedColumn(benchmark::State& state) {
  run_zeq_extend(state, "table/extend events [twice: number computed [amount * 2]]");
}
BENCHMARK(ZeqAddNumberColumn)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqAddTextColumn)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqAddComputedColumn)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* db = zeq_bench::sqlite_events_file("structure-events.sqlite", kEvents);
  return db;
}

void SqliteAddColumn(benchmark::State& state) {
  sqlite3* s = sqlite_events();
  for (auto _ : state) {
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    if (sqlite3_exec(s, "ALTER TABLE events ADD COLUMN extra REAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(s));
    }
    state.PauseTiming();
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
}
BENCHMARK(SqliteAddColumn)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
