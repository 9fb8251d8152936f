// The analyst's queries over the events table, zeq in process through zeq.h
// on one long-lived read-only handle beside DuckDB's C API in the same
// process at one thread: a filtered count and sum, group-bys of 100 and of
// 100,000 groups with four aggregates, a top-10 by amount and a full sort by
// ts whose rows are counted. Each case prints the median of 5 warm runs of
// both engines, their ratio (zeq over DuckDB), the rows each answered and
// zeq's accounted peak over its start; the answers are compared before a
// time counts (a mismatch prints "differs").
//
// DuckDB joins the run through libduckdb.so loaded at run time: the path in
// ZEQ_BENCH_LIBDUCKDB, else the npm package @duckdb/node-bindings-linux-x64
// under ./node_modules, /work/duckdb_bench/node_modules or NODE_PATH, else
// the dynamic loader's own search. Without it the run prints "DuckDB not
// found" and zeq's times alone. The rows reach DuckDB through its appender,
// so both engines hold the same events.
//
// Usage: bench_analytics_bench [--rows N ...] [--runs N] [--case K]
// [--no-duckdb] [--row-path] (default 1,000,000 and 10,000,000 rows, each
// size a fresh pair of databases; --case K runs the K-th case alone, from 0,
// --no-duckdb zeq alone, for a profiler, and --row-path turns zeq's column
// path off, for the figures without it).
//
// Not a Google Benchmark program: the two engines' answers are checked and
// set side by side, which the framework's loop does not do.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "events_data.h"
#include "zeq.h"

