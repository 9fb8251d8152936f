// The first statistics call of a freshly opened handle on the 1,000,000
// events (events_data.h, ts climbing with the id); only the call is timed,
// not the open and close around it:
//  - FirstTableStats*: zeq_table_stats_json on the events table;
//  - FirstEstimate*: zeq_stats_estimate_json of a range on ts and of one
//    user (a column whose values every page holds);
// each with no sidecar beside the database (*Unsaved: nothing a process
// built outlives it, and a table this large is not read for a first call:
// the document says "built": false, the estimate's arms "unknown") and
// after a refresh, which keeps the statistics beside the database whatever
// its size (*Saved: the whole document, "built": true). The refresh runs
// with the default size threshold, as a user's `zeq stats --refresh` does.
//  - RowsAfterRefresh: the rows a selective filter on ts reads in a fresh
//    handle after a refresh (the goal: 2 % of the table at most).
// Figures prints each first call against the 10 ms goal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "named_seconds.h"
#include "rows/cell_reads.h"
#include "stats/stats_settings.h"
#include "zeq.h"

namespace {

constexpr uint64_t kEvents = 1000000;

zeq_bench::Event ordered_event(uint64_t i) { return zeq_bench::ordered_event_of(i, kEvents); }

const std::string& db_path() {
  static const std::string p = zeq_bench::scratch_path("first-call-events.zeq");
  return p;
}

bool built() {
  static const bool ok = [] {
    std::filesystem::remove(db_path());
    std::filesystem::remove(db_path() + ".zeq-stats");
    zeq::Database db;
    if (!zeq::create_database(db_path().c_str(), &db).ok()) return false;
    uint16_t table = 0;
    const bool done = zeq_bench::add_events_table(db, "events", kEvents, ordered_event, &table) &&
                      zeq_bench::commit_tables(db);
    zeq::close_database(db);
    return done;
  }();
  return ok;
}

constexpr double kGoalMs = 10.0;

// With `saved`, the statistics stand in a sidecar written by a refresh;
// without, there is none.
bool prepare(bool saved) {
  if (!built()) return false;
  std::filesystem::remove(db_path() + ".zeq-stats");
  if (!saved) return true;
  zeq::reset_stats_settings();
  ZeqDb* db = zeq_open_readonly(db_path().c_str());
  const bool ok = db != nullptr && zeq_stats_refresh(db, "events") == 1;
  if (db != nullptr) zeq_close(db);
  return ok && std::filesystem::exists(db_path() + ".zeq-stats");
}

template <class Call>
void first_call(benchmark::State& state, const char* name, bool saved, Call call) {
  if (!prepare(saved)) {
    state.SkipWithError("building failed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    ZeqDb* db = zeq_open_readonly(db_path().c_str());
    if (db == nullptr) {
      state.SkipWithError("open failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const int64_t n = call(db);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    zeq_close(db);
    if (n < 0) {
      state.SkipWithError("the call failed");
      return;
    }
    state.SetIterationTime(s);
    total += s;
  }
  if (state.iterations() > 0) zeq_bench::named_seconds()[name] = total / state.iterations();
}

// The document's length, or -1 when it does not say `built` as expected:
// a figure of the other document would mean nothing.
int64_t table_stats(ZeqDb* db, bool built) {
  std::vector<char> buffer(1 << 20);
  const int64_t n = zeq_table_stats_json(db, "events", buffer.data(), static_cast<int32_t>(buffer.size()));
  const char* mark = built ? "\"built\":true" : "\"built\":false";
  return n >= 0 && std::strstr(buffer.data(), mark) == nullptr ? -1 : n;
}

int64_t estimate(ZeqDb* db, const char* query) {
  std::vector<char> buffer(1 << 16);
  return zeq_stats_estimate_json(db, query, -1, buffer.data(), static_cast<int32_t>(buffer.size()));
}

constexpr const char* kRange = "from events where [ts >= 2024-12-28]";
constexpr const char* kUser = "from events where [user_id = 4242]";

void FirstTableStatsUnsaved(benchmark::State& state) {
  first_call(state, "table stats, no sidecar", false, [](ZeqDb* db) { return table_stats(db, false); });
}
void FirstTableStatsSaved(benchmark::State& state) {
  first_call(state, "table stats, after a refresh", true, [](ZeqDb* db) { return table_stats(db, true); });
}
void FirstEstimateRangeUnsaved(benchmark::State& state) {
  first_call(state, "estimate of a range, no sidecar", false, [](ZeqDb* db) { return estimate(db, kRange); });
}
void FirstEstimateRangeSaved(benchmark::State& state) {
  first_call(state, "estimate of a range, after a refresh", true, [](ZeqDb* db) { return estimate(db, kRange); });
}
void FirstEstimateUserSaved(benchmark::State& state) {
  first_call(state, "estimate of a user, after a refresh", true, [](ZeqDb* db) { return estimate(db, kUser); });
}

// The rows the query's JSON document says it visited, or -1.
int64_t rows_visited(ZeqDb* db, const char* query) {
  std::vector<char> buffer(1 << 20);
  if (zeq_dsl_query_json(db, query, -1, 1, 0, buffer.data(), static_cast<uint32_t>(buffer.size())) < 0) return -1;
  const char* at = std::strstr(buffer.data(), "\"rows_visited\":");
  return at == nullptr ? -1 : std::strtoll(at + std::strlen("\"rows_visited\":"), nullptr, 10);
}

void RowsAfterRefresh(benchmark::State& state) {
  if (!prepare(true)) {
    state.SkipWithError("building failed");
    return;
  }
  int64_t visited = -1;
  for (auto _ : state) {
    ZeqDb* db = zeq_open_readonly(db_path().c_str());
    if (db == nullptr) {
      state.SkipWithError("open failed");
      return;
    }
    visited = rows_visited(db, kRange);
    zeq_close(db);
    if (visited < 0) {
      state.SkipWithError("the query failed");
      return;
    }
  }
  const double share = 100.0 * static_cast<double>(visited) / static_cast<double>(kEvents);
  state.counters["rows_visited"] = static_cast<double>(visited);
  std::printf("%-40s %8lld rows of %llu (%.2f %%; goal: 2 %% at most)\n", "rows read after a refresh, fresh handle",
              static_cast<long long>(visited), static_cast<unsigned long long>(kEvents), share);
}

void Figures(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (const auto& [name, seconds] : zeq_bench::named_seconds()) {
    const double ms = seconds * 1000.0;
    std::printf("%-40s %8.2f ms %8.2fx the %.0f ms goal\n", name.c_str(), ms, ms / kGoalMs, kGoalMs);
  }
}

}  // namespace

BENCHMARK(FirstTableStatsUnsaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstTableStatsSaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstEstimateRangeUnsaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstEstimateRangeSaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstEstimateUserSaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RowsAfterRefresh)->Iterations(1);
BENCHMARK(Figures)->Iterations(1);
