// The statistics sidecar on the 1,000,000 events (events_data.h, ts climbing
// with the id), beside the SQLite library's ANALYZE and reopen on the same
// rows in the same run:
//  - SidecarSaveFull writes every blob into a new sidecar; SidecarSaveSame
//    saves again without a change (a new directory only);
//  - SidecarLoad reads the table's stored statistics back into the manager;
//  - StatsRebuild builds them from the pages instead;
//  - SqliteAnalyze runs ANALYZE over the table with two indexes;
//    SqliteReopen closes, opens and prepares a query (the open reads the
//    stored statistics);
//  - FirstQuery* time the first range count of a freshly opened handle:
//    with the statistics read from the sidecar, with none stored (the count
//    builds them), and with statistics off (every page read).
// StatsSidecarRatios prints the ratios of the timings taken before it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "named_seconds.h"
#include "events_data.h"
#include "rows/cell_reads.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "stats/stats_persist.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kEvents = 1000000;

// Turns a row index into its event for add_events_table and fill_sqlite_events, so both engines
// get rows from one generator. first_query calls it too, to learn where its time range begins.
zeq_bench::Event ordered_event(uint64_t i) { return zeq_bench::ordered_event_of(i, kEvents); }

std::string& db_path() {
  static std::string p = zeq_bench::scratch_path("sidecar-events.zeq");
  return p;
}

// Average seconds per iteration, keyed by name. StatsSidecarRatios looks the same literal names
// up, and a name that is missing there just leaves its ratio out, so a key must be changed in both
// places.
std::map<std::string, double>& seconds() { return zeq_bench::named_seconds(); }

// The events database with its statistics built and saved; its handle.
ZeqDb* events() {
  // The lambda runs once, on the first call. A null result is kept as well, so after a failed
  // build the later benchmarks are skipped instead of building again.
  static ZeqDb* handle = [] {
    std::filesystem::remove(db_path());
    std::filesystem::remove(db_path() + ".zeq-stats");
    zeq::Database db;
    if (!zeq::create_database(db_path().c_str(), &db).ok()) return static_cast<ZeqDb*>(nullptr);
    uint16_t table = 0;
    // The chain stops at the first failure, so the commit is reached only with the rows and the
    // column summaries in place.
    const bool built = zeq_bench::add_events_table(db, "events", kEvents, ordered_event, &table) &&
                       zeq::rebuild_column_summaries(db.file, db.catalog, db.schema, table).ok() &&
                       zeq_bench::commit_tables(db);
    // Closed on success and failure alike, and before zeq_open takes the same path.
    zeq::close_database(db);
    if (!built) return static_cast<ZeqDb*>(nullptr);
    ZeqDb* h = zeq_open(db_path().c_str());
    if (h != nullptr && zeq_stats_refresh(h, "events") != 1) {
      zeq_close(h);
      return static_cast<ZeqDb*>(nullptr);
    }
    return h;
  }();
  return handle;
}

zeq::StatsManager* manager(ZeqDb* db) { return zeq::handle_stats(*reinterpret_cast<zeq::DatabaseHandle*>(db)); }

// Needs a handle from events(), which gives one only after the events table was committed.
uint16_t events_id(ZeqDb* db) {
  return zeq::table_named(reinterpret_cast<zeq::DatabaseHandle*>(db)->database.schema, "events")->id;
}

// Drops the table's statistics and its loaded mark, as a new open has them.
void forget_loaded(zeq::StatsManager* m, uint16_t table) {
  // Entries are cleared in place and the count stays as it is; those of other tables are
  // untouched.
  for (uint32_t i = 0; i < m->count; ++i) {
    if (m->entries[i].table == table) zeq::clear_entry(m->entries[i]);
  }
  // One bit per table: table 10 is bit 2 of byte 1, so that byte is masked with ~4 and its seven
  // other marks survive.
  m->loaded_tables[table / 8] &= static_cast<uint8_t>(~(1u << (table % 8)));
}

