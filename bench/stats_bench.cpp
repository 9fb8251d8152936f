// Pruning by page statistics on the 1,000,000 events loaded in ts order
// (events_data.h, with ts climbing with the id), beside the SQLite library
// without and with an index on the column, in the same run:
//  - ts >= a moment that keeps the last 1 % of the rows (page bounds),
//  - id = one id (the engine's id ranges either way),
//  - user_id = one user (value filters: every page holds users of every range).
// Each zeq filter runs with statistics on and off (zeq_set_stats). The
// statistics are built by an untimed first count, which is also the check
// that both engines count alike; UserStatsOn also reports the pages the
// value filters leave. StatsBuild times a build of every column's summaries
// from nothing and reports the bytes held. RangeCandidates* time
// the walk over ts's page summaries alone, through the block index and page
// by page. StatsRatios prints the ratios of the timings taken before it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "api/export_frame.h"
#include "bench_support.h"
#include "named_seconds.h"
#include "core/memory.h"
#include "rows/cell_reads.h"
#include "events_data.h"
#include "stats/pruning_hooks.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

// Runs the same count queries through both engines over the same generated rows and compares the
// timings by name. Databases are built on first use and kept in function statics, so the zeq
// filters, the candidate walks and the summaries build share one handle and meet the statistics
// that earlier runs left in it. A timing loop stores its seconds per iteration in a shared map
// under a fixed string, and the ratios look these strings up. Registration order therefore
// matters: the ratios come last, and the build that drops the summaries comes after the filters
// and walks.
constexpr uint64_t kEvents = 1000000;
// Index of the event whose moment starts the range: 1,000,000 - 1,000,000 / 100 = 990,000, which
// leaves 10,000 events from there to the end.
constexpr uint64_t kRangeFirst = kEvents - kEvents / 100;
// The SQL text in sqlite_sql repeats this id as a literal; change both together, or the engines
// look up different rows.
constexpr double kSomeId = 777777;

zeq_bench::Event ordered_event(uint64_t i) { return zeq_bench::ordered_event_of(i, kEvents); }

// Generated once and kept: the zeq expression and the SQL text both take their lower bound from
// this event, so the two filters cannot drift apart.
const zeq_bench::Event& range_start() {
  static const zeq_bench::Event e = ordered_event(kRangeFirst);
  return e;
}
uint64_t some_user() { return ordered_event(123456).user; }

// The initializer runs once, on the first call. A failed build leaves null in the static, so later
// callers get null again without another attempt and must check for it.
ZeqDb* events() {
  static ZeqDb* handle = [] {
    const std::string path = zeq_bench::scratch_path("stats-events.zeq");
    std::filesystem::remove(path);
    zeq::Database db;
    if (!zeq::create_database(path.c_str(), &db).ok()) return static_cast<ZeqDb*>(nullptr);
    uint16_t table = 0;
    // The order counts: adding the rows yields the table id that the summaries rebuild takes, and
    // the commit comes after both. The && chain stops at the first failure, so a half-built table
    // is not committed.
    const bool built = zeq_bench::add_events_table(db, "events", kEvents, ordered_event, &table) &&
                       zeq::rebuild_column_summaries(db.file, db.catalog, db.schema, table).ok() &&
                       zeq_bench::commit_tables(db);
    // The building connection is closed on success and failure alike, before the file is opened
    // again through the public API that the benchmarks measure.
    zeq::close_database(db);
    return built ? zeq_open(path.c_str()) : nullptr;
  }();
  return handle;
}

enum class Filter { range, id, user };

// Builds a fresh expression tree on each call. The timed loop in zeq_filter calls it per
// iteration, so its cost is part of the zeq timings.
ZeqExpr* filter(ZeqDb* db, Filter f) {
  ZeqExpr* c = nullptr;
  const zeq_bench::Event& s = range_start();
  switch (f) {
    case Filter::range:
      // The second of the day is split into hour, minute and second: 45,296 gives 45,296 / 3600 =
      // 12, 45,296 / 60 % 60 = 34 and 45,296 % 60 = 56. sqlite_sql splits it the same way.
      c = zeq_expr_cmp_datetime("ts", 3, s.day, static_cast<int32_t>(s.second / 3600),
                                static_cast<int32_t>(s.second / 60 % 60), static_cast<int32_t>(s.second % 60));
      break;
    case Filter::id: c = zeq_expr_cmp_number("id", 0, kSomeId); break;
    case Filter::user: c = zeq_expr_cmp_number("user_id", 0, static_cast<double>(some_user())); break;
  }
  return zeq_expr_filter(zeq_expr_scan(db, "events"), c);
}

