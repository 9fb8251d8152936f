// Commits and opens. ZeqCommitOnePage: 1,000 commits that each change one
// row of one data page (the page moves to a shadow, its row-map page
// follows, the catalog copy is written and the header flipped, with the
// syncs of a durable commit), beside SQLite committing one-row transactions
// in WAL mode with synchronous=FULL, and beside the disk's raw limit (4 KiB
// pwrite + fdatasync in a loop), in the same run; syncs per commit are
// counted, with the bytes written per commit and the write lengths of one
// commit (on stderr), beside those same bytes written and synced raw
// (RawCommitBytesFdatasync). ZeqHostInsertOneRow: durable one-row inserts
// through zeq.h into tables of 100,000 to 4,000,000 rows beside SQLite's, with
// bytes and CPU per commit and the ratios at the end, on the handle that
// loaded the table, on one opened on it afterwards and with one watch on the
// table (whose commits also evaluate it). ZeqOpen: opening a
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
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ratio_reporter.h"
#include "core/le_fields.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "database/database.h"
#include "platform/file.h"
#include "storage/shadow_commit.h"
#include "schema/row_image.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "zeq.h"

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
  // The map first, as the write path takes it: a table with data pages and no
  // stored map reads as damaged.
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table_id);
  if (!rowmap.status.ok()) return false;
  zeq::Outcome<uint32_t> page = zeq::catalog_add_page(db.file, db.header, db.catalog, image.data(), table_id,
                                                      zeq::kPageKindData);
  if (!page.status.ok()) return false;
  zeq::cat_mut(db.catalog, page.value)->rows = rows;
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

void start_tally() {
  // An empty fault plan only counts the syncs; its observers tally the bytes.
  zeq::platform::FileFaultPlan plan;
  plan.before_write = &tally_write;
  plan.after_sync = &tally_sync;
  tally = WriteTally{};
  zeq::platform::file_fault_install(plan);
}

