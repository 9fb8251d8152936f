// What the benchmarks share: scratch files in one temporary folder per run,
// removed with the side files a database (ours or SQLite's) may leave, the
// loop that writes a table's rows a page at a time through the batched row
// path, and the loop that times one prepared SQLite count. Benchmark threads
// only; the folder is made once, on first use, and left for the OS to clear.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "database/database.h"
#include "schema/row_image.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace zeq_bench {

// Runs argv with standard output into `out` (null: /dev/null) and standard
// error into /dev/null; the seconds it took, or a negative when it failed.
inline double run_timed(const std::vector<std::string>& args, const char* out = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int sink = open(out != nullptr ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (sink >= 0) dup2(sink, 1);
    if (null >= 0) dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed (%d): %s ...\n", WEXITSTATUS(status), args[0].c_str());
    return -1;
  }
  return took;
}

// One scratch folder a run, removed with everything in it when the run ends:
// the base files of large benchmarks take hundreds of megabytes.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/zeq-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string scratch_path(const char* name) {
  static const ScratchDir dir;
  if (dir.path().empty()) std::abort();  // never fall back to writing into /tmp itself
  return dir.path() + "/" + name;
}

// The console built beside the benchmarks: build/<preset>/zeq for
// build/<preset>/bench/<program>.
inline std::string console_tool(const char* self) {
  std::error_code ignored;
  const std::filesystem::path exe = std::filesystem::canonical(self, ignored);
  return (exe.parent_path().parent_path() / "zeq").string();
}

// The middle value (the upper one of an even count), or -1 for none.
inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

// The file and whatever journal, WAL or shared-memory file sits beside it.
inline void remove_all(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(path + "-wal", ignored);
  std::filesystem::remove(path + "-shm", ignored);
  std::filesystem::remove(path + "-journal", ignored);
}

// The rowmaps, the schema pages and a commit: what makes the tables just
// written durable.
inline bool commit_tables(zeq::Database& db) {
  bool moved = false;
  return zeq::save_changed_rowmaps(db, &moved).ok() && zeq::write_schema_pages(db).ok() &&
         zeq::commit_database(db).ok();
}

// Writes `count` rows into `table`, a page image held until it is full and
// then added to the catalog. `cells(i, values, states)` points values[c] at
// row i's cell c (storage the callback keeps until it is called again) and
// sets its state; `state_count` and `given_ids` go to append_row_batched.
template <typename Cells>
bool append_pages(zeq::Database& db, uint16_t table, uint64_t count, uint16_t state_count, bool given_ids,
                  Cells cells) {
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table);
  if (!rowmap.status.ok()) return false;
  std::vector<uint8_t> image(zeq::kPageBytes, 0);
  constexpr uint32_t kHeld = 0xFFFFFF00u;  // the held page's number until it is added
  uint32_t in_page = 0;
  auto flush = [&]() {
    if (in_page == 0) return true;
    zeq::Outcome<uint32_t> added = zeq::catalog_add_page(db.file, db.header, db.catalog, image.data(), table,
                                                         zeq::kPageKindData);
    if (!added.status.ok()) return false;
    zeq::DataPageHead head;
    zeq::read_data_page_head(image, &head);
    zeq::CatalogEntry* entry = zeq::cat_mut(db.catalog, added.value);
    entry->rows = head.rows;
    entry->free = static_cast<uint32_t>(zeq::kPageRecordAreaBytes - uint64_t{head.rows} * head.stride);
    if (!zeq::rowmap_move_page(*rowmap.value, kHeld, added.value)) return false;
    std::fill(image.begin(), image.end(), 0);
    in_page = 0;
    return true;
  };
  const uint32_t width = zeq::row_image_width(*zeq::schema_table_by_id(db.schema, table), nullptr, nullptr);
  const uint32_t per_page = static_cast<uint32_t>(zeq::kPageRecordAreaBytes / width);
  const uint8_t* values[16] = {};
  uint8_t states[16] = {};
  if (state_count > 16) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (in_page == per_page && !flush()) return false;
    if (in_page == 0) {
      zeq::DataPageHead head;
      head.stride = width;
      zeq::write_data_page_head(image, head);
    }
    cells(i, values, states);
    if (!zeq::append_row_batched(db.schema, *rowmap.value, table, image.size(), image.data(), kHeld, values, states,
                                 state_count, given_ids)
             .status.ok()) {
      return false;
    }
    ++in_page;
  }
  return flush();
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