std::map<std::string, double>& seconds() { return zeq_bench::named_seconds(); }

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events(bool indexed) {
  static sqlite3* plain = nullptr;
  static sqlite3* with_index = nullptr;
  // A reference to the chosen static, so the assignment below is remembered for the next call. The
  // two variants use separate files, which keeps the indexes out of reach of the plain timings.
  sqlite3*& s = indexed ? with_index : plain;
  if (s == nullptr) {
    s = zeq_bench::open_bulk_sqlite(indexed ? "stats-events-indexed.sqlite" : "stats-events.sqlite");
    zeq_bench::fill_sqlite_events(s, "events", kEvents, ordered_event);
    if (indexed) {
      // The indexes are made after the rows are in, and outside any timing loop.
      sqlite3_exec(s, "CREATE INDEX events_ts ON events(ts); CREATE INDEX events_user ON events(user_id);", nullptr,
                   nullptr, nullptr);
    }
  }
  return s;
}

std::string sqlite_sql(Filter f) {
  const zeq_bench::Event& e = range_start();
  const zeq::CivilDate d = zeq::civil_date_of_day(e.day);
  // A four-digit year gives 19 characters, as in 2024-12-28 12:34:56, plus the terminator;
  // snprintf cuts off anything beyond the buffer.
  char ts[32];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02d %02u:%02u:%02u", d.year, d.month, d.day, e.second / 3600,
                e.second / 60 % 60, e.second % 60);
  switch (f) {
    case Filter::range: return std::string("SELECT count(*) FROM events WHERE ts >= '") + ts + "'";
    case Filter::id: return "SELECT count(*) FROM events WHERE id = 777777";
    case Filter::user: return "SELECT count(*) FROM events WHERE user_id = " + std::to_string(some_user());
  }
  return "";
}

// Reference count for the check in zeq_filter, taken from the database without indexes. It stays
// -1 when the statement yields no row, which the caller reads as nothing to compare with.
int64_t sqlite_rows(Filter f) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(sqlite_events(false), sqlite_sql(f).c_str(), -1, &st, nullptr);
  int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

void sqlite_filter(benchmark::State& state, Filter f, bool indexed, const char* name) {
  sqlite3* s = sqlite_events(indexed);
  sqlite3_stmt* st = nullptr;
  // Prepared once, before the clock starts: the loop times execution only, while the zeq loop also
  // builds its expression each time.
  sqlite3_prepare_v2(s, sqlite_sql(f).c_str(), -1, &st, nullptr);
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // count(*) yields a single row, so one step does the whole query. The value has to be read
    // before the reset, which readies the statement to run again in the next iteration.
    sqlite3_step(st);
    n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sqlite3_finalize(st);
  // A benchmark function may be called several times with growing iteration counts; the same key
  // is overwritten, so the last call's figure remains.
  seconds()[name] = took.count() / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(n);
}
#else
// Without the library, -1 switches the comparison of counts off in zeq_filter.
int64_t sqlite_rows(Filter) { return -1; }
#endif

