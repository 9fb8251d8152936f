// The cost of watches at commit: a committed update of 1,000 rows of a
// 10,000-row table with no watch, one simple watch and 32 watches on it
// (ZeqUpdate/0, /1, /32; the 32 share three conditions, as watches of one
// table often do; ZeqUpdateDistinct/32 gives each its own condition text
// with the same answers), beside SQLite's same update committed (default
// journal and syncs) and the same with an AFTER UPDATE trigger writing each
// changed row into a log table, SQLite's nearest form of a watch
// (SqliteUpdate, SqliteUpdateTrigger). Every update changes every row it
// touches (the value alternates), so every watch judges 1,000 rows and the
// simple watch reports 1,000 events. Items are changed rows. At the end it
// prints the CPU time of the update with watches as a multiple of the one
// without, measured in the same run (1.10 is 10 % over), and the real time
// against SQLite's; each from the least of five repetitions, run in turn
// with the others'.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ratio_reporter.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr int kRows = 10000;
constexpr int kChanged = 1000;

// The condition of watch w: n > -1, n > 0 or n > 1 in turn; when distinct,
// each text moved by w / 3 hundredths, which changes no answer (n is 1 or 2).
std::string condition_of(int w, bool distinct) {
  std::string bound = std::to_string(w % 3 - 1);
  if (distinct && w / 3 > 0) bound += (w / 3 < 10 ? ".0" : ".") + std::to_string(w / 3);
  return "n > " + bound;
}

ZeqDb* zeq_with_watches(int watches, bool distinct = false) {
  const std::string path = zeq_bench::scratch_path(
      ("watches-" + std::to_string(watches) + (distinct ? "-distinct" : "") + ".zeq").c_str());
  zeq_bench::remove_all(path);
  ZeqDb* db = zeq_create(path.c_str());
  if (db == nullptr) return nullptr;
  if (zeq_dsl_exec(db, "table/create t [id: number [autoincrement] n: number v: number]", -1) < 0) return nullptr;
  std::string insert = "insert t [";
  for (int i = 0; i < kRows; ++i) insert += "[n: 1 v: " + std::to_string(i) + "]";
  if (zeq_dsl_exec(db, (insert + "]").c_str(), -1) < 0) return nullptr;
  for (int w = 0; w < watches; ++w) {
    const std::string text = "watch/create w" + std::to_string(w) + " [from t where [" + condition_of(w, distinct) +
                             "]] [limit: " + std::to_string(kChanged * 2) + "]";
    if (zeq_dsl_exec(db, text.c_str(), -1) < 0) return nullptr;
  }
  return db;
}

void run_update(benchmark::State& state, bool distinct) {
  const int watches = static_cast<int>(state.range(0));
  ZeqDb* db = zeq_with_watches(watches, distinct);
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  const std::string texts[2] = {"change t [n: 2] where [id <= " + std::to_string(kChanged) + "]",
                                "change t [n: 1] where [id <= " + std::to_string(kChanged) + "]"};
  int64_t events = 0;
  int flip = 0;
  for (auto _ : state) {
    if (zeq_dsl_exec(db, texts[flip].c_str(), -1) != kChanged) {
      state.SkipWithError(zeq_last_error_message(db));
      break;
    }
    flip ^= 1;
    events = zeq_watch_events(db, nullptr, 0);
  }
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(state.iterations() * kChanged);
  zeq_close(db);
}
void ZeqUpdate(benchmark::State& state) { run_update(state, false); }
void ZeqUpdateDistinct(benchmark::State& state) { run_update(state, true); }
BENCHMARK(ZeqUpdate)->Arg(0)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqUpdateDistinct)->Arg(32)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_table(const char* name, bool trigger) {
  const std::string path = zeq_bench::scratch_path(name);
  zeq_bench::remove_all(path);
  sqlite3* s = nullptr;
  if (sqlite3_open(path.c_str(), &s) != SQLITE_OK) return nullptr;
  sqlite3_exec(s, "CREATE TABLE t (id INTEGER PRIMARY KEY, n NUMERIC, v NUMERIC); BEGIN;", nullptr, nullptr, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string row = "INSERT INTO t (n, v) VALUES (1, " + std::to_string(i) + ");";
    sqlite3_exec(s, row.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(s, "COMMIT;", nullptr, nullptr, nullptr);
  if (trigger) {
    sqlite3_exec(s,
                 "CREATE TABLE log (watch TEXT, id INTEGER, kind INTEGER);"
                 "CREATE TRIGGER w AFTER UPDATE ON t WHEN new.n > 0 BEGIN "
                 "INSERT INTO log VALUES ('w', new.id, CASE WHEN old.n > 0 THEN 3 ELSE 2 END); END;",
                 nullptr, nullptr, nullptr);
  }
  return s;
}

void run_sqlite(benchmark::State& state, bool trigger) {
  sqlite3* s = sqlite_table(trigger ? "watches-trigger.sqlite" : "watches.sqlite", trigger);
  if (s == nullptr) {
    state.SkipWithError("building failed");
    return;
  }
  const std::string texts[2] = {"UPDATE t SET n = 2 WHERE id <= " + std::to_string(kChanged),
                                "UPDATE t SET n = 1 WHERE id <= " + std::to_string(kChanged)};
  int flip = 0;
  for (auto _ : state) {
    sqlite3_exec(s, texts[flip].c_str(), nullptr, nullptr, nullptr);
    flip ^= 1;
    if (sqlite3_changes(s) != kChanged) {
      state.SkipWithError("update changed another count");
      break;
    }
    if (trigger) {
      state.PauseTiming();
      sqlite3_exec(s, "DELETE FROM log;", nullptr, nullptr, nullptr);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kChanged);
  sqlite3_close(s);
}

void SqliteUpdate(benchmark::State& state) { run_sqlite(state, false); }
void SqliteUpdateTrigger(benchmark::State& state) { run_sqlite(state, true); }
BENCHMARK(SqliteUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteUpdateTrigger)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
  zeq_bench::TimesReporter reporter;
  if (!zeq_bench::run_interleaved(argc, argv, reporter)) return 1;
  const auto& cpu = reporter.cpu_times();
  const auto& real = reporter.times();
  using zeq_bench::print_ratio;
  using zeq_bench::time_of;
  std::printf("\nCPU of the committed update, as a multiple of the same without watches:\n");
  print_ratio("one watch / none", time_of(cpu, "ZeqUpdate/1"), time_of(cpu, "ZeqUpdate/0"));
  print_ratio("32 watches / none", time_of(cpu, "ZeqUpdate/32"), time_of(cpu, "ZeqUpdate/0"));
  print_ratio("32 watches, 32 conditions / none", time_of(cpu, "ZeqUpdateDistinct/32"), time_of(cpu, "ZeqUpdate/0"));
  std::printf("\nreal time as a multiple of SQLite's:\n");
  print_ratio("no watch / plain update", time_of(real, "ZeqUpdate/0"), time_of(real, "SqliteUpdate"));
  print_ratio("one watch / update with a trigger", time_of(real, "ZeqUpdate/1"), time_of(real, "SqliteUpdateTrigger"));
  benchmark::Shutdown();
  return 0;
}
