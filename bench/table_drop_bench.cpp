// Renaming and dropping a table of 1,000,000 events (the generator of
// events_data.h) beside the SQLite library doing ALTER TABLE ... RENAME TO
// and DROP TABLE on the same rows. Each run happens inside a batch (a
// transaction on the SQLite side) that is rolled back untimed, so every
// iteration meets the same table.
//
// ZeqRenameTable / SqliteRenameTable: the rename with its upkeep of the
// system tables. ZeqDropTable / SqliteDropTable: the drop; zeq hands every
// page of the table back to the free pages without reading or writing one,
// reported as "pages" and as the bytes of those pages per second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.h"
#include "events_data.h"
#include "core/memory.h"
#include "database/database.h"
#include "handle/handle.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kEvents = 1000000;

ZeqDb* zeq_events() {
  static ZeqDb* handle = zeq_bench::open_events_handle("tabledrop-events.zeq", kEvents);
  return handle;
}

uint32_t pages_of(ZeqDb* db, const char* name) {
  zeq::Database& d = reinterpret_cast<zeq::DatabaseHandle*>(db)->database;
  const zeq::TableRecord* table = zeq::schema_table_by_name(d.schema, name);
  if (table == nullptr) return 0;
  uint32_t total = 0;
  for (const uint8_t kind : {zeq::kPageKindData, zeq::kPageKindRowMap}) {
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    if (zeq::catalog_list_pages(d.catalog.current, kind, table->id, &pages, &count).ok()) total += count;
    zeq::mem_free(pages);
  }
  return total;
}

void run_zeq(benchmark::State& state, const char* text, bool frees_pages) {
  ZeqDb* db = zeq_events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  const uint32_t pages = pages_of(db, "events");
  for (auto _ : state) {
    zeq_batch_begin(db);
    const int64_t r = zeq_dsl_exec(db, text, -1);
    state.PauseTiming();
    zeq_rollback(db);
    if (r < 0) state.SkipWithError(zeq_last_error_message(db));
    state.ResumeTiming();
  }
  if (!frees_pages) return;
  state.counters["pages"] = pages;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * pages * 262144);
}

void ZeqRenameTable(benchmark::State& state) { run_zeq(state, "table/rename events events_old", false); }
void ZeqDropTable(benchmark::State& state) { run_zeq(state, "table/drop events", true); }
BENCHMARK(ZeqRenameTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(ZeqDropTable)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* db = zeq_bench::sqlite_events_file("tabledrop-events.sqlite", kEvents);
  return db;
}

void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = sqlite_events();
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const int r = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (r != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
    state.ResumeTiming();
  }
}

void SqliteRenameTable(benchmark::State& state) { run_sqlite(state, "ALTER TABLE events RENAME TO events_old"); }
void SqliteDropTable(benchmark::State& state) { run_sqlite(state, "DROP TABLE events"); }
BENCHMARK(SqliteRenameTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteDropTable)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