// The body returns the seconds it measured itself. Its preparation therefore stays out of the
// named average, while the time Google Benchmark reports covers the whole body.
template <class Body>
void timed(benchmark::State& state, const char* name, Body body) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  double total = 0;
  for (auto _ : state) total += body(db);
  seconds()[name] = total / static_cast<double>(state.iterations());
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void SidecarSaveFull(benchmark::State& state) {
  timed(state, "save full", [&](ZeqDb* db) {
    // Removed before the clock starts in every iteration; otherwise the second save would meet an
    // unchanged sidecar, which is the case SidecarSaveSame measures.
    std::filesystem::remove(db_path() + ".zeq-stats");
    zeq::StatsManager* m = manager(db);
    // Taken before the clock starts, so waiting for the lock is not counted.
    std::lock_guard<std::recursive_mutex> guard(m->lock);
    const auto start = std::chrono::steady_clock::now();
    if (!zeq::stats_save(m)) state.SkipWithError("the save failed");
    return since(start);
  });
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(db_path() + ".zeq-stats"));
}

void SidecarSaveSame(benchmark::State& state) {
  timed(state, "save same", [&](ZeqDb* db) {
    zeq::StatsManager* m = manager(db);
    std::lock_guard<std::recursive_mutex> guard(m->lock);
    const auto start = std::chrono::steady_clock::now();
    if (!zeq::stats_save(m)) state.SkipWithError("the save failed");
    return since(start);
  });
}

void SidecarLoad(benchmark::State& state) {
  timed(state, "load", [&](ZeqDb* db) {
    zeq::StatsManager* m = manager(db);
    std::lock_guard<std::recursive_mutex> guard(m->lock);
    const uint16_t t = events_id(db);
    // Back to the unloaded state, untimed, so that entries from the iteration before cannot
    // satisfy the check below.
    forget_loaded(m, t);
    const auto start = std::chrono::steady_clock::now();
    zeq::stats_load_table(m, t);
    const double took = since(start);
    // The clock has already stopped. An entry with zero pages counts as not loaded, just like a
    // missing one.
    if (zeq::find_entry(m, t, 1) == nullptr || zeq::find_entry(m, t, 1)->pages == 0) {
      state.SkipWithError("nothing loaded");
    }
    return took;
  });
}

void StatsRebuild(benchmark::State& state) {
  timed(state, "rebuild", [&](ZeqDb* db) {
    zeq::StatsManager* m = manager(db);
    std::lock_guard<std::recursive_mutex> guard(m->lock);
    const uint16_t t = events_id(db);
    // This also takes the loaded mark off, so the mark has to be set after it.
    forget_loaded(m, t);
    m->loaded_tables[t / 8] |= static_cast<uint8_t>(1u << (t % 8));  // build, do not load
    const auto start = std::chrono::steady_clock::now();
    if (!zeq::stats_build_table(m, t)) state.SkipWithError("the build failed");
    return since(start);
  });
}

// A count of the last 1 % of the rows by ts, as the first query of a new handle.
double first_query(bool stats, bool keep_sidecar, benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) return 0;
  {
    // The block gives the lock back before the sidecar is removed and the second handle opened.
    zeq::StatsManager* m = manager(db);
    std::lock_guard<std::recursive_mutex> guard(m->lock);
    // Writes the sidecar again if an earlier iteration removed it, so each call starts from a
    // stored one.
    zeq::stats_save(m);
  }
  if (!keep_sidecar) std::filesystem::remove(db_path() + ".zeq-stats");
  // The switch takes no handle, so it is set before the open and put back to 1 at the end for
  // whatever runs next.
  zeq_set_stats(stats ? 1 : 0);
  // 1,000,000 - 10,000 = 990,000: the ts of that event is the bound, and 10,000 rows are expected
  // to match.
  const zeq_bench::Event s = ordered_event(kEvents - kEvents / 100);
  // The open and the count are both timed; the close is not.
  const auto start = std::chrono::steady_clock::now();
  ZeqDb* fresh = zeq_open_readonly(db_path().c_str());
  // A failed open gives -1, which the count check below reports. The event's second of the day is
  // split for the filter: 45,296 becomes 12 h, 34 min and 56 s.
  const int64_t n =
      fresh == nullptr
          ? -1
          : zeq_count_where(fresh,
                            zeq_expr_filter(zeq_expr_scan(fresh, "events"),
                                            zeq_expr_cmp_datetime("ts", 3, s.day, static_cast<int32_t>(s.second / 3600),
                                                                  static_cast<int32_t>(s.second / 60 % 60),
                                                                  static_cast<int32_t>(s.second % 60))));
  const double took = since(start);
  zeq_close(fresh);
  zeq_set_stats(1);
  if (n != static_cast<int64_t>(kEvents / 100)) state.SkipWithError("a wrong count");
  state.counters["rows"] = static_cast<double>(n);
  return took;
}