// Ends a tally: the counters, the write lengths of the recorded commit on
// stderr, and the bytes written before each sync of a commit (bytes after a
// commit's last sync go with the first phase, as the next commit's first sync
// covers them), for a raw replay.
std::vector<uint64_t> finish_tally(benchmark::State& state, const char* what) {
  const uint32_t syncs = zeq::platform::file_fault_counters().syncs;
  zeq::platform::file_fault_clear();
  const double commits = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  state.counters["bytes_per_commit"] = static_cast<double>(tally.bytes) / commits;
  std::vector<uint64_t> phases_out;
  const uint64_t phases = static_cast<uint64_t>(static_cast<double>(syncs) / commits);
  for (uint64_t i = 0; i < tally.phase_bytes.size(); ++i) {
    const auto b = static_cast<uint64_t>(static_cast<double>(tally.phase_bytes[i]) / commits);
    if (i < phases) {
      phases_out.push_back(b);
    } else if (!phases_out.empty()) {
      phases_out.front() += b;
    }
  }
  std::string shape;
  for (uint64_t length : tally.one_commit) {
    shape.append(length == 0 ? " | sync |" : " ");
    if (length != 0) shape.append(std::to_string(length));
  }
  std::fprintf(stderr, "%s's writes (bytes):%s\n", what, shape.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  state.counters["syncs_per_commit"] = static_cast<double>(syncs) / commits;
  return phases_out;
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
  start_tally();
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
  commit_phases = finish_tally(state, "one commit");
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

// The bytes a benchmark's commits wrote before each of their syncs, written
// at the file's end and synced with fdatasync in the same order, in the same
// run: the raw rate of those commits' own bytes.
void replay_phases(benchmark::State& state, const std::vector<uint64_t>& phases, const char* source) {
  if (phases.empty()) return state.SkipWithError((std::string(source) + " has not run").c_str());
  const std::string path = scratch_path("raw_phases.bin");
  remove_all(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return state.SkipWithError("open failed");
  uint64_t largest = 0;
  for (uint64_t b : phases) largest = std::max(largest, b);
  std::vector<uint8_t> block(largest > 0 ? largest : 1, 0x5A);
  uint64_t offset = 0;
  for (auto _ : state) {
    for (uint64_t b : phases) {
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
  state.counters["syncs_per_commit"] = static_cast<double>(phases.size());
  ::close(fd);
  remove_all(path);
}

void RawCommitBytesFdatasync(benchmark::State& state) { replay_phases(state, commit_phases, "ZeqCommitOnePage"); }
BENCHMARK(RawCommitBytesFdatasync)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Durable single-row inserts as a host makes them (zeq_batch_begin, the
// row calls, zeq_commit) into a table of the events shape that holds 100,000,
// 1,000,000 or 4,000,000 rows, beside SQLite (WAL, synchronous=FULL) taking
// the same inserts into a table of the same shape and size, in the same run
// and one size after the other. Both report the bytes handed to write calls
// per commit and the bytes the kernel charged to the disk for them
// (/proc/self/io wchar and write_bytes; the kernel charges a whole page-cache
// folio, up to 256 KiB after a large read, for a write of a few bytes into
// it, so the second overstates what reaches the device); the CPU column is
// the CPU time of one commit. The
// ratios of the pairs are printed at the end. ZeqHostInsertOneRow also shows
// one commit's write lengths on stderr and what the file grew by per commit.
// In the order they come, a commit writes: the head block and the tail of
// the table's last data page (raw while it has room) into the frame it held
// two commits ago; the changed blocks of the last row-map page, whose
// catalog entry carries the table's counters (no table record is written);
// the lease; the header marked; the
// changed blocks of the catalog copy page (the moved entries and the
// trailer); the first sync; the flip; the second sync; the cleared header,
// the stamp and the lease released.
struct ProcessIo {
  uint64_t handed = 0;  // wchar
  uint64_t disk = 0;    // write_bytes
};
ProcessIo process_io_so_far() {
  ProcessIo out;
  FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return out;
  char line[128];
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "wchar: %llu", &value) == 1) out.handed = value;
    if (std::sscanf(line, "write_bytes: %llu", &value) == 1) out.disk = value;
  }
  std::fclose(f);
  return out;
}

void count_io_since(benchmark::State& state, const ProcessIo& before) {
  const ProcessIo after = process_io_so_far();
  const double commits = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  state.counters["bytes_per_commit"] = static_cast<double>(after.handed - before.handed) / commits;
  state.counters["disk_bytes_per_commit"] = static_cast<double>(after.disk - before.disk) / commits;
}

// The host's row: the same values for both engines.
struct EventRow {
  std::string kind;
  std::string note;
  explicit EventRow(uint64_t i) : kind("kind_" + std::to_string(i % 100)), note("note " + std::to_string(i % 1000)) {}
};

bool zeq_put_event(ZeqDb* db, uint64_t i) {
  const EventRow row(i);
  return zeq_row_create(db, "events") == 0 && zeq_set_id(db, 0, i + 1) == 0 &&
         zeq_set_date_time(db, 1, 20000 + static_cast<int32_t>(i % 365), 12, 0, 0) == 0 &&
         zeq_set_number(db, 2, static_cast<double>(i % 5000)) == 0 && zeq_set_text(db, 3, row.kind.c_str()) == 0 &&
         zeq_set_number_bid(db, 4, zeq_decimal_from_parts(0, i % 100000, -2)) == 0 &&
         zeq_set_text(db, 5, row.note.c_str()) == 0 && zeq_insert_row(db) >= 0;
}

std::map<int64_t, std::vector<uint64_t>> host_phases;  // by table size

// reopen: the timed commits go through a handle opened on the loaded file,
// as a host that appends to an existing database does: its row map is read
// range by range, not held whole from the load. watched: one watch on the
// table, whose condition the new rows never meet, is evaluated at each commit.
void host_insert_one_row(benchmark::State& state, bool reopen, bool watched = false) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  const std::string path = scratch_path("host_insert.zeq");
  remove_all(path);
  ZeqDb* db = zeq_create(path.c_str());
  bool ok = db != nullptr && zeq_set_timezone_offset(db, 0) == 0 &&
            zeq_dsl_exec(db,
                         "table/create events [id: number ts: datetime user_id: number kind: text amount: number "
                         "[decimals: 2] note: text]",
                         -1) >= 0 &&
            zeq_batch_begin(db) == 0;
  for (uint64_t i = 0; ok && i < rows; ++i) ok = zeq_put_event(db, i);
  ok = ok && zeq_commit(db) == 0;
  ok = ok &&
       (!watched || zeq_dsl_exec(db, "watch/create big [from events where [user_id > 999999]] [limit: 10]", -1) >= 0);
  if (ok && reopen) {
    zeq_close(db);
    db = zeq_open(path.c_str());
    ok = db != nullptr && zeq_set_timezone_offset(db, 0) == 0;
  }
  if (!ok) {
    state.SkipWithError("loading the table failed");
    if (db != nullptr) zeq_close(db);
    remove_all(path);
    return;
  }
  uint64_t next = rows;
  std::error_code ignored;
  const auto size_before = std::filesystem::file_size(path, ignored);
  start_tally();
  const ProcessIo io_before = process_io_so_far();
  for (auto _ : state) {
    tally.phase = 0;
    tally.recording = next == rows + 10;
    if (zeq_batch_begin(db) != 0 || !zeq_put_event(db, next) || zeq_commit(db) != 0) {
      state.SkipWithError(zeq_last_error_message(db));
      break;
    }
    ++next;
  }
  count_io_since(state, io_before);
  const std::vector<uint64_t> phases = finish_tally(state, reopen    ? "one host insert after an open"
                                                           : watched ? "one watched host insert"
                                                                     : "one host insert");
  if (!reopen && !watched) host_phases[state.range(0)] = phases;
  // What the file grew by per commit: the rows' own bytes are some 40 each.
  const auto size_after = std::filesystem::file_size(path, ignored);
  state.counters["file_growth_per_commit"] = (static_cast<double>(size_after) - static_cast<double>(size_before)) /
                                             static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  zeq_close(db);
  remove_all(path);
}

void ZeqHostInsertOneRow(benchmark::State& state) { host_insert_one_row(state, false); }
void ZeqHostInsertOneRowAfterOpen(benchmark::State& state) { host_insert_one_row(state, true); }
void ZeqHostInsertOneRowOneWatch(benchmark::State& state) { host_insert_one_row(state, false, true); }

void RawHostInsertBytesFdatasync(benchmark::State& state) {
  replay_phases(state, host_phases[state.range(0)], "ZeqHostInsertOneRow");
}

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

void SqliteInsertOneRow(benchmark::State& state) {
  const auto rows = static_cast<uint64_t>(state.range(0));
  const std::string path = scratch_path("host_insert.sqlite");
  remove_all(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return state.SkipWithError("sqlite3_open failed");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE events(id INTEGER PRIMARY KEY, ts TEXT, user_id INTEGER, kind TEXT, amount REAL, "
               "note TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO events VALUES (?1, '2024-01-01 12:00:00', ?2, ?3, ?4, ?5)", -1, &insert, nullptr);
  auto put = [&](uint64_t i) {
    const EventRow row(i);
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i + 1));
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(i % 5000));
    sqlite3_bind_text(insert, 3, row.kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 4, static_cast<double>(i % 100000) / 100.0);
    sqlite3_bind_text(insert, 5, row.note.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    return rc == SQLITE_DONE;
  };
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  bool ok = true;
  for (uint64_t i = 0; ok && i < rows; ++i) ok = put(i);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  uint64_t next = rows;
  const ProcessIo io_before = process_io_so_far();
  for (auto _ : state) {
    if (!ok || !put(next++)) {
      state.SkipWithError("an insert failed");
      break;
    }
  }
  count_io_since(state, io_before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  remove_all(path);
}
#endif

constexpr int64_t kHostTableSizes[] = {100000, 1000000, 4000000};

// Registered one table size after the other, zeq then SQLite, so that each
// pair meets the disk in the same minute.
void register_host_inserts() {
  for (int64_t rows : kHostTableSizes) {
    benchmark::RegisterBenchmark("ZeqHostInsertOneRow", ZeqHostInsertOneRow)
        ->Arg(rows)
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ZeqHostInsertOneRowAfterOpen", ZeqHostInsertOneRowAfterOpen)
        ->Arg(rows)
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("ZeqHostInsertOneRowOneWatch", ZeqHostInsertOneRowOneWatch)
        ->Arg(rows)
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("RawHostInsertBytesFdatasync", RawHostInsertBytesFdatasync)
        ->Arg(rows)
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
#if ZEQ_HAVE_SQLITE3
    benchmark::RegisterBenchmark("SqliteInsertOneRow", SqliteInsertOneRow)
        ->Arg(rows)
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
#endif
  }
}

// The console table, then each table size's zeq commit rate as a share of
// SQLite's and of the raw replay of its own bytes, and its bytes per commit
// against SQLite's.
class HostInsertReporter : public zeq_bench::TimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    TimesReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto bytes = run.counters.find("disk_bytes_per_commit");
      if (bytes != run.counters.end()) disk_bytes_[run.benchmark_name()] = bytes->second.value;
    }
  }
  void print_ratios() const {
    for (int64_t rows : kHostTableSizes) {
      const double zeq = time_of(run_name("ZeqHostInsertOneRow", rows));
      const double opened = time_of(run_name("ZeqHostInsertOneRowAfterOpen", rows));
      const double watched = time_of(run_name("ZeqHostInsertOneRowOneWatch", rows));
      const double sqlite = time_of(run_name("SqliteInsertOneRow", rows));
      const double raw = time_of(run_name("RawHostInsertBytesFdatasync", rows));
      if (zeq <= 0) continue;
      std::printf("one-row commit into %lld rows:", static_cast<long long>(rows));
      if (sqlite > 0) std::printf(" %.2fx SQLite WAL/FULL", sqlite / zeq);
      if (sqlite > 0 && opened > 0) std::printf(" (%.2fx after an open)", sqlite / opened);
      if (sqlite > 0 && watched > 0) std::printf(" (%.2fx with one watch)", sqlite / watched);
      if (raw > 0) std::printf(", %.2fx the raw replay of its writes", raw / zeq);
      const double zeq_bytes = bytes_of(run_name("ZeqHostInsertOneRow", rows));
      const double sqlite_bytes = bytes_of(run_name("SqliteInsertOneRow", rows));
      if (zeq_bytes > 0 && sqlite_bytes > 0) {
        std::printf("; %.0f disk bytes a commit against SQLite's %.0f", zeq_bytes, sqlite_bytes);
      }
      std::printf("\n");
    }
  }

 private:
  static std::string run_name(const char* benchmark, int64_t rows) {
    char name[96];
    std::snprintf(name, sizeof name, "%s/%lld/iterations:300/real_time", benchmark, static_cast<long long>(rows));
    return name;
  }
  double time_of(const std::string& name) const {
    auto it = times().find(name);
    return it == times().end() ? 0 : it->second;
  }
  double bytes_of(const std::string& name) const {
    auto it = disk_bytes_.find(name);
    return it == disk_bytes_.end() ? 0 : it->second;
  }
  std::map<std::string, double> disk_bytes_;
};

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_host_inserts();
  HostInsertReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
