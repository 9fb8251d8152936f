// One row by its id out of the 1,000,000-row events table, beside the SQLite
// library reading the same row by its integer primary key. Each iteration is
// one lookup of the next id of a fixed scrambled sequence, reading id and
// amount:
//   ZeqRowCalls      zeq_read_row_by_id, then zeq_get_number for both cells
//   ZeqFindRowById   zeq_find_row_by_id alone (the row number)
//   ZeqStatement     from events where [id = N] show [id amount], parsed,
//                    planned, stepped and closed each time
//   ZeqStatementOpen the same statement opened and closed without a step
//   Sqlite           SELECT id, amount FROM events WHERE id = ?1, one
//                    prepared statement bound and stepped each time
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "events_data.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

constexpr uint64_t kRows = 1000000;

const std::vector<uint64_t>& ids() {
  static const std::vector<uint64_t> list = [] {
    std::vector<uint64_t> out(65536);
    std::mt19937_64 random(7);
    for (uint64_t& id : out) id = 1 + random() % kRows;
    return out;
  }();
  return list;
}

ZeqDb* events() {
  static ZeqDb* db = [] {
    ZeqDb* opened = zeq_bench::open_events_handle("id_lookup.zeq", kRows);
    if (opened != nullptr) zeq_set_timezone_offset(opened, 0);
    return opened;
  }();
  return db;
}

std::string statement_of(uint64_t id) { return "from events where [id = " + std::to_string(id) + "] show [id amount]"; }

void ZeqRowCalls(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::vector<uint64_t>& list = ids();
  size_t next = 0;
  double sum = 0;
  for (auto _ : state) {
    const uint64_t id = list[next++ & (list.size() - 1)];
    if (zeq_read_row_by_id(db, "events", id) != 0) {
      state.SkipWithError("read_row_by_id failed");
      return;
    }
    double a = 0, b = 0;
    int32_t s = 0;
    if (zeq_get_number(db, 0, &a, &s) != 0 || zeq_get_number(db, 4, &b, &s) != 0 || a != static_cast<double>(id)) {
      state.SkipWithError("getter failed");
      return;
    }
    sum += b;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(ZeqRowCalls);

void ZeqFindRowById(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::vector<uint64_t>& list = ids();
  size_t next = 0;
  for (auto _ : state) {
    const int64_t row = zeq_find_row_by_id(db, "events", list[next++ & (list.size() - 1)]);
    if (row < 0) {
      state.SkipWithError("find_row_by_id failed");
      return;
    }
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(ZeqFindRowById);

void ZeqStatement(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::vector<uint64_t>& list = ids();
  size_t next = 0;
  double sum = 0;
  for (auto _ : state) {
    const uint64_t id = list[next++ & (list.size() - 1)];
    const std::string text = statement_of(id);
    ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
    if (r == nullptr) {
      state.SkipWithError("open failed");
      return;
    }
    int32_t rows = 0;
    while (zeq_result_next(r) == 1) {
      double a = 0, b = 0;
      int32_t s = 0;
      zeq_result_get_number(r, 0, &a, &s);
      zeq_result_get_number(r, 1, &b, &s);
      sum += a + b;
      ++rows;
    }
    zeq_result_close(r);
    if (rows != 1) {
      state.SkipWithError("not one row");
      return;
    }
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(ZeqStatement);

void ZeqStatementOpen(benchmark::State& state) {
  ZeqDb* db = events();
  if (db == nullptr) {
    state.SkipWithError("events table not built");
    return;
  }
  const std::vector<uint64_t>& list = ids();
  size_t next = 0;
  for (auto _ : state) {
    const std::string text = statement_of(list[next++ & (list.size() - 1)]);
    ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
    if (r == nullptr) {
      state.SkipWithError("open failed");
      return;
    }
    zeq_result_close(r);
  }
}
BENCHMARK(ZeqStatementOpen);

#if ZEQ_HAVE_SQLITE3
void Sqlite(benchmark::State& state) {
  static sqlite3* s = zeq_bench::sqlite_events_file("id_lookup.sqlite", kRows);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(s, "SELECT id, amount FROM events WHERE id = ?1", -1, &stmt, nullptr);
  const std::vector<uint64_t>& list = ids();
  size_t next = 0;
  double sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(list[next++ & (list.size() - 1)]));
    while (sqlite3_step(stmt) == SQLITE_ROW) sum += sqlite3_column_double(stmt, 0) + sqlite3_column_double(stmt, 1);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(Sqlite);
#endif

}  // namespace