void FirstQueryFromSidecar(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) total += first_query(true, true, state);
  seconds()["first from sidecar"] = total / static_cast<double>(state.iterations());
}
void FirstQueryBuilding(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) total += first_query(true, false, state);
  seconds()["first building"] = total / static_cast<double>(state.iterations());
}
void FirstQueryStatsOff(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) total += first_query(false, true, state);
  seconds()["first stats off"] = total / static_cast<double>(state.iterations());
}

#if ZEQ_HAVE_SQLITE3
// Returns a reference to the static pointer, so that SqliteReopen can put its new connection in
// place for later callers.
sqlite3*& sqlite_db() {
  static sqlite3* s = nullptr;
  if (s == nullptr) {
    s = zeq_bench::open_bulk_sqlite("sidecar-events.sqlite");
    zeq_bench::fill_sqlite_events(s, "events", kEvents, ordered_event);
    sqlite3_exec(s, "CREATE INDEX events_ts ON events(ts); CREATE INDEX events_user ON events(user_id);", nullptr,
                 nullptr, nullptr);
  }
  return s;
}

void SqliteAnalyze(benchmark::State& state) {
  sqlite3* s = sqlite_db();
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(s, "ANALYZE", nullptr, nullptr, nullptr);
    total += since(start);
  }
  seconds()["sqlite analyze"] = total / static_cast<double>(state.iterations());
}

void SqliteReopen(benchmark::State& state) {
  sqlite3*& s = sqlite_db();
  // Untimed, so stored statistics exist even when SqliteAnalyze was filtered out.
  sqlite3_exec(s, "ANALYZE", nullptr, nullptr, nullptr);
  const std::string path = zeq_bench::scratch_path("sidecar-events.sqlite");
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // sqlite3_close refuses while a statement is unfinalized, which is why each iteration
    // finalizes its own before the next one closes.
    sqlite3_close(s);
    sqlite3_open(path.c_str(), &s);
    sqlite3_stmt* st = nullptr;
    // sqlite3_open reads little by itself; preparing makes SQLite load the schema and the stored
    // statistics. The query is not run.
    sqlite3_prepare_v2(s, "SELECT count(*) FROM events WHERE ts >= '2024-12-28'", -1, &st, nullptr);
    sqlite3_finalize(st);
    total += since(start);
  }
  seconds()["sqlite reopen"] = total / static_cast<double>(state.iterations());
}
#endif

void StatsSidecarRatios(benchmark::State& state) {
  // The loop only satisfies the framework; the work is in the counters set after it.
  for (auto _ : state) benchmark::DoNotOptimize(seconds().size());
  auto ratio = [&](const char* a, const char* b, const char* label) {
    // count() comes first because operator[] would insert a zero for a missing name. With 0.2 s
    // for a and 0.01 s for b the counter shows 20, so above 1 means a took longer.
    if (seconds().count(a) != 0 && seconds().count(b) != 0 && seconds()[b] > 0) {
      state.counters[label] = seconds()[a] / seconds()[b];
    }
  };
  ratio("rebuild", "load", "rebuild/load");
  ratio("save full", "save same", "save full/same");
  ratio("sqlite analyze", "save full", "analyze/save");
  ratio("sqlite reopen", "load", "sqlite reopen/load");
  ratio("first building", "first from sidecar", "first: building/sidecar");
  ratio("first stats off", "first from sidecar", "first: off/sidecar");
}

}  // namespace

BENCHMARK(SidecarSaveFull)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SidecarSaveSame)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SidecarLoad)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(StatsRebuild)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FirstQueryFromSidecar)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstQueryBuilding)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FirstQueryStatsOff)->Unit(benchmark::kMillisecond)->Iterations(3);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteAnalyze)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteReopen)->Unit(benchmark::kMillisecond)->Iterations(20);
#endif
// Registered last because benchmarks run in order of registration by default, and the ratios need
// the timings of the others.
BENCHMARK(StatsSidecarRatios)->Iterations(1);
