// The index-kind document and the index marks on the 1,000,000-row events
// table (events_data.h) after its statistics are built and three columns are
// marked, beside the SQLite library's listing of the same table's indexes
// (pragma index_list, then index_info for each) on the same rows with the
// same three indexes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "stats/stats_build.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kEvents = 1000000;

// Built on the first call and then shared by IndexMarks and IndexMarksJson; the handle stays open
// until the process ends. A failed build is kept as null, so each of them skips with an error
// instead of trying again.
ZeqDb* events() {
  static ZeqDb* handle = [] {
    const std::string path = zeq_bench::scratch_path("index-kinds-events.zeq");
    std::filesystem::remove(path);
    zeq::Database db;
    if (!zeq::create_database(path.c_str(), &db).ok()) return static_cast<ZeqDb*>(nullptr);
    uint16_t table = 0;
    // The order matters: add_events_table sets the table number that the summaries are built for,
    // and the commit comes last so that it covers both.
    const bool built = zeq_bench::add_events_table(db, "events", kEvents, zeq_bench::event_of, &table) &&
                       zeq::rebuild_column_summaries(db.file, db.catalog, db.schema, table).ok() &&
                       zeq_bench::commit_tables(db);
    // Closed whether or not the build worked, and before zeq_open opens the same path for the
    // marks.
    zeq::close_database(db);
    if (!built) return static_cast<ZeqDb*>(nullptr);
    ZeqDb* h = zeq_open(path.c_str());
    if (h == nullptr) return h;
    if (zeq_dsl_exec(h, "index/create events [user_id: equal ts: range kind: equal]", -1) < 0 || zeq_commit(h) < 0) {
      zeq_close(h);
      return static_cast<ZeqDb*>(nullptr);
    }
    return h;
  }();
  return handle;
}

// Needs no database handle, so it runs even if the events table could not be built. The 64 KiB
// buffer is allocated once, outside the measured loop.
void IndexKindsJson(benchmark::State& state) {
  std::vector<char> out(1 << 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq_index_kinds_json(out.data(), static_cast<int64_t>(out.size())));
  }
}
BENCHMARK(IndexKindsJson);

void IndexMarks(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) return state.SkipWithError("no events table");
  // Room for eight entries where three are expected, so a surplus mark would show up in the count
  // instead of being cut off at three.
  ZeqIndexMarkEntry entries[8];
  int32_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = zeq_index_marks(db, "events", entries, 8));
  // Checks the last call's count after the loop, which keeps the comparison out of the measured
  // time.
  if (n != 3) state.SkipWithError("the marks were not three");
}
BENCHMARK(IndexMarks);

void IndexMarksJson(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) return state.SkipWithError("no events table");
  std::vector<char> out(1 << 16);
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n = zeq_index_marks_json(db, nullptr, out.data(), static_cast<int64_t>(out.size())));
  }
  if (n <= 0) state.SkipWithError("the marks document failed");
}
BENCHMARK(IndexMarksJson);

#if ZEQ_HAVE_SQLITE3
// Kept for the whole process like the handle in events(). Each index covers one column, so
// index_list yields three rows and index_info one row for each, which is the 3 that
// SqliteIndexList checks.
sqlite3* sqlite_events() {
  static sqlite3* s = [] {
    sqlite3* db = zeq_bench::open_bulk_sqlite("index-kinds-events.sqlite");
    zeq_bench::fill_sqlite_events(db, "events", kEvents, zeq_bench::event_of);
    sqlite3_exec(db,
                 "CREATE INDEX events_user ON events(user_id); CREATE INDEX events_ts ON events(ts);"
                 "CREATE INDEX events_kind ON events(kind);",
                 nullptr, nullptr, nullptr);
    return db;
  }();
  return s;
}

void SqliteIndexList(benchmark::State& state) {
  sqlite3* s = sqlite_events();
  int columns = 0;
  for (auto _ : state) {
    // Reset on each pass, so the final value is one listing's count and not a sum over the
    // iterations.
    columns = 0;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(s, "PRAGMA index_list('events')", -1, &list, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW) {
      const std::string sql = std::string("PRAGMA index_info('") +
                              reinterpret_cast<const char*>(sqlite3_column_text(list, 1)) + "')";
      sqlite3_stmt* info = nullptr;
      sqlite3_prepare_v2(s, sql.c_str(), -1, &info, nullptr);
      while (sqlite3_step(info) == SQLITE_ROW) ++columns;
      sqlite3_finalize(info);
    }
    sqlite3_finalize(list);
  }
  if (columns != 3) state.SkipWithError("the indexes were not three");
}
BENCHMARK(SqliteIndexList);
#endif

}  // namespace
