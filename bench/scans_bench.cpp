// Typed scans beside the sqlite3 library on the same 1M-row events table in
// one run: amount > 900 (about a tenth of the rows) through zeq_scan_number
// against a prepared SELECT rowid ... WHERE amount > ?1, and kind = "kind_42"
// (about a hundredth) through zeq_scan_text against WHERE kind = ?1. Both
// sides hand back every matching row's place; a callback scan over every row
// stands beside SQLite's SELECT rowid over the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

namespace {

constexpr uint64_t kEvents = 1000000;

struct Data {
  ZeqDb* db = nullptr;
#if ZEQ_HAVE_SQLITE3
  sqlite3* lite = nullptr;
#endif
};

Data& data() {
  static Data d = [] {
    Data out;
    out.db = zeq_bench::open_events_handle("scans.zeq", kEvents);
    if (out.db == nullptr) std::fprintf(stderr, "set-up: the events table could not be made\n");
#if ZEQ_HAVE_SQLITE3
    out.lite = zeq_bench::sqlite_events_file("scans.sqlite", kEvents);
#endif
    return out;
  }();
  return d;
}

void zeq_number_greater(benchmark::State& state) {
  ZeqDb* db = data().db;
  int32_t count = 0;
  for (auto _ : state) {
    uint64_t* ids = nullptr;
    if (zeq_scan_number(db, "events", "amount", 2, 900.0, 0, &ids, &count) != 0) {
      state.SkipWithError(zeq_last_error_message(db));
      break;
    }
    benchmark::DoNotOptimize(ids);
    zeq_scan_free(ids);
  }
  state.counters["rows"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(zeq_number_greater)->Unit(benchmark::kMillisecond);

void zeq_text_equal(benchmark::State& state) {
  ZeqDb* db = data().db;
  int32_t count = 0;
  for (auto _ : state) {
    uint64_t* ids = nullptr;
    if (zeq_scan_text(db, "events", "kind", 0, "kind_42", 0, &ids, &count) != 0) {
      state.SkipWithError(zeq_last_error_message(db));
      break;
    }
    benchmark::DoNotOptimize(ids);
    zeq_scan_free(ids);
  }
  state.counters["rows"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(zeq_text_equal)->Unit(benchmark::kMillisecond);

int32_t count_row(void* user, uint64_t, const uint8_t*, uint64_t) {
  ++*static_cast<uint64_t*>(user);
  return 0;
}

void zeq_callback_every_row(benchmark::State& state) {
  ZeqDb* db = data().db;
  uint64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    if (zeq_scan_table(db, "events", count_row, &rows) != 0) {
      state.SkipWithError(zeq_last_error_message(db));
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(zeq_callback_every_row)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
// Every rowid the prepared statement yields, into a vector as zeq's array.
template <typename Bind>
void sqlite_rowids(benchmark::State& state, const char* sql, Bind bind) {
  sqlite3* s = data().lite;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(s));
    return;
  }
  std::vector<int64_t> rows;
  for (auto _ : state) {
    rows.clear();
    sqlite3_reset(stmt);
    bind(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(stmt, 0));
    benchmark::DoNotOptimize(rows.data());
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(rows.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

void sqlite_number_greater(benchmark::State& state) {
  sqlite_rowids(state, "SELECT rowid FROM events WHERE amount > ?1",
                [](sqlite3_stmt* stmt) { sqlite3_bind_double(stmt, 1, 900.0); });
}
BENCHMARK(sqlite_number_greater)->Unit(benchmark::kMillisecond);

void sqlite_text_equal(benchmark::State& state) {
  sqlite_rowids(state, "SELECT rowid FROM events WHERE kind = ?1",
                [](sqlite3_stmt* stmt) { sqlite3_bind_text(stmt, 1, "kind_42", -1, SQLITE_STATIC); });
}
BENCHMARK(sqlite_text_equal)->Unit(benchmark::kMillisecond);

void sqlite_every_rowid(benchmark::State& state) {
  sqlite_rowids(state, "SELECT rowid FROM events", [](sqlite3_stmt*) {});
}
BENCHMARK(sqlite_every_rowid)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
