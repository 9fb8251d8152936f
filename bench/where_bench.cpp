// Count, delete and update by condition through the host calls (a tree of
// zeq_expr_* calls) beside the SQLite library on the same 1,000,000 events
// (the generator of events_data.h), in the same run. The condition is
// user_id < 10000: 10 % of the rows. ZeqCountWhere / SqliteCountWhere count
// them; ZeqDeleteWhere / SqliteDeleteWhere delete them and ZeqUpdateWhere /
// SqliteUpdateWhere set their amount to 1, each in a batch (a transaction)
// rolled back untimed. ZeqDeleteStatement / ZeqChangeStatement run the same
// two writes as statements of the language (`delete events where [...]`,
// `change events [amount: 1] where [...]`), the peers of SQLite's DELETE and
// UPDATE statements. Each side first checks that its count agrees with the
// other's. At the end it prints each write's real time as a multiple of
// SQLite's, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.h"
#include "events_data.h"
#include "ratio_reporter.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kEvents = 1000000;
constexpr double kUserBelow = 10000;
constexpr int64_t kNotChecked = -1;

ZeqDb* zeq_events() {
  static ZeqDb* handle = zeq_bench::open_events_handle("where-events.zeq", kEvents);
  return handle;
}

ZeqExpr* tenth(ZeqDb* db) {
  return zeq_expr_filter(zeq_expr_scan(db, "events"), zeq_expr_cmp_number("user_id", 4, kUserBelow));
}

#if ZEQ_HAVE_SQLITE3
constexpr const char* kCountSql = "SELECT count(*) FROM events WHERE user_id < 10000";
constexpr const char* kDeleteSql = "DELETE FROM events WHERE user_id < 10000";
constexpr const char* kUpdateSql = "UPDATE events SET amount = 1 WHERE user_id < 10000";

sqlite3* sqlite_events() {
  static sqlite3* db = [] {
    sqlite3* s = zeq_bench::sqlite_events_file("where-events.sqlite", kEvents);
    // A rollback needs a journal; the bulk file has none.
    sqlite3_exec(s, "PRAGMA journal_mode=MEMORY", nullptr, nullptr, nullptr);
    return s;
  }();
  return db;
}

int64_t sqlite_rows() {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(sqlite_events(), kCountSql, -1, &st, nullptr);
  int64_t n = kNotChecked;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}
#else
int64_t sqlite_rows() { return kNotChecked; }
#endif

bool zeq_ready(benchmark::State& state, ZeqDb* db) {
  if (db == nullptr) {
    state.SkipWithError("building failed");
    return false;
  }
  const int64_t n = zeq_count_where(db, tenth(db));
  const int64_t expected = sqlite_rows();
  if (n < 0 || (expected != kNotChecked && n != expected)) {
    state.SkipWithError("the counts differ from SQLite's");
    return false;
  }
  return true;
}

void ZeqCountWhere(benchmark::State& state) {
  ZeqDb* db = zeq_events();
  if (!zeq_ready(state, db)) return;
  int64_t n = 0;
  for (auto _ : state) n = zeq_count_where(db, tenth(db));
  state.counters["rows"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

// One write of the tenth in a batch, rolled back untimed.
template <class Write>
void run_zeq_write(benchmark::State& state, Write write) {
  ZeqDb* db = zeq_events();
  if (!zeq_ready(state, db)) return;
  uint64_t total = 0;
  for (auto _ : state) {
    zeq_batch_begin(db);
    if (write(db, &total) != 0) {
      state.SkipWithError(zeq_last_error_message(db));
      zeq_rollback(db);
      return;
    }
    state.PauseTiming();
    zeq_rollback(db);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(total);
}

void ZeqDeleteWhere(benchmark::State& state) {
  run_zeq_write(state, [](ZeqDb* db, uint64_t* total) { return zeq_delete_where(db, tenth(db), 0, total); });
}

void ZeqUpdateWhere(benchmark::State& state) {
  run_zeq_write(state, [](ZeqDb* db, uint64_t* total) {
    ZeqExpr* one = zeq_expr_literal_number(1);
    const ZeqFieldPatch patch = zeq_field_patch(4, one);
    const int32_t r = zeq_update_where(db, tenth(db), &patch, 1, total);
    zeq_expr_free(one);
    return r;
  });
}

constexpr const char* kDeleteStatement = "delete events where [user_id < 10000]";
constexpr const char* kChangeStatement = "change events [amount: 1] where [user_id < 10000]";

void run_zeq_statement(benchmark::State& state, const char* text) {
  run_zeq_write(state, [text](ZeqDb* db, uint64_t* total) {
    const int32_t n = zeq_dsl_exec(db, text, -1);
    if (n < 0) return n;
    *total = static_cast<uint64_t>(n);
    return 0;
  });
}

void ZeqDeleteStatement(benchmark::State& state) { run_zeq_statement(state, kDeleteStatement); }
void ZeqChangeStatement(benchmark::State& state) { run_zeq_statement(state, kChangeStatement); }

#if ZEQ_HAVE_SQLITE3
void SqliteCountWhere(benchmark::State& state) { zeq_bench::sqlite_count(state, sqlite_events(), kCountSql, kEvents); }

void run_sqlite_write(benchmark::State& state, const char* sql) {
  sqlite3* s = sqlite_events();
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(s, sql, nullptr, nullptr, nullptr);
    n = sqlite3_changes64(s);
    state.PauseTiming();
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(n);
}

void SqliteDeleteWhere(benchmark::State& state) { run_sqlite_write(state, kDeleteSql); }
void SqliteUpdateWhere(benchmark::State& state) { run_sqlite_write(state, kUpdateSql); }
#endif

// Zeq and SQLite registered in turn, so that a busy machine hurts both alike.
BENCHMARK(ZeqCountWhere)->Unit(benchmark::kMillisecond)->Iterations(10);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteCountWhere)->Unit(benchmark::kMillisecond)->Iterations(10);
#endif
BENCHMARK(ZeqDeleteWhere)->Unit(benchmark::kMillisecond)->Iterations(5);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteDeleteWhere)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
BENCHMARK(ZeqDeleteStatement)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ZeqUpdateWhere)->Unit(benchmark::kMillisecond)->Iterations(5);
#if ZEQ_HAVE_SQLITE3
BENCHMARK(SqliteUpdateWhere)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
BENCHMARK(ZeqChangeStatement)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zeq_bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& real = reporter.times();
  using zeq_bench::print_ratio;
  using zeq_bench::time_of;
  std::printf("\nreal time as a multiple of SQLite's on the same rows:\n");
  print_ratio("count by condition", time_of(real, "ZeqCountWhere"), time_of(real, "SqliteCountWhere"));
  print_ratio("delete by condition (zeq_delete_where)", time_of(real, "ZeqDeleteWhere"),
              time_of(real, "SqliteDeleteWhere"));
  print_ratio("delete by condition (statement)", time_of(real, "ZeqDeleteStatement"),
              time_of(real, "SqliteDeleteWhere"));
  print_ratio("update by condition (zeq_update_where)", time_of(real, "ZeqUpdateWhere"),
              time_of(real, "SqliteUpdateWhere"));
  print_ratio("update by condition (statement)", time_of(real, "ZeqChangeStatement"),
              time_of(real, "SqliteUpdateWhere"));
  benchmark::Shutdown();
  return 0;
}
