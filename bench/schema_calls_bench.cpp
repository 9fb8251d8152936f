// Adding a column to the 1,000,000-row events table by call, by the same
// statement, and by the SQLite library's ALTER TABLE ADD COLUMN; and a
// spill of a 10% filter into a new table beside SQLite's CREATE TABLE AS
// SELECT. Each iteration starts from a fresh copy of a pristine file (the
// copy, the open and the close are not timed) and times the change with its
// commit, SQLite with its default journal and syncs.
//
// The column add rewrites every data page in zeq (each row gets its cell),
// where SQLite changes only its schema text; "MB/s" counts zeq's data pages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "database/database.h"
#include "events_data.h"
#include "storage/catalog_entry.h"
#include "table/table_pages.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::scratch_path;

constexpr uint64_t kEvents = 1000000;
// user_id is spread evenly over 0..99,999: a tenth of the rows.
constexpr const char* kSpillQuery = "from events where [user_id < 10000]";
constexpr const char* kSqliteSpill = "CREATE TABLE spill AS SELECT * FROM events WHERE user_id < 10000";

struct Pristine {
  std::string path;
  uint32_t pages = 0;
  bool ok = false;
};

const Pristine& zeq_pristine() {
  static Pristine p;
  static bool built = false;
  if (built) return p;
  built = true;
  p.path = scratch_path("schema_calls_pristine.zeq");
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

// Times change(db) on a fresh copy; a negative answer skips the run.
template <class Change>
void zeq_timed(benchmark::State& state, Change change, bool rewrites) {
  const Pristine& p = zeq_pristine();
  if (!p.ok) {
    state.SkipWithError("building the events table failed");
    return;
  }
  const std::string work = scratch_path("schema_calls_work.zeq");
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(p.path, work, std::filesystem::copy_options::overwrite_existing);
    ZeqDb* db = zeq_open(work.c_str());
    state.ResumeTiming();
    const int64_t r = db == nullptr ? -1 : change(db);
    state.PauseTiming();
    if (db != nullptr) zeq_close(db);
    state.ResumeTiming();
    if (r < 0) {
      state.SkipWithError("the change failed");
      return;
    }
    rows = r;
  }
  state.counters["pages"] = p.pages;
  if (rewrites) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(p.pages) * 262144.0 / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
  } else {
    state.counters["rows"] = static_cast<double>(rows);
  }
}

void ZeqAddColumnByCall(benchmark::State& state) {
  zeq_timed(
      state, [](ZeqDb* db) -> int64_t { return zeq_add_column(db, "events", "score", 1); }, true);
}
void ZeqAddColumnStatement(benchmark::State& state) {
  zeq_timed(
      state, [](ZeqDb* db) -> int64_t { return zeq_dsl_exec(db, "table/extend events [score: number]", -1); }, true);
}
void ZeqSpillTenth(benchmark::State& state) {
  zeq_timed(
      state,
      [](ZeqDb* db) -> int64_t {
        char name[32];
        return zeq_query_spill(db, kSpillQuery, -1, 0, name, static_cast<int32_t>(sizeof name), nullptr);
      },
      false);
}
BENCHMARK(ZeqAddColumnByCall)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ZeqAddColumnStatement)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(ZeqSpillTenth)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

#if ZEQ_HAVE_SQLITE3
const std::string& sqlite_pristine() {
  static const std::string path = [] {
    sqlite3* s = zeq_bench::sqlite_events_file("schema_calls_pristine.db", kEvents);
    sqlite3_close(s);
    return scratch_path("schema_calls_pristine.db");
  }();
  return path;
}

void sqlite_statement(benchmark::State& state, const char* sql) {
  const std::string& pristine = sqlite_pristine();
  const std::string work = scratch_path("schema_calls_work.db");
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

void SqliteAddColumn(benchmark::State& state) { sqlite_statement(state, "ALTER TABLE events ADD COLUMN score REAL"); }
void SqliteCreateTableAsSelect(benchmark::State& state) { sqlite_statement(state, kSqliteSpill); }
BENCHMARK(SqliteAddColumn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(SqliteCreateTableAsSelect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
#endif

}  // namespace
