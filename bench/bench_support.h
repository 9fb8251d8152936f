// What the benchmarks share: scratch files in one temporary folder per run,
// removed with the side files a database (ours or SQLite's) may leave, and
// the loop that times one prepared SQLite count. Benchmark threads only;
// the folder is made once, on first use, and left for the OS to clear.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace zeq_bench {

inline std::string scratch_path(const char* name) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/zeq-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir + "/" + name;
}

// The file and whatever journal, WAL or shared-memory file sits beside it.
inline void remove_all(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(path + "-wal", ignored);
  std::filesystem::remove(path + "-shm", ignored);
  std::filesystem::remove(path + "-journal", ignored);
}

#if ZEQ_HAVE_SQLITE3
// A new SQLite file in the scratch folder set up for bulk loads and scans:
// no journal, no syncs, a 400 MB page cache.
inline sqlite3* open_bulk_sqlite(const char* name) {
  const std::string path = scratch_path(name);
  std::filesystem::remove(path);
  sqlite3* s = nullptr;
  sqlite3_open(path.c_str(), &s);
  sqlite3_exec(s, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-400000;", nullptr, nullptr,
               nullptr);
  return s;
}

// Times one `SELECT count(*) …` over `rows` rows, the count shown as "rows".
inline void sqlite_count(benchmark::State& state, sqlite3* db, const char* sql, uint64_t rows) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  int64_t found = 0;
  for (auto _ : state) {
    sqlite3_step(stmt);
    found = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
#endif

}  // namespace zeq_bench
