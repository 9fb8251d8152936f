// The statistics documents on the 1,000,000 events (events_data.h) after a
// build of their statistics, beside the SQLite library's
// `select * from sqlite_stat1` and its table and index pragmas after ANALYZE
// on the same rows, in the same run. The table statistics read the whole
// table once and keep what they measured, per page, until the table
// changes: the setup asks for the document once, TableStatsJson measures
// the documents that follow, TableStatsJsonFirstCall the first one of a new
// handle (the measure the refresh kept), TableStatsJsonAfterCommit one after a commit of
// one row (the changed pages read again). The query forms, the dump (20 pages) and the row
// estimate only copy what the statistics hold.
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
    if (db != nullptr) {
      (void)zeq_stats_refresh(db, "events");
      std::vector<char> first(1 << 22);
      (void)zeq_table_stats_json(db, "events", first.data(), static_cast<int32_t>(first.size()));
    }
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

void StatsEstimateJson(benchmark::State& state) {
  run_document(state, [](ZeqDb* db, char* out, int32_t cap) {
    return zeq_stats_estimate_json(db, "from events where [user_id = 4242 and amount > 500]", -1, out, cap);
  });
}
BENCHMARK(StatsEstimateJson)->Unit(benchmark::kMillisecond);

// The first document of a handle opened on the built file: the refresh kept
// what it measured beside the file, so no page is read (the open and close
// are not timed).
void TableStatsJsonFirstCall(benchmark::State& state) {
  if (events() == nullptr) {
    state.SkipWithError("the events database could not be built");
    return;
  }
  const std::string path = zeq_bench::scratch_path("stats-json-events.zeq");
  int64_t length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ZeqDb* db = zeq_open(path.c_str());
    if (db == nullptr) {
      state.SkipWithError("the events database could not be opened");
      break;
    }
    state.ResumeTiming();
    length = zeq_table_stats_json(db, "events", buffer().data(), static_cast<int32_t>(buffer().size()));
    benchmark::DoNotOptimize(length);
    state.PauseTiming();
    zeq_close(db);
    state.ResumeTiming();
  }
  if (length < 0) state.SkipWithError(("failed: " + std::to_string(length)).c_str());
}
BENCHMARK(TableStatsJsonFirstCall)->Unit(benchmark::kMillisecond)->Iterations(3);

// Last of the zeq documents: each commit adds a row to the events the others measure.
void TableStatsJsonAfterCommit(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("the events database could not be built");
    return;
  }
  int64_t length = 0;
  uint64_t id = 2000000;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string insert = "insert events [[id: " + std::to_string(++id) + " user_id: 1 kind: \"kind_1\"]]";
    if (zeq_dsl_exec(db, insert.c_str(), static_cast<int32_t>(insert.size())) < 0) {
      state.SkipWithError("the insert failed");
      break;
    }
    state.ResumeTiming();
    length = zeq_table_stats_json(db, "events", buffer().data(), static_cast<int32_t>(buffer().size()));
    benchmark::DoNotOptimize(length);
  }
  if (length < 0) state.SkipWithError(("failed: " + std::to_string(length)).c_str());
}
BENCHMARK(TableStatsJsonAfterCommit)->Unit(benchmark::kMillisecond)->Iterations(3);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* s = [] {
    sqlite3* db = zeq_bench::sqlite_events_file("stats-json-events.sqlite", kEvents);
    if (db != nullptr) {
      sqlite3_exec(db, "CREATE INDEX events_user ON events(user_id); CREATE INDEX events_kind ON events(kind)", nullptr,
                   nullptr, nullptr);
      sqlite3_exec(db, "ANALYZE", nullptr, nullptr, nullptr);
    }
    return db;
  }();
  return s;
}

void SqliteStat1(benchmark::State& state) {
  sqlite3* s = sqlite_events();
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

// What SQLite tells of a table without reading it: its columns and indexes.
void SqlitePragmas(benchmark::State& state) {
  sqlite3* s = sqlite_events();
  if (s == nullptr) {
    state.SkipWithError("the SQLite events file could not be built");
    return;
  }
  uint64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const char* pragma : {"pragma table_info(events)", "pragma index_list(events)"}) {
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(s, pragma, -1, &q, nullptr);
      while (sqlite3_step(q) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(q, 1));
        ++rows;
      }
      sqlite3_finalize(q);
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(SqlitePragmas)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