void zeq_filter(benchmark::State& state, Filter f, bool stats, const char* name) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  // The switch takes no handle, so it outlasts this benchmark. The exits after this point set it
  // back to 1, so that the next one does not start with statistics off.
  zeq_set_stats(stats ? 1 : 0);
  // Untimed: builds the summaries (and, for an equality, the value filters
  // from the pages it reads) and checks the count against SQLite's.
  const int64_t first = zeq_count_where(db, filter(db, f));
  const int64_t expected = sqlite_rows(f);
  // A negative count of our own fails in any case; a negative expected count only means there is
  // no reference.
  if (first < 0 || (expected >= 0 && first != expected)) {
    state.SkipWithError("the counts differ from SQLite's");
    zeq_set_stats(1);
    return;
  }
  (void)zeq_count_where(db, filter(db, f));
  int64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) n = zeq_count_where(db, filter(db, f));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  seconds()[name] = took.count() / static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(n);
  // Asked after the counts above, because the value filters come from the pages an equality query
  // has read.
  if (stats && f == Filter::user) {
    // The pages the value filters leave for the scan.
    zeq::DatabaseHandle& h = *zeq::as_handle(db);
    const zeq::TableRecord* t = zeq::table_named(h.database.schema, "events");
    const int32_t column = zeq_column_index(db, "events", "user_id");
    zeq::Value v;
    v.kind = zeq::ValueKind::number;
    // The user id is turned into the engine's decimal form from the same double that the filter
    // expression is given.
    v.payload = zeq::decimal64_from_double(static_cast<double>(some_user()));
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    if (t != nullptr && column >= 0 &&
        zeq::equal_candidates(zeq::handle_stats(h), t->id, static_cast<uint16_t>(column), v, &pages, &count)) {
      // The counter is reported only when the lookup gave an answer; its absence means no
      // candidate list, not zero pages.
      state.counters["pages"] = static_cast<double>(count);
    }
    // The lookup hands over the page list, and it is released here with the engine's own
    // allocator.
    zeq::mem_free(pages);
  }
  zeq_set_stats(1);
}

// The strings passed here are the keys StatsRatios looks up, so renaming one means renaming it
// there too.
void RangeStatsOn(benchmark::State& s) { zeq_filter(s, Filter::range, true, "range on"); }
void RangeStatsOff(benchmark::State& s) { zeq_filter(s, Filter::range, false, "range off"); }
void IdStatsOn(benchmark::State& s) { zeq_filter(s, Filter::id, true, "id on"); }
void IdStatsOff(benchmark::State& s) { zeq_filter(s, Filter::id, false, "id off"); }
void UserStatsOn(benchmark::State& s) { zeq_filter(s, Filter::user, true, "user on"); }
void UserStatsOff(benchmark::State& s) { zeq_filter(s, Filter::user, false, "user off"); }

#if ZEQ_HAVE_SQLITE3
void RangeSqlite(benchmark::State& s) { sqlite_filter(s, Filter::range, false, "range sqlite"); }
void RangeSqliteIndexed(benchmark::State& s) { sqlite_filter(s, Filter::range, true, "range sqlite+index"); }
void IdSqlite(benchmark::State& s) { sqlite_filter(s, Filter::id, false, "id sqlite"); }
void UserSqlite(benchmark::State& s) { sqlite_filter(s, Filter::user, false, "user sqlite"); }
void UserSqliteIndexed(benchmark::State& s) { sqlite_filter(s, Filter::user, true, "user sqlite+index"); }
#endif

// A build of every column's summaries from nothing, per million rows, and
// the bytes the statistics then hold.
void StatsBuild(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  zeq::DatabaseHandle& h = *zeq::as_handle(db);
  zeq::StatsManager* m = zeq::handle_stats(h);
  const zeq::TableRecord* t = zeq::table_named(h.database.schema, "events");
  if (m == nullptr || t == nullptr) {
    state.SkipWithError("no statistics");
    return;
  }
  double built = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Dropping the columns' statistics is done with the timer paused and outside the local clock;
    // without it, later iterations would not start from nothing.
    for (uint16_t c = 0; c < t->column_count; ++c) zeq::column_stats_forget(m, t->id, c);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    zeq::stats_build_table(m, t->id);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    built += took.count();
  }
  // Seconds become milliseconds per iteration, then are scaled by table size: 0.5 s over 10
  // iterations is 50 ms, divided by 1,000,000 / 1e6 = 1.
  const double per_million = built * 1000 / static_cast<double>(state.iterations()) / (kEvents / 1e6);
  state.counters["ms_per_million_rows"] = per_million;
  state.counters["bytes_held"] = static_cast<double>(zeq::stats_usage_bytes(m));
  std::printf("statistics build: %.1f ms per million rows, %llu bytes held\n", per_million,
              static_cast<unsigned long long>(zeq::stats_usage_bytes(m)));
}

