// The first statistics call of a freshly opened handle on the 1,000,000
// events (events_data.h, ts climbing with the id); only the call is timed,
// not the open and close around it:
//  - FirstTableStats*: zeq_table_stats_json on the events table;
//  - FirstEstimate*: zeq_stats_estimate_json of a range on ts and of one
//    user (a column whose values every page holds);
// each with no sidecar beside the database (*Unsaved: the database is under
// the size threshold, so nothing a process built outlives it) and with the
// statistics saved beside it by a refresh (*Saved).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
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

// With `saved`, the statistics stand in a sidecar written by a refresh of a
// handle that saves whatever the size; without, there is none.
bool prepare(bool saved) {
  if (!built()) return false;
  std::filesystem::remove(db_path() + ".zeq-stats");
  if (!saved) return true;
  zeq::set_stats_db_threshold(0);
  ZeqDb* db = zeq_open(db_path().c_str());
  const bool ok = db != nullptr && zeq_stats_refresh(db, "events") == 1;
  if (db != nullptr) zeq_close(db);
  zeq::reset_stats_settings();
  return ok && std::filesystem::exists(db_path() + ".zeq-stats");
}

template <class Call>
void first_call(benchmark::State& state, bool saved, Call call) {
  if (!prepare(saved)) {
    state.SkipWithError("building failed");
    return;
  }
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
  }
}

int64_t table_stats(ZeqDb* db) {
  std::vector<char> buffer(1 << 20);
  return zeq_table_stats_json(db, "events", buffer.data(), static_cast<int32_t>(buffer.size()));
}

int64_t estimate(ZeqDb* db, const char* query) {
  std::vector<char> buffer(1 << 16);
  return zeq_stats_estimate_json(db, query, -1, buffer.data(), static_cast<int32_t>(buffer.size()));
}

constexpr const char* kRange = "from events where [ts >= 2024-12-28]";
constexpr const char* kUser = "from events where [user_id = 4242]";

void FirstTableStatsUnsaved(benchmark::State& state) { first_call(state, false, table_stats); }
void FirstTableStatsSaved(benchmark::State& state) { first_call(state, true, table_stats); }
void FirstEstimateRangeUnsaved(benchmark::State& state) {
  first_call(state, false, [](ZeqDb* db) { return estimate(db, kRange); });
}
void FirstEstimateRangeSaved(benchmark::State& state) {
  first_call(state, true, [](ZeqDb* db) { return estimate(db, kRange); });
}
void FirstEstimateUserSaved(benchmark::State& state) {
  first_call(state, true, [](ZeqDb* db) { return estimate(db, kUser); });
}

}  // namespace

BENCHMARK(FirstTableStatsUnsaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstTableStatsSaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstEstimateRangeUnsaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstEstimateRangeSaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(FirstEstimateUserSaved)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
