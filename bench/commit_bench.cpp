// Commits and opens. ZeqCommitOnePage: 1,000 commits that each change one
// row of one data page (the page moves to a shadow, its row-map page
// follows, the catalog copy is written and the header flipped, with the
// syncs of a durable commit), beside SQLite committing one-row transactions
// in WAL mode with synchronous=FULL, and beside the disk's raw limit (4 KiB
// pwrite + fdatasync in a loop), in the same run; syncs per commit are
// counted, with the bytes written per commit and the write lengths of one
// commit (on stderr), beside those same bytes written and synced raw
// (RawCommitBytesFdatasync). ZeqOpen: opening a
// database of 10,000 data pages in 100 tables, read-write and read-only;
// ZeqLoadCatalog: the catalog load alone, where the header checks sit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/le_fields.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "database/database.h"
#include "platform/file.h"
#include "storage/shadow_commit.h"
#include "schema/row_image.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::remove_all;
using zeq_bench::scratch_path;

// A data page of `rows` rows of the table, added with its row-map entries.
bool add_page(zeq::Database& db, uint16_t table_id, uint16_t rows) {
  const zeq::TableRecord* table = zeq::schema_table_by_id(db.schema, table_id);
  uint32_t width = zeq::row_image_width(*table, nullptr, nullptr);
  std::vector<uint8_t> image(zeq::kCatalogPageBytes, 0);
  std::vector<uint8_t> states(table->column_count, 0);
  std::vector<uint8_t> cell(1100, 0);
  std::vector<const uint8_t*> values(table->column_count, cell.data());
  for (uint16_t slot = 0; slot < rows; ++slot) {
    cell[0] = 8;
    std::memcpy(cell.data() + 2, &slot, sizeof(slot));
    if (!zeq::encode_row(width, image.data() + 64 + uint64_t{slot} * width, width, *table, nullptr, values.data(),
                         states.data(), table->column_count, nullptr)
             .ok()) {
      return false;
    }
  }
  zeq::DataPageHead head;
  head.rows = rows;
  head.stride = width;
  zeq::write_data_page_head(image, head);
  zeq::Outcome<uint32_t> page = zeq::catalog_add_page(db.file, db.header, db.catalog, image.data(), table_id,
                                                      zeq::kPageKindData);
  if (!page.status.ok()) return false;
  zeq::cat_mut(db.catalog, page.value)->rows = rows;
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return false;
  for (uint16_t slot = 0; slot < rows; ++slot) {
    zeq::RowMapEntry entry;
    entry.page = page.value;
    entry.slot = slot;
    if (!zeq::rowmap_add_row(*rowmap.value, entry).status.ok()) return false;
  }
  return true;
}

// What a run of commits wrote: bytes in all, and per sync phase (the bytes
// written before each sync of a commit), with the write lengths of one
// commit to show where they go.
struct WriteTally {
  uint64_t bytes = 0;
  uint32_t phase = 0;
  std::vector<uint64_t> phase_bytes;  // summed over the commits
  std::vector<uint64_t> one_commit;   // lengths of the writes of one commit, 0 marking a sync
  bool recording = false;
};
WriteTally tally;
// Bytes a durable one-row commit writes before each of its syncs, for the
// raw replay beside it.
std::vector<uint64_t> commit_phases;

void tally_write(void*, int, uint64_t, const void*, uint64_t length) {
  tally.bytes += length;
  if (tally.phase_bytes.size() <= tally.phase) tally.phase_bytes.resize(tally.phase + 1, 0);
  tally.phase_bytes[tally.phase] += length;
  if (tally.recording) tally.one_commit.push_back(length);
}
void tally_sync(void*, int) {
  ++tally.phase;
  if (tally.recording) tally.one_commit.push_back(0);
}

bool commit_everything(zeq::Database& db, bool schema_changed) {
  bool moved = false;
  if (!zeq::save_changed_rowmaps(db, &moved).ok()) return false;
  if ((moved || schema_changed) && !zeq::write_schema_pages(db).ok()) return false;
  return zeq::commit_database(db).ok();
}

