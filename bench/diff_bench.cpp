// Diff of two tables of 1,000,000 event rows that differ in 1% of their rows
// (every hundredth row has its amount one cent higher on the right), beside
// SQLite's EXCEPT taken both ways over the same two tables, in one run.
//
// ZeqDiffKeyed: diff left_events right_events [id], every result row pulled
// (10,000 "differs" rows). ZeqDiffWhole: diff left_events right_events [],
// whole rows counted on each side (20,000 rows: each changed row once
// "only-left", once "only-right"). SqliteExceptBoth: the rows of
// (l EXCEPT r) UNION ALL (r EXCEPT l), counted by an outer count(*) (20,000
// rows). ZeqReadSides: the two sides read as the diff reads them (every
// cell of both tables), without the match: the part of the time the side
// runs take.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_query.h"
#include "bench_support.h"
#include "events_data.h"
#include "core/memory.h"
#include "database/database.h"
#include "query/result_columns.h"
#include "query/query_run.h"
#include "query/result_print.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::bind_context;
using zeq_bench::Event;
using zeq_bench::event_of;
using zeq_bench::Prepared;
using zeq_bench::scratch_path;

constexpr uint64_t kRows = 1000000;

bool changed_row(uint64_t i) { return i % 100 == 7; }

Event side_event(uint64_t i, bool right) {
  Event e = event_of(i);
  if (right && changed_row(i)) e.cents += 1;
  return e;
}

bool build_side(zeq::Database& db, const char* name, bool right) {
  uint16_t table = 0;
  return zeq_bench::add_events_table(
             db, name, kRows, [right](uint64_t i) { return side_event(i, right); }, &table) &&
         zeq_bench::commit_tables(db);
}

struct ZeqSides {
  zeq::Database db;
  bool ok = false;
  zeq::ExecContext context;
};

ZeqSides& zeq_sides() {
  static ZeqSides z;
  static bool built = false;
  if (built) return z;
  built = true;
  const std::string path = scratch_path("diff.zeq");
  std::filesystem::remove(path);
  if (!zeq::create_database(path.c_str(), &z.db).ok()) return z;
  z.ok = build_side(z.db, "left_events", false) && build_side(z.db, "right_events", true);
  bind_context(z.context, z.db);
  return z;
}

void run_diff(benchmark::State& state, const char* text) {
  ZeqSides& z = zeq_sides();
  Prepared q(text, &z.db.schema);
  if (!z.ok || !q.ok) {
    state.SkipWithError("building or preparing failed");
    return;
  }
  uint64_t n = 0;
  for (auto _ : state) n = zeq_bench::count_query_rows(z.context, q.statement.pipeline);
  state.counters["rows"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kRows));
}

void ZeqDiffKeyed(benchmark::State& state) { run_diff(state, "diff left_events right_events [id]"); }
BENCHMARK(ZeqDiffKeyed)->Unit(benchmark::kMillisecond);

void ZeqDiffWhole(benchmark::State& state) { run_diff(state, "diff left_events right_events []"); }
BENCHMARK(ZeqDiffWhole)->Unit(benchmark::kMillisecond);

// Both tables read cell by cell through the result columns, as the diff's
// sides are, with nothing kept.
void ZeqReadSides(benchmark::State& state) {
  ZeqSides& z = zeq_sides();
  Prepared left("from left_events", &z.db.schema);
  Prepared right("from right_events", &z.db.schema);
  if (!z.ok || !left.ok || !right.ok) {
    state.SkipWithError("building or preparing failed");
    return;
  }
  uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (zeq::ExprNode* pipeline : {left.statement.pipeline, right.statement.pipeline}) {
      zeq::QueryRequest request;
      request.root = pipeline;
      zeq::QueryRun* run = zeq::open_query_run(&request, &z.context, nullptr);
      if (run == nullptr) continue;
      zeq::ResultColumn columns[zeq::kMaxResultColumns];
      const uint32_t c = zeq::describe_result_columns(pipeline, &run->ctx, columns, zeq::kMaxResultColumns);
      auto* scratch = static_cast<uint8_t*>(zeq::mem_alloc(262144));
      uint64_t row = 0;
      while (zeq::query_run_next(run, &row)) {
        for (uint32_t i = 0; i < c; ++i) {
          const zeq::ResultCell cell = zeq::result_cell_value(run->ctx, run, row, columns[i], scratch, i);
          benchmark::DoNotOptimize(cell.value.payload);
        }
        ++n;
      }
      zeq::mem_free(scratch);
      zeq::close_query_run(run);
    }
  }
  state.counters["rows"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kRows));
}
BENCHMARK(ZeqReadSides)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
void fill_sqlite_side(sqlite3* s, const char* table, bool right) {
  zeq_bench::fill_sqlite_events(s, table, kRows, [right](uint64_t i) { return side_event(i, right); });
}

sqlite3* sqlite_sides() {
  static sqlite3* s = [] {
    sqlite3* db = zeq_bench::open_bulk_sqlite("diff.sqlite");
    fill_sqlite_side(db, "l", false);
    fill_sqlite_side(db, "r", true);
    return db;
  }();
  return s;
}

void SqliteExceptBoth(benchmark::State& state) {
  zeq_bench::sqlite_count(state, sqlite_sides(),
                          "SELECT count(*) FROM (SELECT * FROM (SELECT * FROM l EXCEPT SELECT * FROM r) UNION ALL "
                          "SELECT * FROM (SELECT * FROM r EXCEPT SELECT * FROM l))",
                          2 * kRows);
}
BENCHMARK(SqliteExceptBoth)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
