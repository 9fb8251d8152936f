// Prepared queries beside the sqlite3 library on the events table of
// 1,000,000 rows (events_data.h), both built once in this process.
//
// ZeqPreparedFilter / SqliteStepFilter: amount > 900 and kind = "kind_42",
// built by zeq_expr_* calls, prepared and pulled row by row with
// zeq_query_next, beside a prepared statement stepped with sqlite3_step
// reading each row's id. ZeqPreparedScan / SqliteStepScan: every row's
// number pulled. ZeqPreparedCount / SqliteStepCount: the filter's rows
// counted by a closing count stage. ZeqParsedFilter: the filter given as
// text to zeq_dsl_parse. Preparation is inside the timed loop on both sides.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kRows = 1000000;

ZeqDb* events() {
  static ZeqDb* db = [] {
    ZeqDb* d = zeq_bench::open_events_handle("prepared.zeq", kRows);
    if (d == nullptr) std::fprintf(stderr, "set-up: the events table could not be built\n");
    return d;
  }();
  return db;
}

ZeqExpr* filter_tree(ZeqDb* db) {
  ZeqExpr* condition = zeq_expr_and(zeq_expr_cmp_number("amount", 2, 900), zeq_expr_cmp_text("kind", 0, "kind_42", 7));
  return zeq_expr_filter(zeq_expr_scan(db, "events"), condition);
}

void pull_all(benchmark::State& state, ZeqQuery* q, uint64_t* rows) {
  if (q == nullptr) {
    state.SkipWithError("prepare failed");
    return;
  }
  uint64_t row = 0;
  uint64_t n = 0;
  while (zeq_query_next(q, &row) == 1) ++n;
  benchmark::DoNotOptimize(row);
  zeq_query_free(q);
  *rows = n;
}

void ZeqPreparedFilter(benchmark::State& state) {
  ZeqDb* db = events();
  uint64_t rows = 0;
  for (auto _ : state) pull_all(state, db != nullptr ? zeq_query_prepare(db, filter_tree(db)) : nullptr, &rows);
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(ZeqPreparedFilter)->Unit(benchmark::kMillisecond);

void ZeqParsedFilter(benchmark::State& state) {
  ZeqDb* db = events();
  uint64_t rows = 0;
  for (auto _ : state) {
    pull_all(state,
             db != nullptr ? zeq_dsl_parse(db, "from events where [amount > 900 and kind = \"kind_42\"]") : nullptr,
             &rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(ZeqParsedFilter)->Unit(benchmark::kMillisecond);

void ZeqPreparedScan(benchmark::State& state) {
  ZeqDb* db = events();
  uint64_t rows = 0;
  for (auto _ : state) {
    pull_all(state, db != nullptr ? zeq_query_prepare(db, zeq_expr_scan(db, "events")) : nullptr, &rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(ZeqPreparedScan)->Unit(benchmark::kMillisecond);

void ZeqPreparedCount(benchmark::State& state) {
  ZeqDb* db = events();
  int64_t rows = 0;
  for (auto _ : state) {
    ZeqQuery* q = db != nullptr ? zeq_query_prepare(db, zeq_expr_count(filter_tree(db))) : nullptr;
    uint64_t row = 0;
    if (q == nullptr || zeq_query_next(q, &row) != 1) {
      state.SkipWithError("count failed");
      zeq_query_free(q);
      break;
    }
    rows = zeq_agg_long(q, 0);
    zeq_query_free(q);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(ZeqPreparedCount)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3

sqlite3* lite() {
  static sqlite3* s = zeq_bench::sqlite_events_file("prepared.sqlite", kRows);
  return s;
}

void step_all(benchmark::State& state, const char* sql) {
  sqlite3* s = lite();
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, sql, -1, &st, nullptr);
    int64_t n = 0;
    int64_t id = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      id = sqlite3_column_int64(st, 0);
      ++n;
    }
    benchmark::DoNotOptimize(id);
    sqlite3_finalize(st);
    rows = n;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void SqliteStepFilter(benchmark::State& state) {
  step_all(state, "SELECT id FROM events WHERE amount > 900 AND kind = 'kind_42'");
}
BENCHMARK(SqliteStepFilter)->Unit(benchmark::kMillisecond);

void SqliteStepScan(benchmark::State& state) { step_all(state, "SELECT id FROM events"); }
BENCHMARK(SqliteStepScan)->Unit(benchmark::kMillisecond);

void SqliteStepCount(benchmark::State& state) {
  step_all(state, "SELECT count(*) FROM events WHERE amount > 900 AND kind = 'kind_42'");
}
BENCHMARK(SqliteStepCount)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
