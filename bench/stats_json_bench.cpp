// The statistics documents on the 1,000,000 events (events_data.h) after a
// build of their statistics, beside the SQLite library's
// `select * from sqlite_stat1` after ANALYZE on the same rows, in the same
// run. The table statistics read the whole table once; the query forms and
// the dump (20 pages) only copy what the statistics hold.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kEvents = 1000000;

ZeqDb* events() {
  static ZeqDb* handle = [] {
    ZeqDb* db = zeq_bench::open_events_handle("stats-json-events.zeq", kEvents);
    if (db != nullptr) (void)zeq_stats_refresh(db, "events");
    return db;
  }();
  return handle;
}

std::vector<char>& buffer() {
  static std::vector<char> b(1 << 22);
  return b;
}

template <typename Call>
void run_document(benchmark::State& state, Call call) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("the events database could not be built");
    return;
  }
  int64_t length = 0;
  for (auto _ : state) {
    length = call(db, buffer().data(), static_cast<int32_t>(buffer().size()));
    benchmark::DoNotOptimize(length);
  }
  if (length < 0) state.SkipWithError(("failed: " + std::to_string(length)).c_str());
  state.counters["bytes"] = static_cast<double>(length);
}

void TableStatsJson(benchmark::State& state) {
  run_document(state, [](ZeqDb* db, char* out, int32_t cap) { return zeq_table_stats_json(db, "events", out, cap); });
}
BENCHMARK(TableStatsJson)->Unit(benchmark::kMillisecond);

void QueryFormsJson(benchmark::State& state) {
  run_document(state, [](ZeqDb* db, char* out, int32_t cap) { return zeq_query_forms_json(db, out, cap); });
}
BENCHMARK(QueryFormsJson)->Unit(benchmark::kMillisecond);

void StatsDumpJson(benchmark::State& state) {
  run_document(state, [](ZeqDb* db, char* out, int32_t cap) -> int64_t {
    return zeq_stats_dump_json(db, "events", 20, out, cap);
  });
}
BENCHMARK(StatsDumpJson)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
void SqliteStat1(benchmark::State& state) {
  static sqlite3* s = [] {
    sqlite3* db = zeq_bench::sqlite_events_file("stats-json-events.sqlite", kEvents);
    if (db != nullptr) {
      sqlite3_exec(db, "CREATE INDEX events_user ON events(user_id); CREATE INDEX events_kind ON events(kind)", nullptr,
                   nullptr, nullptr);
      sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
    }
    return db;
  }();
  if (s == nullptr) {
    state.SkipWithError("the SQLite events file could not be built");
    return;
  }
  uint64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(s, "select * from sqlite_stat1", -1, &q, nullptr);
    rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(q, 2));
      ++rows;
    }
    sqlite3_finalize(q);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(SqliteStat1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