void ZeqCommitOnePage(benchmark::State& state) {
  const std::string path = scratch_path("commit.zeq");
  remove_all(path);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) {
    state.SkipWithError("create_database failed");
    return;
  }
  zeq::Outcome<uint16_t> table = zeq::schema_add_table(&db.schema, "t", zeq::kTableKindOrdinary, zeq::kIdRuleNone);
  zeq::schema_add_column(&db.schema, "t", "n", 1);
  zeq::schema_add_column(&db.schema, "t", "s", 5);
  if (!table.status.ok() || !add_page(db, table.value, 100) || !commit_everything(db, true)) {
    state.SkipWithError("setting up the table failed");
    zeq::close_database(db);
    return;
  }
  std::vector<uint8_t> image(zeq::kCatalogPageBytes);
  uint64_t counter = 0;
  // An empty fault plan only counts the syncs; its observers tally the bytes.
  zeq::platform::FileFaultPlan plan;
  plan.before_write = &tally_write;
  plan.after_sync = &tally_sync;
  tally = WriteTally{};
  zeq::platform::file_fault_install(plan);
  for (auto _ : state) {
    tally.phase = 0;
    tally.recording = counter == 10;
    zeq::TableRowMap* rowmap = zeq::database_rowmap(db, table.value).value;
    const zeq::RowMapEntry* entry = zeq::rowmap_get(*rowmap, counter % 100);
    uint32_t page = entry->page;
    uint16_t slot = entry->slot;
    zeq::read_table_page(db.file, db.catalog, page, image.size(), image.data());
    uint32_t width = zeq::load_u32_le(image.size(), image.data(), 2);
    std::memcpy(image.data() + 64 + uint64_t{slot} * width + 18, &counter, sizeof(counter));
    zeq::Outcome<uint32_t> landed = zeq::shadow_write_page(db.file, db.header, db.catalog, page, image.data());
    if (!landed.status.ok() || !zeq::rowmap_move_page(*rowmap, page, landed.value) || !commit_everything(db, false)) {
      state.SkipWithError("a commit failed");
      break;
    }
    ++counter;
  }
  const uint32_t syncs = zeq::platform::file_fault_counters().syncs;
  zeq::platform::file_fault_clear();
  const double commits = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  state.counters["bytes_per_commit"] = static_cast<double>(tally.bytes) / commits;
  // The phases that end in a sync; bytes after a commit's last sync are
  // written with the first phase of the replay.
  commit_phases.clear();
  const uint64_t phases = static_cast<uint64_t>(static_cast<double>(syncs) / commits);
  for (uint64_t i = 0; i < tally.phase_bytes.size(); ++i) {
    const auto b = static_cast<uint64_t>(static_cast<double>(tally.phase_bytes[i]) / commits);
    if (i < phases) {
      commit_phases.push_back(b);
    } else if (!commit_phases.empty()) {
      commit_phases.front() += b;
    }
  }
  std::string shape;
  for (uint64_t length : tally.one_commit) {
    shape.append(length == 0 ? " | sync |" : " ");
    if (length != 0) shape.append(std::to_string(length));
  }
  std::fprintf(stderr, "one commit's writes (bytes):%s\n", shape.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  state.counters["syncs_per_commit"] = static_cast<double>(syncs) /
                                       static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  zeq::close_database(db);
  remove_all(path);
}
BENCHMARK(ZeqCommitOnePage)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The disk's own limit in the same run: 4 KiB written and synced with
// fdatasync, in one file, as a commit's syncs would be.
void RawPwriteFdatasync(benchmark::State& state) {
  const std::string path = scratch_path("raw.bin");
  remove_all(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> block(4096, 0x5A);
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(block.data(), &counter, sizeof(counter));
    if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>((counter % 64) * block.size())) !=
            static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("pwrite or fdatasync failed");
      break;
    }
    ++counter;
  }
  state.counters["syncs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  ::close(fd);
  remove_all(path);
}
BENCHMARK(RawPwriteFdatasync)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The raw rate of a one-row commit's own bytes: what ZeqCommitOnePage wrote
// before each of its syncs, written at the file's end and synced with
// fdatasync in the same order, in the same run.
void RawCommitBytesFdatasync(benchmark::State& state) {
  if (commit_phases.empty()) return state.SkipWithError("ZeqCommitOnePage has not run");
  const std::string path = scratch_path("raw_phases.bin");
  remove_all(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return state.SkipWithError("open failed");
  uint64_t largest = 0;
  for (uint64_t b : commit_phases) largest = std::max(largest, b);
  std::vector<uint8_t> block(largest > 0 ? largest : 1, 0x5A);
  uint64_t offset = 0;
  for (auto _ : state) {
    for (uint64_t b : commit_phases) {
      std::memcpy(block.data(), &offset, sizeof(offset));
      if ((b > 0 && ::pwrite(fd, block.data(), b, static_cast<off_t>(offset)) != static_cast<ssize_t>(b)) ||
          ::fdatasync(fd) != 0) {
        state.SkipWithError("pwrite or fdatasync failed");
        break;
      }
      offset = (offset + b) % (uint64_t{256} << 20);
    }
  }
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  state.counters["syncs_per_commit"] = static_cast<double>(commit_phases.size());
  ::close(fd);
  remove_all(path);
}
BENCHMARK(RawCommitBytesFdatasync)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

#if ZEQ_HAVE_SQLITE3
void SqliteCommitOneRow(benchmark::State& state) {
  const std::string path = scratch_path("commit.sqlite");
  remove_all(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open failed");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(n INTEGER, s TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, 'row')", -1, &insert, nullptr);
  int64_t counter = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, counter++);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("COMMIT failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  remove_all(path);
}
BENCHMARK(SqliteCommitOneRow)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

// 100 tables of 100 data pages each, 20 rows a page.
const std::string& large_database() {
  static const std::string path = [] {
    std::string made = scratch_path("large.zeq");
    remove_all(made);
    zeq::Database db;
    if (!zeq::create_database(made.c_str(), &db).ok()) return std::string();
    for (int t = 0; t < 100; ++t) {
      std::string name = "table" + std::to_string(t);
      zeq::Outcome<uint16_t> table = zeq::schema_add_table(&db.schema, name.c_str(), zeq::kTableKindOrdinary,
                                                           zeq::kIdRuleNone);
      zeq::schema_add_column(&db.schema, name.c_str(), "n", 1);
      zeq::schema_add_column(&db.schema, name.c_str(), "s", 5);
      for (int p = 0; p < 100; ++p) {
        if (!table.status.ok() || !add_page(db, table.value, 20)) return std::string();
      }
    }
    bool ok = commit_everything(db, true);
    zeq::close_database(db);
    return ok ? made : std::string();
  }();
  return path;
}

void ZeqOpen(benchmark::State& state) {
  const std::string& path = large_database();
  if (path.empty()) {
    state.SkipWithError("building the database failed");
    return;
  }
  const bool read_only = state.range(0) != 0;
  for (auto _ : state) {
    zeq::Database db;
    if (!zeq::open_database(path.c_str(), read_only, &db).ok()) {
      state.SkipWithError("open_database failed");
      break;
    }
    benchmark::DoNotOptimize(db.catalog.current);
    zeq::close_database(db);
  }
  state.SetLabel(read_only ? "read-only, 10,000 pages, 100 tables" : "read-write, 10,000 pages, 100 tables");
}
BENCHMARK(ZeqOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of the open that the header and entry checks sit in: page 0 and
// the current catalog copy of the same database, loaded into a holder.
void ZeqLoadCatalog(benchmark::State& state) {
  const std::string& path = large_database();
  zeq::FileRecord file;
  zeq::FileHeader header;
  if (path.empty() || !zeq::open_file_read_only(path.c_str(), &file, &header).ok()) {
    state.SkipWithError("opening the database failed");
    return;
  }
  for (auto _ : state) {
    zeq::CatalogHolder holder;
    if (!zeq::load_catalog(file, header, &holder).ok()) {
      state.SkipWithError("load_catalog failed");
      break;
    }
    benchmark::DoNotOptimize(holder.current);
    zeq::free_catalog_holder(holder);
  }
  zeq::file_close(file);
  state.SetLabel("10,001 entries");
}
BENCHMARK(ZeqLoadCatalog)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