namespace {

using zeq_bench::Event;
using zeq_bench::event_of;

int runs = 5;
int only_case = -1;  // --case K: that case alone (for a profiler)
bool skip_duck = false;
bool row_path = false;  // --row-path: zeq's column path off, for the before figure

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- DuckDB through the few C calls this program makes ---------------------

// Opaque handles and the result record as DuckDB's C interface lays them out
// (the record is filled by duckdb_query and only read through calls here).
using DuckHandle = void*;
struct DuckResult {
  uint64_t deprecated_column_count;
  uint64_t deprecated_row_count;
  uint64_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};
struct DuckTimestamp {
  int64_t micros;
};

struct Duck {
  void* library = nullptr;
  int (*open)(const char*, DuckHandle*) = nullptr;
  void (*close)(DuckHandle*) = nullptr;
  int (*connect)(DuckHandle, DuckHandle*) = nullptr;
  void (*disconnect)(DuckHandle*) = nullptr;
  int (*query)(DuckHandle, const char*, DuckResult*) = nullptr;
  void (*destroy_result)(DuckResult*) = nullptr;
  const char* (*result_error)(DuckResult*) = nullptr;
  DuckHandle (*fetch_chunk)(DuckResult) = nullptr;
  uint64_t (*chunk_size)(DuckHandle) = nullptr;
  void (*destroy_chunk)(DuckHandle*) = nullptr;
  int64_t (*value_int64)(DuckResult*, uint64_t, uint64_t) = nullptr;
  double (*value_double)(DuckResult*, uint64_t, uint64_t) = nullptr;
  uint64_t (*row_count)(DuckResult*) = nullptr;
  const char* (*library_version)() = nullptr;
  int (*appender_create)(DuckHandle, const char*, const char*, DuckHandle*) = nullptr;
  int (*appender_destroy)(DuckHandle*) = nullptr;
  int (*appender_end_row)(DuckHandle) = nullptr;
  int (*append_int64)(DuckHandle, int64_t) = nullptr;
  int (*append_varchar)(DuckHandle, const char*) = nullptr;
  int (*append_timestamp)(DuckHandle, DuckTimestamp) = nullptr;
  DuckHandle db = nullptr;
  DuckHandle con = nullptr;
};

template <typename F>
bool bind(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

std::vector<std::string> duckdb_candidates() {
  std::vector<std::string> paths;
  if (const char* given = std::getenv("ZEQ_BENCH_LIBDUCKDB")) paths.push_back(given);
  const std::string package = "/@duckdb/node-bindings-linux-x64/libduckdb.so";
  paths.push_back(std::filesystem::current_path().string() + "/node_modules" + package);
  paths.push_back("/work/duckdb_bench/node_modules" + package);
  if (const char* node_path = std::getenv("NODE_PATH")) {
    std::string list = node_path;
    size_t start = 0;
    while (start <= list.size()) {
      const size_t end = std::min(list.find(':', start), list.size());
      if (end > start) paths.push_back(list.substr(start, end - start) + package);
      start = end + 1;
    }
  }
  paths.push_back("libduckdb.so");
  return paths;
}

bool load_duckdb(Duck* d) {
  for (const std::string& path : duckdb_candidates()) {
    if (path.find('/') != std::string::npos && !std::filesystem::exists(path)) continue;
    d->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (d->library != nullptr) {
      std::printf("DuckDB: %s\n", path.c_str());
      break;
    }
  }
  if (d->library == nullptr) return false;
  void* l = d->library;
  const bool bound =
      bind(l, "duckdb_open", &d->open) && bind(l, "duckdb_close", &d->close) &&
      bind(l, "duckdb_connect", &d->connect) && bind(l, "duckdb_disconnect", &d->disconnect) &&
      bind(l, "duckdb_query", &d->query) && bind(l, "duckdb_destroy_result", &d->destroy_result) &&
      bind(l, "duckdb_result_error", &d->result_error) && bind(l, "duckdb_fetch_chunk", &d->fetch_chunk) &&
      bind(l, "duckdb_data_chunk_get_size", &d->chunk_size) &&
      bind(l, "duckdb_destroy_data_chunk", &d->destroy_chunk) && bind(l, "duckdb_value_int64", &d->value_int64) &&
      bind(l, "duckdb_value_double", &d->value_double) && bind(l, "duckdb_row_count", &d->row_count) &&
      bind(l, "duckdb_library_version", &d->library_version) &&
      bind(l, "duckdb_appender_create", &d->appender_create) &&
      bind(l, "duckdb_appender_destroy", &d->appender_destroy) &&
      bind(l, "duckdb_appender_end_row", &d->appender_end_row) && bind(l, "duckdb_append_int64", &d->append_int64) &&
      bind(l, "duckdb_append_varchar", &d->append_varchar) && bind(l, "duckdb_append_timestamp", &d->append_timestamp);
  if (!bound) {
    std::printf("DuckDB: the library lacks a call this program makes\n");
    return false;
  }
  std::printf("DuckDB version %s\n", d->library_version());
  return true;
}

bool duck_exec(Duck& d, const char* sql) {
  DuckResult r{};
  const bool ok = d.query(d.con, sql, &r) == 0;
  if (!ok) std::printf("DuckDB: %s: %s\n", sql, d.result_error(&r));
  d.destroy_result(&r);
  return ok;
}

// A fresh in-memory database at one thread holding the events rows.
bool duck_build(Duck& d, uint64_t rows) {
  if (d.open(nullptr, &d.db) != 0 || d.connect(d.db, &d.con) != 0) return false;
  if (!duck_exec(d, "SET threads=1")) return false;
  if (!duck_exec(d,
                 "CREATE TABLE staged(id BIGINT, ts TIMESTAMP, user_id BIGINT, kind VARCHAR, cents BIGINT, "
                 "note VARCHAR)")) {
    return false;
  }
  DuckHandle app = nullptr;
  if (d.appender_create(d.con, nullptr, "staged", &app) != 0) return false;
  constexpr int64_t kUnixEpochJulianDay = 2440588;
  for (uint64_t i = 0; i < rows; ++i) {
    const Event e = event_of(i);
    const int64_t seconds = (int64_t{e.day} - kUnixEpochJulianDay) * 86400 + e.second;
    d.append_int64(app, static_cast<int64_t>(e.id));
    d.append_timestamp(app, DuckTimestamp{seconds * 1000000});
    d.append_int64(app, static_cast<int64_t>(e.user));
    d.append_varchar(app, zeq_bench::kind_text(e.kind).c_str());
    d.append_int64(app, static_cast<int64_t>(e.cents));
    d.append_varchar(app, zeq_bench::note_text(e.note).c_str());
    if (d.appender_end_row(app) != 0) return false;
  }
  d.appender_destroy(&app);
  return duck_exec(d,
                   "CREATE TABLE events AS SELECT id, ts, user_id, kind, CAST(cents / 100.0 AS DECIMAL(18,2)) AS "
                   "amount, note FROM staged ORDER BY id") &&
         duck_exec(d, "DROP TABLE staged");
}

// ---- the answers -------------------------------------------------------------

// What a case's answer is compared on: its rows and a sum over one column.
struct Answer {
  bool ok = false;
  uint64_t rows = 0;
  double total = 0;
};

bool same(const Answer& a, const Answer& b) {
  return a.ok && b.ok && a.rows == b.rows &&
         std::fabs(a.total - b.total) <= 1e-9 * std::max(1.0, std::fabs(a.total)) + 0.005;
}

// The rows of a zeq query, `column`'s numbers summed (-1: none summed).
Answer zeq_answer(ZeqDb* db, const char* text, int32_t column) {
  Answer a;
  ZeqResult* r = zeq_dsl_open(db, text, -1);
  if (r == nullptr) {
    std::printf("zeq: %s: %d %s\n", text, zeq_last_error(db), zeq_last_error_message(db));
    return a;
  }
  int32_t step = 0;
  while ((step = zeq_result_next(r)) == 1) {
    ++a.rows;
    if (column >= 0) {
      double v = 0;
      int32_t state = 0;
      if (zeq_result_get_number(r, column, &v, &state) == 0 && state == 0) a.total += v;
    }
  }
  if (step < 0) std::printf("zeq: %s: %d %s\n", text, step, zeq_last_error_message(db));
  zeq_result_close(r);
  a.ok = step == 0;
  return a;
}

Answer duck_answer(Duck& d, const char* sql, int32_t column) {
  Answer a;
  DuckResult r{};
  if (d.query(d.con, sql, &r) != 0) {
    std::printf("DuckDB: %s: %s\n", sql, d.result_error(&r));
    d.destroy_result(&r);
    return a;
  }
  if (column >= 0) {
    a.rows = d.row_count(&r);
    for (uint64_t row = 0; row < a.rows; ++row) a.total += d.value_double(&r, static_cast<uint64_t>(column), row);
  } else {
    for (;;) {
      DuckHandle chunk = d.fetch_chunk(r);
      if (chunk == nullptr) break;
      a.rows += d.chunk_size(chunk);
      d.destroy_chunk(&chunk);
    }
  }
  d.destroy_result(&r);
  a.ok = true;
  return a;
}

struct QueryCase {
  const char* name;
  const char* zeq;
  const char* sql;
  int32_t summed;  // the column whose numbers the answers are compared on; -1 rows only
};

const QueryCase kCases[] = {
    {"count and sum where amount > 500 and kind = kind_7",
     "from events where [amount > 500 and kind = \"kind_7\"] reduce [n: count() s: sum(amount)]",
     "SELECT count(*) AS n, sum(amount) AS s FROM events WHERE amount > 500 AND kind = 'kind_7'", 1},
    {"group by kind (100 groups), 4 aggregates",
     "from events group [kind] reduce [n: count() s: sum(amount) a: avg(amount) m: max(amount)]",
     "SELECT kind, count(*), sum(amount), avg(amount), max(amount) FROM events GROUP BY kind", 2},
    {"group by user_id (100k groups), 4 aggregates",
     "from events group [user_id] reduce [n: count() s: sum(amount) a: avg(amount) m: max(amount)]",
     "SELECT user_id, count(*), sum(amount), avg(amount), max(amount) FROM events GROUP BY user_id", 2},
    {"top-10 by amount", "from events sort [amount desc] take 10",
     "SELECT id, ts, user_id, kind, amount, note FROM events ORDER BY amount DESC LIMIT 10", 4},
    {"full sort by ts (rows counted)", "from events sort [ts asc] show [id ts]",
     "SELECT id, ts FROM events ORDER BY ts", -1},
};

ZeqDb* zeq_build(uint64_t rows) {
  const std::string path = zeq_bench::scratch_path(("analytics_" + std::to_string(rows) + ".zeq").c_str());
  std::filesystem::remove(path);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) return nullptr;
  uint16_t table = 0;
  const bool built = zeq_bench::build_events_table(db, rows, &table);
  zeq::close_database(db);
  return built ? zeq_open_readonly(path.c_str()) : nullptr;
}

void run_size(uint64_t rows, Duck* duck) {
  std::printf("\n== %llu rows ==\n", static_cast<unsigned long long>(rows));
  double start = now_ms();
  ZeqDb* db = zeq_build(rows);
  if (db == nullptr) {
    std::printf("zeq: building the events table failed\n");
    return;
  }
  std::printf("zeq table built in %.0f ms\n", now_ms() - start);
  if (row_path) zeq_set_column_path(db, 0);
  if (duck != nullptr) {
    start = now_ms();
    if (!duck_build(*duck, rows)) {
      std::printf("DuckDB: building the events table failed\n");
      duck = nullptr;
    } else {
      std::printf("DuckDB table built in %.0f ms\n", now_ms() - start);
    }
  }
  std::printf("%-48s %10s %10s %8s %10s %12s\n", "query", "zeq ms", "DuckDB ms", "ratio", "rows", "zeq peak MiB");
  for (const QueryCase& q : kCases) {
    if (only_case >= 0 && &q - kCases != only_case) continue;
    Answer za = zeq_answer(db, q.zeq, q.summed);  // warm-up, and the answer checked
    std::vector<double> zeq_times;
    uint64_t peak = 0;
    for (int i = 0; i < runs; ++i) {
      zeq_memory_peak_reset();
      ZeqMemoryInfo before{};
      zeq_memory_info(&before);
      const double t = now_ms();
      za = zeq_answer(db, q.zeq, q.summed);
      zeq_times.push_back(now_ms() - t);
      ZeqMemoryInfo after{};
      zeq_memory_info(&after);
      peak = std::max(peak, after.peak - before.in_use);
    }
    const double zt = median(zeq_times);
    if (duck == nullptr) {
      std::printf("%-48s %10.1f %10s %8s %10llu %12.1f\n", q.name, zt, "-", "-",
                  static_cast<unsigned long long>(za.rows), static_cast<double>(peak) / 1048576.0);
      continue;
    }
    Answer da = duck_answer(*duck, q.sql, q.summed);
    std::vector<double> duck_times;
    for (int i = 0; i < runs; ++i) {
      const double t = now_ms();
      da = duck_answer(*duck, q.sql, q.summed);
      duck_times.push_back(now_ms() - t);
    }
    const double dt = median(duck_times);
    char ratio[32];
    if (same(za, da)) {
      std::snprintf(ratio, sizeof ratio, "%.2fx", zt / dt);
    } else {
      std::snprintf(ratio, sizeof ratio, "differs");
      std::printf("  zeq %llu rows, total %.4f; DuckDB %llu rows, total %.4f\n",
                  static_cast<unsigned long long>(za.rows), za.total, static_cast<unsigned long long>(da.rows),
                  da.total);
    }
    std::printf("%-48s %10.1f %10.1f %8s %10llu %12.1f\n", q.name, zt, dt, ratio,
                static_cast<unsigned long long>(za.rows), static_cast<double>(peak) / 1048576.0);
  }
  zeq_close(db);
  if (duck != nullptr) {
    duck->disconnect(&duck->con);
    duck->close(&duck->db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      sizes.push_back(std::strtoull(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
      only_case = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-duckdb") == 0) {
      skip_duck = true;
    } else if (std::strcmp(argv[i], "--row-path") == 0) {
      row_path = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rows N ...] [--runs N] [--case K] [--no-duckdb] [--row-path]\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000000, 10000000};
  Duck duck;
  const bool have_duck = !skip_duck && load_duckdb(&duck);
  if (!have_duck) std::printf("DuckDB not found: zeq's times alone\n");
  for (uint64_t rows : sizes) run_size(rows, have_duck ? &duck : nullptr);
  return 0;
}