// The candidate walk alone for the last 1 % of ts, through the block index
// and page by page, over the events table's summaries as they stand.
void candidate_walk(benchmark::State& state, bool by_blocks, const char* name) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  zeq::DatabaseHandle& h = *zeq::as_handle(db);
  zeq::StatsManager* m = zeq::handle_stats(h);
  const zeq::TableRecord* t = zeq::table_named(h.database.schema, "events");
  // A missing table gives -1, which makes the next line yield null, so t is not dereferenced
  // there.
  const int32_t ts = t == nullptr ? -1 : zeq_column_index(db, "events", "ts");
  zeq::ColumnStats* e = ts < 0 ? nullptr : zeq::column_stats_get(m, t->id, static_cast<uint16_t>(ts));
  if (e == nullptr || e->keys == nullptr) {
    state.SkipWithError("no statistics");
    return;
  }
  // Takes the least key of a page near the end as the bound. With 5,000 pages that is index 5,000
  // - 1 - 50 = 4,949, so 51 pages lie from there on; below 100 pages it is the last page. This
  // works because ts climbs with the id.
  const uint64_t low = e->keys[e->pages - 1 - e->pages / 100].least;
  uint32_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t* pages = nullptr;
    // The upper bound is the greatest 64-bit key, so the range is open at the top. A new page list
    // comes back on each pass, and freeing it is part of the time.
    zeq::key_range_pages(m, *e, low, ~uint64_t{0}, by_blocks, &pages, &found);
    zeq::mem_free(pages);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  seconds()[name] = took.count() / static_cast<double>(state.iterations());
  state.counters["pages"] = static_cast<double>(e->pages);
  state.counters["blocks"] = static_cast<double>(e->block_count);
  state.counters["candidates"] = static_cast<double>(found);
}

void RangeCandidatesByBlocks(benchmark::State& s) { candidate_walk(s, true, "walk blocks"); }
void RangeCandidatesByPages(benchmark::State& s) { candidate_walk(s, false, "walk pages"); }

void StatsRatios(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(seconds().size());
  const auto& s = seconds();
  // The first name is the divisor, as the labels show: 1 ms with statistics and 20 ms without
  // reads as 20, so larger favours the first.
  auto ratio = [&](const char* a, const char* b, const char* label) {
    zeq_bench::report_ratio(state, a, b, label, 36);
  };
  ratio("range on", "range off", "range: stats off / on (goal >= 10)");
  ratio("range on", "range sqlite+index", "range: sqlite+index / stats on (goal >= 0.5)");
  ratio("range on", "range sqlite", "range: sqlite / stats on");
  ratio("walk blocks", "walk pages", "range candidates: by pages / by blocks");
  // Both names must be present, since at() throws on a missing key; one is missing when its
  // benchmark was filtered out or skipped.
  if (s.count("walk blocks") != 0 && s.count("range on") != 0) {
    std::printf("%-36s %8.2f%%\n", "range: candidate walk / whole query", 100 * s.at("walk blocks") / s.at("range on"));
  }
  ratio("id on", "id off", "id: stats off / on");
  ratio("id on", "id sqlite", "id: sqlite / stats on");
  ratio("user on", "user off", "user: stats off / on");
  ratio("user on", "user sqlite+index", "user: sqlite+index / stats on (goal >= 0.5)");
  ratio("user on", "user sqlite", "user: sqlite / stats on");
}

}  // namespace

BENCHMARK(RangeStatsOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(RangeStatsOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdStatsOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdStatsOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(UserStatsOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(UserStatsOff)->Unit(benchmark::kMicrosecond);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(RangeSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(RangeSqliteIndexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(UserSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(UserSqliteIndexed)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(RangeCandidatesByBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(RangeCandidatesByPages)->Unit(benchmark::kMicrosecond);
BENCHMARK(StatsBuild)->Unit(benchmark::kMillisecond);
// One iteration is enough, as the work is printing what the earlier benchmarks stored.
BENCHMARK(StatsRatios)->Iterations(1);
