// DuckDB as the analytics benchmarks' peer: libduckdb.so loaded at run time
// and bound to the few C calls these programs make, a fresh in-memory
// database at one thread holding the events rows (through its appender, so
// that both engines hold the same events), the answer of a query counted
// and summed, and the analyst's five queries in ZEQ beside their SQL twins.
//
// The library is the one in ZEQ_BENCH_LIBDUCKDB, else the npm package
// @duckdb/node-bindings-linux-x64 under ./node_modules,
// /work/duckdb_bench/node_modules or NODE_PATH, else the dynamic loader's
// own search.
//
// Threads: the benchmark's main thread; a Duck record is one connection.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "events_data.h"

namespace zeq_bench {

// Opaque handles and the result record as DuckDB's C interface lays them out
// (the record is filled by duckdb_query and only read through calls here).
using DuckHandle = void*;
// fetch_chunk takes this record by value, so its size and field order are part of that call. A
// field added, dropped or resized here would shift what the library reads.
struct DuckResult {
  uint64_t deprecated_column_count;
  uint64_t deprecated_row_count;
  uint64_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};
// Passed by value to append_timestamp; the count runs from 1970-01-01 00:00:00.
struct DuckTimestamp {
  int64_t micros;
};

// load_duckdb fills the function pointers once and duck_build sets db and con for each size.
// Nothing is released by a destructor, and duck_build overwrites both handles, so the caller
// disconnects con and then closes db before the next build.
struct Duck {
  void* library = nullptr;
  // The calls that return int give 0 for success.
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
  // Both value calls take the column before the row.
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

// F is deduced from the member that out points to, so the signature written in Duck is the one
// used for the call. dlsym matches by name alone: a signature that differs from the library's
// still compiles and binds.
template <typename F>
inline bool bind(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

// Lists the places in the order load_duckdb tries them, without checking that they exist.
inline std::vector<std::string> duckdb_candidates() {
  std::vector<std::string> paths;
  if (const char* given = std::getenv("ZEQ_BENCH_LIBDUCKDB")) paths.push_back(given);
  const std::string package = "/@duckdb/node-bindings-linux-x64/libduckdb.so";
  paths.push_back(std::filesystem::current_path().string() + "/node_modules" + package);
  paths.push_back("/work/duckdb_bench/node_modules" + package);
  if (const char* node_path = std::getenv("NODE_PATH")) {
    std::string list = node_path;
    size_t start = 0;
    while (start <= list.size()) {
      // The last entry has no colon after it, so find gives npos, which min cuts to the list's
      // length. For "/a:/b" the ends are 2 and 5, and start becomes 6, which stops the loop.
      // Uncut, npos + 1 would wrap to 0 and the scan would begin again.
      const size_t end = std::min(list.find(':', start), list.size());
      // An empty entry, as between the colons of "/a::/b", has end equal to start and is skipped.
      if (end > start) paths.push_back(list.substr(start, end - start) + package);
      start = end + 1;
    }
  }
  paths.push_back("libduckdb.so");
  return paths;
}

// False means the caller should run without DuckDB, whether no library opened or one lacked a
// call. The library is not closed again, since the pointers in Duck lead into it.
inline bool load_duckdb(Duck* d) {
  for (const std::string& path : duckdb_candidates()) {
    // Only names with a slash are tested as files. The bare libduckdb.so has to reach dlopen
    // untested, because the loader looks for it in its own directories.
    if (path.find('/') != std::string::npos && !std::filesystem::exists(path)) continue;
    // RTLD_NOW resolves the library's functions at load, so one with unmet dependencies fails here
    // and the next candidate gets its turn.
    d->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (d->library != nullptr) {
      std::printf("DuckDB: %s\n", path.c_str());
      break;
    }
  }
  if (d->library == nullptr) return false;
  void* l = d->library;
  // The chain stops at the first missing name and leaves the later pointers null, so the record
  // may be used only when all of them were bound.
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

inline bool duck_exec(Duck& d, const char* sql) {
  DuckResult r{};
  const bool ok = d.query(d.con, sql, &r) == 0;
  // The error text belongs to the result, so it is printed before destroy_result, which is due
  // after a failed query too.
  if (!ok) std::printf("DuckDB: %s: %s\n", sql, d.result_error(&r));
  d.destroy_result(&r);
  return ok;
}

// A fresh in-memory database at one thread holding the events rows.
inline bool duck_build(Duck& d, uint64_t rows) {
  if (d.open(nullptr, &d.db) != 0 || d.connect(d.db, &d.con) != 0) return false;
  if (!duck_exec(d, "SET threads=1")) return false;
  // Amounts are staged as whole cents, so the appender passes integers and the decimal column is
  // made in SQL below.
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
    // Julian day 2440589 at second 5 is one day past the epoch: 86400 + 5 = 86405 seconds,
    // appended as 86405000000 microseconds.
    const int64_t seconds = (int64_t{e.day} - kUnixEpochJulianDay) * 86400 + e.second;
    // The appender fills columns by position, so these calls must keep the column order of staged.
    d.append_int64(app, static_cast<int64_t>(e.id));
    d.append_timestamp(app, DuckTimestamp{seconds * 1000000});
    d.append_int64(app, static_cast<int64_t>(e.user));
    d.append_varchar(app, zeq_bench::kind_text(e.kind).c_str());
    d.append_int64(app, static_cast<int64_t>(e.cents));
    d.append_varchar(app, zeq_bench::note_text(e.note).c_str());
    if (d.appender_end_row(app) != 0) return false;
  }
  // Destroying the appender flushes the rows it still buffers, so this must come before events is
  // made from staged.
  d.appender_destroy(&app);
  // 12345 cents become 123.45.
  return duck_exec(d,
                   "CREATE TABLE events AS SELECT id, ts, user_id, kind, CAST(cents / 100.0 AS DECIMAL(18,2)) AS "
                   "amount, note FROM staged ORDER BY id") &&
         duck_exec(d, "DROP TABLE staged");
}

// ---- the answers -------------------------------------------------------------

// What a case's answer is compared on: its rows and a sum over one column.
struct Answer {
  // Stays false after a failed query, so same() cannot accept that answer.
  bool ok = false;
  uint64_t rows = 0;
  double total = 0;
};

// The engines may add the same doubles in different orders, so totals need only be close. At a
// total of 1,000,000 the allowance is 0.001 + 0.005 = 0.006. For a case that sums no column both
// totals are 0 and the row counts decide.
inline bool same(const Answer& a, const Answer& b) {
  return a.ok && b.ok && a.rows == b.rows &&
         std::fabs(a.total - b.total) <= 1e-9 * std::max(1.0, std::fabs(a.total)) + 0.005;
}

inline Answer duck_answer(Duck& d, const char* sql, int32_t column) {
  Answer a;
  DuckResult r{};
  if (d.query(d.con, sql, &r) != 0) {
    std::printf("DuckDB: %s: %s\n", sql, d.result_error(&r));
    d.destroy_result(&r);
    return a;
  }
  if (column >= 0) {
    // A result is read either through the value calls or chunk by chunk, not both, so each branch
    // keeps to one way.
    a.rows = d.row_count(&r);
    for (uint64_t row = 0; row < a.rows; ++row) a.total += d.value_double(&r, static_cast<uint64_t>(column), row);
  } else {
    for (;;) {
      DuckHandle chunk = d.fetch_chunk(r);
      if (chunk == nullptr) break;
      // 5000 rows might arrive as 2048 + 2048 + 904. Each chunk is the caller's to destroy.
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
  // Counted from 0 and used on both engines' results, so the column must stand at the same place
  // in the ZEQ and the SQL text.
  int32_t summed;  // the column whose numbers the answers are compared on; -1 rows only
};

// The position here is the K of --case, and the console benchmark times index 4 as CSV as well, so
// a reordering changes both. The top-10 sums amount because rows tied at the cut may differ
// between engines while their amounts do not.
inline constexpr QueryCase kCases[] = {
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

}  // namespace zeq_bench
