// Dropping and renaming a column of the 1,000,000-row events table beside
// the SQLite library doing the same ALTER TABLE. Each iteration starts from
// a fresh copy of a pristine file (the copy and the open are not timed) and
// times the statement with its commit: zeq through the statement road,
// SQLite with its default journal and syncs.
//
// ZeqDropColumn / SqliteDropColumn: the middle column user_id goes, which
// rewrites every data page (zeq reports its data pages' bytes rewritten a
// second as "MB/s"). ZeqRenameColumn / SqliteRenameColumn: kind becomes
// category, which rewrites no page in zeq.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "events_data.h"
#include "database/database.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "storage/catalog_entry.h"
#include "table/table_pages.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::scratch_path;

constexpr uint64_t kEvents = 1000000;

struct Pristine {
  std::string path;
  uint32_t pages = 0;  // the events table's data pages
  bool ok = false;
};

const Pristine& zeq_pristine() {
  static Pristine p;
  static bool built = false;
  if (built) return p;
  built = true;
  p.path = scratch_path("columns_pristine.zeq");
  std::filesystem::remove(p.path);
  zeq::Database db;
  if (!zeq::create_database(p.path.c_str(), &db).ok()) return p;
  uint16_t table = 0;
  p.ok = zeq_bench::build_events_table(db, kEvents, &table);
  zeq::PageIterator it;
  zeq::page_iter_init(&it, db.catalog, zeq::kPageKindData, table);
  uint32_t page = 0;
  while (zeq::page_iter_next(&it, &page)) ++p.pages;
  zeq::close_database(db);
  return p;
}

void zeq_statement(benchmark::State& state, const char* text, bool rewrites) {
  const Pristine& p = zeq_pristine();
  if (!p.ok) {
    state.SkipWithError("building the events table failed");
    return;
  }
  const std::string work = scratch_path("columns_work.zeq");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(p.path, work, std::filesystem::copy_options::overwrite_existing);
    zeq::DatabaseHandle* h = zeq::open_impl(work.c_str());
    state.ResumeTiming();
    const int32_t r = h == nullptr ? -1 : zeq::dsl_exec_worker(h, text, -1, nullptr, 0, 0);
    state.PauseTiming();
    if (h != nullptr) zeq::close_impl(h);
    state.ResumeTiming();
    if (r < 0) {
      state.SkipWithError("the statement failed");
      return;
    }
  }
  state.counters["pages"] = p.pages;
  if (rewrites) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(p.pages) * 262144.0 / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
  }
}

void ZeqDropColumn(benchmark::State& state) { zeq_statement(state, "table/remove events [user_id]", true); }
void ZeqRenameColumn(benchmark::State& state) {
  zeq_statement(state, "table/rename events.kind events.category", false);
}
BENCHMARK(ZeqDropColumn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ZeqRenameColumn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

#if ZEQ_HAVE_SQLITE3
const std::string& sqlite_pristine() {
  static const std::string path = [] {
    sqlite3* s = zeq_bench::sqlite_events_file("columns_pristine.db", kEvents);
    sqlite3_close(s);
    return scratch_path("columns_pristine.db");
  }();
  return path;
}

void sqlite_statement(benchmark::State& state, const char* sql) {
  const std::string& pristine = sqlite_pristine();
  const std::string work = scratch_path("columns_work.db");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(pristine, work, std::filesystem::copy_options::overwrite_existing);
    sqlite3* s = nullptr;
    sqlite3_open(work.c_str(), &s);
    state.ResumeTiming();
    const int rc = sqlite3_exec(s, sql, nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(s);
    state.ResumeTiming();
    if (rc != SQLITE_OK) {
      state.SkipWithError("the statement failed");
      return;
    }
  }
}

void SqliteDropColumn(benchmark::State& state) { sqlite_statement(state, "ALTER TABLE events DROP COLUMN user_id"); }
void SqliteRenameColumn(benchmark::State& state) {
  sqlite_statement(state, "ALTER TABLE events RENAME COLUMN kind TO category");
}
BENCHMARK(SqliteDropColumn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(SqliteRenameColumn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
#endif

}  // namespace
