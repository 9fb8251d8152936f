// Lookups, unique checks and id numbering on large tables, each beside the
// SQLite operation a user would compare it with, in the same run:
//  - ZeqFindRowById / SqliteRowidLookup: one id looked up in a table of 1M
//    rows (SQLite: a prepared rowid SELECT with mmap on);
//  - ZeqCommitCheckText/1M and /4M: the commit-time check of a one-row
//    commit into a table with a unique text column, with the handle's key
//    filters in place (a handle's first check, which reads every page
//    plainly, is the counter first_check_ms; its second, which builds the
//    filters, building_check_ms); beside them
//    SqliteInsertUnique/1M and /4M, one row inserted under a UNIQUE text
//    index inside an open transaction, and the ratio printed at the end
//    against the goal of 1 ms;
//  - ZeqCommitCheckTextFresh/1M and /4M: the same check as a fresh
//    handle's first (a one-shot process's only) check meets it: a new
//    cache each time, the key index read from the sidecar a first check
//    kept (that first check, which reads every page and keeps their keys,
//    is the counter keeping_check_ms), beside SqliteInsertUnique;
//  - ProcessInsertUnique: whole processes, as a user runs them: one
//    `zeq exec --file` of a one-row insert into a table of 1M rows with a
//    unique text column, beside one `sqlite3 db "insert ..."` under a
//    UNIQUE column, alternating, medians; the first zeq process (no
//    sidecar yet: it reads every page and keeps the key index) apart;
//  - ZeqCommitCheckText100k, ZeqCommitCheckManualId(100k): the same on 100k
//    rows, and under writer-given ids (the id fast path: only pages whose id
//    range admits the new id are read);
//  - ZeqCheckColumnUnique / SqliteCreateUniqueIndex: validating a unique
//    column over 100k rows beside CREATE UNIQUE INDEX;
//  - ZeqNumberRows / SqliteNumberRows: giving 1M rows without an id their
//    ids inside one transaction beside UPDATE ... SET id = rowid.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ratio_reporter.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/commit_unique_check.h"
#include "database/database.h"
#include "database/version_pins.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "storage/shadow_commit.h"
#include "storage/snapshot.h"
#include "table/id_rules.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/unique_constraints.h"
#include "table/unique_lookups.h"
#include "stats/sidecar_io.h"
#include "stats/unique_index_store.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::remove_all;
using zeq_bench::run_timed;
using zeq_bench::scratch_path;

// A table "t" (id number, name text16 unique) of `rows` rows written page by
// page: ids 1..rows (none when `with_ids` is false), names "n<id>".
struct BigTable {
  zeq::Database db;
  uint16_t t = 0;
  // Set by the last statement of the constructor, so a failure at any earlier step leaves it
  // false. Callers must test it before they use the table.
  bool ok = false;
  std::string path;
  BigTable(const char* file, uint64_t rows, bool with_ids, uint8_t rule) {
    path = scratch_path(file);
    // Clears what an earlier run left under the same name, including the statistics sidecar, which
    // would otherwise describe a table that no longer exists.
    remove_all(path);
    std::filesystem::remove(path + ".zeq-stats");
    if (!zeq::create_database(path.c_str(), &db).ok()) return;
    zeq::Outcome<uint16_t> table = zeq::schema_add_table(&db.schema, "t", zeq::kTableKindOrdinary, rule);
    if (!table.status.ok() || !zeq::schema_add_column(&db.schema, "t", "id", 1).ok() ||
        !zeq::schema_add_column(&db.schema, "t", "name", 4).ok()) {
      return;
    }
    t = table.value;
    zeq::TableRecord* record = zeq::schema_table_by_id(db.schema, t);
    // Column 1 is name, because id was added first as column 0. The column checks further down
    // pass the same index 1.
    record->columns[1].flags = zeq::kColumnFlagUnique;
    // The row width depends on the columns, so it is computed after both have been added. The
    // number of rows that fit on a page follows from it.
    const uint32_t width = zeq::row_image_width(*record, nullptr, nullptr);
    const uint32_t per_page = zeq::page_row_capacity(width);
    zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, t);
    if (!rowmap.status.ok()) return;
    std::vector<uint8_t> image(zeq::kCatalogPageBytes);
    uint64_t next = 1;
    // Each pass fills one page. If a page held 100 rows, 250 rows would give pages of 100, 100 and
    // 50: at the last one next is 201, and 250 - 201 + 1 = 50 rows remain.
    while (next <= rows) {
      // The image buffer is reused, so without clearing it a shorter last page would still carry
      // rows of the page before.
      std::fill(image.begin(), image.end(), 0);
      const uint16_t count = static_cast<uint16_t>(std::min<uint64_t>(per_page, rows - next + 1));
      for (uint16_t slot = 0; slot < count; ++slot, ++next) {
        uint8_t id[8];
        zeq::store_u64_le(8, id, 0, next);
        uint8_t name[18] = {};
        // The text starts at byte 2 and its length goes into byte 0. For id 1000000 the text is
        // "n1000000", so the length is 8 and the text fills bytes 2 to 9. The 16 bytes available
        // also cover the longest name used here and its terminating zero.
        const int n = std::snprintf(reinterpret_cast<char*>(name) + 2, 16, "n%llu",
                                    static_cast<unsigned long long>(next));
        name[0] = static_cast<uint8_t>(n);
        const uint8_t* values[2] = {id, name};
        // State 0 goes with a value that is present and state 2 with an id left out. The name is
        // present in every row.
        const uint8_t states[2] = {static_cast<uint8_t>(with_ids ? 0 : 2), 0};
        // Rows start at byte 64 of the page and follow each other without gaps. With a width of
        // 40, slot 3 would start at 64 + 3 * 40 = 184.
        if (!zeq::encode_row(width, image.data() + 64 + uint64_t{slot} * width, width, *record, nullptr, values, states,
                             2, nullptr)
                 .ok()) {
          return;
        }
      }
      // The head must be in the image before catalog_add_page is given the bytes. Its row count
      // and stride are the values used to place the rows above.
      zeq::DataPageHead head;
      head.rows = count;
      head.stride = width;
      zeq::write_data_page_head(image, head);
      zeq::Outcome<uint32_t> page = zeq::catalog_add_page(db.file, db.header, db.catalog, image.data(), t,
                                                          zeq::kPageKindData);
      if (!page.status.ok()) return;
      // These fields repeat for the catalog what the page holds, so they must agree with the rows
      // just written. next is already one past the last row: after a first page of 100 rows it is
      // 101, giving low 1 and high 100. Without ids, low is the largest value and high is 0, a
      // range that contains no id.
      zeq::CatalogEntry* entry = zeq::cat_mut(db.catalog, page.value);
      entry->rows = count;
      entry->free = static_cast<uint32_t>(zeq::kPageRecordAreaBytes - uint64_t{count} * width);
      entry->low = with_ids ? next - count : ~uint64_t{0};
      entry->high = with_ids ? next - 1 : 0;
      // Adds the rows to the map in the order they were written, so the map's order follows the
      // ids.
      for (uint16_t slot = 0; slot < count; ++slot) {
        zeq::RowMapEntry mapped;
        mapped.page = page.value;
        mapped.slot = slot;
        if (!zeq::rowmap_add_row(*rowmap.value, mapped).status.ok()) return;
      }
    }
    // The next id continues after the rows written here. With none given, numbering starts at 1.
    record->next_id = with_ids ? rows + 1 : 1;
    bool moved = false;
    // The changed row maps are saved first, then the schema pages, and the commit comes last. The
    // && chain prevents a commit after a failed save.
    ok = zeq::save_changed_rowmaps(db, &moved).ok() && zeq::write_schema_pages(db).ok() &&
         zeq::commit_database(db).ok();
  }
  ~BigTable() { zeq::close_database(db); }
  // Takes the value without looking at the status, so call it only on a table whose ok is true.
  zeq::TableRowMap& rowmap() { return *zeq::database_rowmap(db, t).value; }
};

// A transaction that is always rolled back.
struct Rollback {
  zeq::Database& db;
  zeq::CatalogSnapshot snapshot;
  std::unique_ptr<zeq::VersionPinSet> set = std::make_unique<zeq::VersionPinSet>();
  // Must be constructed before the first change, since whatever it records here is the state the
  // destructor returns to.
  explicit Rollback(zeq::Database& d) : db(d) {
    (void)zeq::open_catalog_snapshot(&snapshot, db.catalog, db.header, &db.schema);
    (void)zeq::snapshot_copy_schema(snapshot, db.schema);
    zeq::begin_snapshot(db, *set);
  }
  // Puts back the catalog, header and schema first, then the pinned versions, whose call is passed
  // the schema that the first call has handled. Running this in a destructor means that early
  // returns undo their changes as well.
  ~Rollback() {
    zeq::restore_catalog_snapshot(snapshot, db.catalog, &db.header, &db.schema);
    zeq::restore_pinned_versions(db, db.schema, *set);
  }
};

constexpr uint64_t kMillion = 1000000;

void ZeqFindRowById(benchmark::State& state) {
  // Static, because the library may call a benchmark function several times while it settles the
  // iteration count. The table is built only on the first of these calls, outside the timed loop.
  static BigTable table("lookup.zeq", kMillion, true, zeq::kIdRuleManual);
  if (!table.ok) return state.SkipWithError("building the table failed");
  zeq::TableContext context{&table.db.file, &table.db.catalog, &table.db.schema, &table.rowmap()};
  // The seed is fixed and SqliteRowidLookup uses the same one, so both sides look up the same
  // sequence of ids. 1 + rng() % kMillion lies between 1 and 1000000, and each of those ids
  // exists.
  std::mt19937_64 rng(1);
  uint64_t found = 0;
  for (auto _ : state) {
    zeq::RowLookupResult r = zeq::find_row_by_id_value(context, table.t, 1 + rng() % kMillion, nullptr);
    found += r.found;
  }
  // Because every id drawn exists, the hits must equal the iterations. A lower count means that
  // the timing covers failed lookups.
  if (found != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(ZeqFindRowById)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
// Builds the SQLite counterpart with the same "n<i>" names. k is the rowid and is always set; id
// is an ordinary column that stays NULL when with_ids is false, which gives SqliteNumberRows
// something to fill. Returns null only if the database cannot be opened.
sqlite3* sqlite_table(const char* file, uint64_t rows, bool with_ids, bool unique_index) {
  const std::string path = scratch_path(file);
  remove_all(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return nullptr;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA mmap_size=1073741824;", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db,
               unique_index ? "CREATE TABLE t(k INTEGER PRIMARY KEY, id INTEGER, name TEXT UNIQUE)"
                            : "CREATE TABLE t(k INTEGER PRIMARY KEY, id INTEGER, name TEXT)",
               nullptr, nullptr, nullptr);
  // One transaction around all inserts, since otherwise each row would be committed by itself and
  // building a million rows would take far longer.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  char name[32];
  for (uint64_t i = 1; i <= rows; ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    if (with_ids) {
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i));
    } else {
      sqlite3_bind_null(insert, 2);
    }
    std::snprintf(name, sizeof name, "n%llu", static_cast<unsigned long long>(i));
    // SQLITE_TRANSIENT makes SQLite copy the text, because the name buffer is overwritten for the
    // next row.
    sqlite3_bind_text(insert, 3, name, -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

void SqliteRowidLookup(benchmark::State& state) {
  static sqlite3* db = sqlite_table("lookup.sqlite", kMillion, true, false);
  if (db == nullptr) return state.SkipWithError("building the table failed");
  sqlite3_stmt* select = nullptr;
  // Prepared once outside the loop, so an iteration covers binding, stepping and resetting but no
  // SQL parsing.
  sqlite3_prepare_v2(db, "SELECT name FROM t WHERE k = ?1", -1, &select, nullptr);
  std::mt19937_64 rng(1);
  uint64_t found = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(1 + rng() % kMillion));
    found += sqlite3_step(select) == SQLITE_ROW;
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (found != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(SqliteRowidLookup)->Unit(benchmark::kMicrosecond);
#endif

// One new row appended inside a rolled-back transaction, then the check;
// with a cache, the first check (which builds the filters) is timed apart.
void commit_check(benchmark::State& state, BigTable& table, uint8_t enforce, bool given_id, bool cached = false) {
  if (!table.ok) return state.SkipWithError("building the table failed");
  // Undoes the append on every way out of this function. The tables are static and shared between
  // calls, so they must come back with their original rows.
  Rollback txn(table.db);
  zeq::TxnState txn_state;
  zeq::TableRowMap& rowmap = table.rowmap();
  // The covered value is taken before append_row runs, so it marks where the table ended before
  // the transaction added its row.
  txn_state.touched[0] = zeq::TxnTouchedTable{table.t, rowmap.version->covered};
  txn_state.touched_count = 1;
  uint8_t id[8];
  // 8 million is above the highest id in any table built here, 4 million, and "fresh" cannot equal
  // a stored name, since those all start with n. The check is therefore expected to accept the
  // row.
  zeq::store_u64_le(8, id, 0, 8 * kMillion);
  uint8_t name[18] = {5, 0, 'f', 'r', 'e', 's', 'h'};
  const uint8_t* values[2] = {id, name};
  const uint8_t states[2] = {static_cast<uint8_t>(given_id ? 0 : 2), 0};
  zeq::Outcome<uint64_t> added = zeq::append_row(table.db.file, table.db.header, table.db.catalog, table.db.schema,
                                                 rowmap, table.t, values, states, 2, true, true);
  if (!added.status.ok()) return state.SkipWithError("append failed");
  // As a write batch would: the new row's page is held in memory.
  std::vector<uint8_t> held(zeq::kCatalogPageBytes);
  // append_row's result is the key for finding the page on which the new row landed.
  const zeq::RowMapEntry* entry = zeq::rowmap_get(rowmap, added.value);
  if (!zeq::read_table_page(table.db.file, table.db.catalog, entry->page, held.size(), held.data()).ok()) {
    return state.SkipWithError("reading the new row's page failed");
  }
  // The batch gets only a pointer to the page bytes, so held must stay alive and keep its size
  // until the last check is done.
  txn_state.batch.slot_pages[0] = held.data();
  txn_state.batch.slot_page_numbers[0] = entry->page;
  txn_state.batch.slot_count = 1;
  zeq::PageSource pages = zeq::txn_batch_pages(txn_state);
  zeq::UniqueKeyCache cache;
  // A null pointer makes the checks run without a cache. The cache object then goes unused, which
  // is why its counters are reported only when cached is true.
  zeq::UniqueKeyCache* used = cached ? &cache : nullptr;
  if (cached) {
    // A handle's first check reads plainly (what a one-shot process pays);
    // its second builds the filters the later ones use.
    const char* names[] = {"first_check_ms", "building_check_ms"};
    // Both early checks use the same cache, and their order decides which counter receives which
    // time. They run before the timed loop, so the loop measures only the checks that follow.
    for (const char* name : names) {
      zeq::UniqueCheckReport report;
      const auto start = std::chrono::steady_clock::now();
      const int32_t first = zeq::check_unique_at_commit(table.db, txn_state, enforce, &pages, &report, used);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      if (first != 0) return state.SkipWithError("an early check refused a sound row");
      state.counters[name] = took.count();
    }
  }
  // Remembers the totals after the two early checks so that the averages leave them out. If
  // pages_read stood at 5000 here and at 5050 after 50 iterations, the counter would show 1 page
  // per check.
  const uint64_t read_before = cache.pages_read;
  const uint64_t ruled_before = cache.pages_ruled_out;
  for (auto _ : state) {
    zeq::UniqueCheckReport report;
    if (zeq::check_unique_at_commit(table.db, txn_state, enforce, &pages, &report, used) != 0) {
      zeq::unique_cache_free(&cache);
      return state.SkipWithError("the check refused a sound row");
    }
  }
  if (cached && state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["pages_read"] = static_cast<double>(cache.pages_read - read_before) / n;
    state.counters["pages_ruled_out"] = static_cast<double>(cache.pages_ruled_out - ruled_before) / n;
    state.counters["filter_MiB"] = static_cast<double>(cache.bytes) / (1 << 20);
  }
  zeq::unique_cache_free(&cache);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The store of a one-shot process: the index is kept in the table's
// sidecar and read back from it, as the statistics manager does.
struct SidecarStore {
  // Borrowed, not owned: the table must outlive the store, which in turn must outlive each check
  // that calls back into it.
  const BigTable* table;
  bool kept = false;
  double write_ms = 0;  // of the keeping check's time, the sidecar's writing
};

bool sidecar_lookup(void* user, uint16_t table, uint16_t target, uint64_t shape, const uint64_t* hashes, uint32_t count,
                    zeq::StoredIndexAnswer* out) {
  // user is the SidecarStore that fresh_check registered. The path and file id passed on are the
  // same ones that sidecar_keep saves under.
  const BigTable* t = static_cast<SidecarStore*>(user)->table;
  return zeq::key_index_lookup_sidecar(t->path.c_str(), t->db.header.file_id, table, target, shape, hashes, count, out);
}

void sidecar_keep(void* user, uint16_t table, uint16_t target, uint64_t shape, const zeq::StoredKeysSeen& seen) {
  auto* store = static_cast<SidecarStore*>(user);
  zeq::BlobWriter payload;
  // When the index cannot be encoded, nothing is written and kept stays false, which fresh_check
  // reports as an error.
  if (!zeq::key_index_encode(payload, shape, seen)) return payload.release();
  // held points at the payload's bytes and content points at held, so the payload may be released
  // only after sidecar_save has returned.
  zeq::HeldKeyIndex held{table, target, 4, 1, payload.data, payload.length};
  // A bitmap with one bit per table number, with room for numbers up to 8191. Table 10 sets bit 2
  // of byte 1, since 10 / 8 = 1 and 10 % 8 = 2.
  uint8_t tables[1024] = {};
  tables[table / 8] |= static_cast<uint8_t>(1u << (table % 8));
  zeq::SidecarContent content;
  content.key_indexes = &held;
  content.key_index_count = 1;
  content.key_index_tables = tables;
  uint64_t generation = 0;
  // Times only the save. Encoding the index has already happened and counts only towards the whole
  // check's time.
  const auto start = std::chrono::steady_clock::now();
  store->kept = zeq::sidecar_save(store->table->path.c_str(), store->table->db.header.file_id, &generation, 25, nullptr,
                                  content);
  store->write_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  payload.release();
}

// A fresh cache at every check, with the sidecar's index behind it.
void fresh_check(benchmark::State& state, BigTable& table) {
  if (!table.ok) return state.SkipWithError("building the table failed");
  // ZeqCommitCheckTextFresh shares its tables with other benchmarks, and an index left in the
  // sidecar would let the first check below skip the work that keeping_check_ms is meant to show.
  std::filesystem::remove(table.path + ".zeq-stats");
  // From here to the page source, the setup is the same as in commit_check, except that the id is
  // always left out.
  Rollback txn(table.db);
  zeq::TxnState txn_state;
  zeq::TableRowMap& rowmap = table.rowmap();
  txn_state.touched[0] = zeq::TxnTouchedTable{table.t, rowmap.version->covered};
  txn_state.touched_count = 1;
  uint8_t id[8];
  zeq::store_u64_le(8, id, 0, 8 * kMillion);
  uint8_t name[18] = {5, 0, 'f', 'r', 'e', 's', 'h'};
  const uint8_t* values[2] = {id, name};
  const uint8_t states[2] = {2, 0};
  zeq::Outcome<uint64_t> added = zeq::append_row(table.db.file, table.db.header, table.db.catalog, table.db.schema,
                                                 rowmap, table.t, values, states, 2, true, true);
  if (!added.status.ok()) return state.SkipWithError("append failed");
  std::vector<uint8_t> held(zeq::kCatalogPageBytes);
  const zeq::RowMapEntry* entry = zeq::rowmap_get(rowmap, added.value);
  if (!zeq::read_table_page(table.db.file, table.db.catalog, entry->page, held.size(), held.data()).ok()) {
    return state.SkipWithError("reading the new row's page failed");
  }
  txn_state.batch.slot_pages[0] = held.data();
  txn_state.batch.slot_page_numbers[0] = entry->page;
  txn_state.batch.slot_count = 1;
  zeq::PageSource pages = zeq::txn_batch_pages(txn_state);
  SidecarStore store{&table};
  // Connects whichever cache it is given to the one store, so a new cache starts empty in memory
  // but can still reach the index on disk. The store is captured by reference and outlives every
  // cache used here.
  auto check = [&](zeq::UniqueKeyCache& cache) {
    cache.store = zeq::StoredIndexStore{&store, &sidecar_lookup, &sidecar_keep};
    zeq::UniqueCheckReport report;
    return zeq::check_unique_at_commit(table.db, txn_state, 1, &pages, &report, &cache);
  };
  {
    zeq::UniqueKeyCache first;
    const auto start = std::chrono::steady_clock::now();
    const int32_t verdict = check(first);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // Freed before the verdict is tested, so the error returns below have nothing left to release.
    zeq::unique_cache_free(&first);
    if (verdict != 0) return state.SkipWithError("the keeping check refused a sound row");
    // Without a kept index the loop below would not measure checks that are answered from the
    // sidecar, so the run stops here.
    if (!store.kept) return state.SkipWithError("no index was kept");
    state.counters["keeping_check_ms"] = took.count();
    state.counters["sidecar_write_ms"] = store.write_ms;
  }
  uint64_t read = 0;
  uint64_t ruled = 0;
  uint64_t used = 0;
  // The cache is created and freed inside the loop, so both belong to the measured time, as they
  // would for a process that makes a single check. Its counters are added up before it is freed.
  for (auto _ : state) {
    zeq::UniqueKeyCache cache;
    const int32_t verdict = check(cache);
    read += cache.pages_read;
    ruled += cache.pages_ruled_out;
    used += cache.stored_index_used;
    zeq::unique_cache_free(&cache);
    if (verdict != 0) return state.SkipWithError("the check refused a sound row");
  }
  // Makes sure that the result means what its name says: with 50 iterations the sum must be 50.
  // Less would mean that some checks went by without the stored index.
  if (used != static_cast<uint64_t>(state.iterations())) state.SkipWithError("the stored index was not used");
  const double n = static_cast<double>(state.iterations());
  state.counters["pages_read"] = static_cast<double>(read) / n;
  state.counters["pages_ruled_out"] = static_cast<double>(ruled) / n;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each size's table is built at its first use.
BigTable& text_table(int64_t millions) {
  // Any argument other than 4 gets the table of one million rows. Each size has its own static, so
  // a run filtered to the small size never builds the large one. ZeqCommitCheckText and
  // ZeqCommitCheckTextFresh share these tables, which works because both roll their row back.
  if (millions == 4) {
    static BigTable four("check_text4m.zeq", 4 * kMillion, true, zeq::kIdRuleAuto);
    return four;
  }
  static BigTable one("check_text.zeq", kMillion, true, zeq::kIdRuleAuto);
  return one;
}

void ZeqCommitCheckText(benchmark::State& state) { commit_check(state, text_table(state.range(0)), 1, false, true); }
// The argument name and the fixed count become part of the benchmark's name, such as
// "ZeqCommitCheckText/M:1/iterations:50". main looks for exactly that string, so a different count
// here needs the same change there.
BENCHMARK(ZeqCommitCheckText)->ArgName("M")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(50);

void ZeqCommitCheckTextFresh(benchmark::State& state) { fresh_check(state, text_table(state.range(0))); }
// main also looks this one up by its full name, including "/iterations:50".
BENCHMARK(ZeqCommitCheckTextFresh)->ArgName("M")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(50);

void ZeqCommitCheckText100k(benchmark::State& state) {
  static BigTable table("check_text100k.zeq", kMillion / 10, true, zeq::kIdRuleAuto);
  commit_check(state, table, 1, false, true);
}
BENCHMARK(ZeqCommitCheckText100k)->Unit(benchmark::kMillisecond)->Iterations(50);

// The same check without the handle's filters: every stored page is read.
void ZeqCommitCheckTextUncached(benchmark::State& state) {
  // Has a file of its own, so it builds another million-row table instead of sharing the one from
  // text_table.
  static BigTable table("check_text_uncached.zeq", kMillion, true, zeq::kIdRuleAuto);
  commit_check(state, table, 1, false, false);
}
BENCHMARK(ZeqCommitCheckTextUncached)->Unit(benchmark::kMillisecond)->Iterations(5);

void ZeqCommitCheckManualId(benchmark::State& state) {
  // The new row brings its own id, 8 million, which lies above the high id of every stored page.
  // No stored page's id range can therefore admit it.
  static BigTable table("check_id.zeq", kMillion, true, zeq::kIdRuleManual);
  commit_check(state, table, 0, true);
}
BENCHMARK(ZeqCommitCheckManualId)->Unit(benchmark::kMicrosecond);

void ZeqCommitCheckManualId100k(benchmark::State& state) {
  static BigTable table("check_id100k.zeq", kMillion / 10, true, zeq::kIdRuleManual);
  commit_check(state, table, 0, true);
}
BENCHMARK(ZeqCommitCheckManualId100k)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
void SqliteInsertUnique(benchmark::State& state) {
  sqlite3* db = nullptr;
  // The static sits inside the branch, so each size is loaded only when its benchmark runs.
  if (state.range(0) == 4) {
    static sqlite3* four = sqlite_table("insert4m.sqlite", 4 * kMillion, true, true);
    db = four;
  } else {
    static sqlite3* one = sqlite_table("insert.sqlite", kMillion, true, true);
    db = one;
  }
  if (db == nullptr) return state.SkipWithError("building the table failed");
  sqlite3_stmt* insert = nullptr;
  // ?1 appears twice, so k and id receive the same number.
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, ?1, ?2)", -1, &insert, nullptr);
  // All iterations insert into this one open transaction, so no commit is timed. The rollback
  // after the loop removes the rows, which lets the next call start from the same number again
  // without a key conflict.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // Starts above the 4 million stored keys. The names begin with f where the stored ones begin
  // with n, so neither the primary key nor the UNIQUE column meets a repeat.
  uint64_t next = 8 * kMillion;
  char name[32];
  for (auto _ : state) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(next));
    std::snprintf(name, sizeof name, "f%llu", static_cast<unsigned long long>(next++));
    sqlite3_bind_text(insert, 2, name, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Reported in microseconds and without a fixed iteration count, so the name is just
// "SqliteInsertUnique/M:1". main depends on both when it looks up the time and converts it.
BENCHMARK(SqliteInsertUnique)->ArgName("M")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
#endif

void ZeqCheckColumnUnique(benchmark::State& state) {
  static BigTable table("validate.zeq", 100000, true, zeq::kIdRuleAuto);
  if (!table.ok) return state.SkipWithError("building the table failed");
  zeq::TableContext context{&table.db.file, &table.db.catalog, &table.db.schema, &table.rowmap()};
  for (auto _ : state) {
    // Column 1 is name. Its values n1 to n100000 are all different, so any status other than ok is
    // a failure.
    if (!zeq::check_column_values_unique(context, table.t, 1).ok()) state.SkipWithError("a repeat was reported");
  }
  state.counters["rows"] = 100000;
}
BENCHMARK(ZeqCheckColumnUnique)->Unit(benchmark::kMillisecond);

// The pairwise scan as written, on 10k rows (it is quadratic).
void ZeqCheckColumnUniquePairwise10k(benchmark::State& state) {
  // Comparing each pair among 10,000 rows takes up to 10000 * 9999 / 2 = 49,995,000 comparisons,
  // which is why the table is small and a single iteration is enough.
  static BigTable table("validate_pairwise.zeq", 10000, true, zeq::kIdRuleAuto);
  if (!table.ok) return state.SkipWithError("building the table failed");
  zeq::TableContext context{&table.db.file, &table.db.catalog, &table.db.schema, &table.rowmap()};
  for (auto _ : state) {
    if (!zeq::check_column_values_unique_pairwise(context, table.t, 1).ok())
      state.SkipWithError("a repeat was reported");
  }
}
BENCHMARK(ZeqCheckColumnUniquePairwise10k)->Unit(benchmark::kMillisecond)->Iterations(1);

#if ZEQ_HAVE_SQLITE3
void SqliteCreateUniqueIndex(benchmark::State& state) {
  // Loaded without UNIQUE on name, so that the index created in the loop is the first to check the
  // column.
  static sqlite3* db = sqlite_table("validate.sqlite", 100000, true, false);
  if (db == nullptr) return state.SkipWithError("building the table failed");
  for (auto _ : state) {
    if (sqlite3_exec(db, "CREATE UNIQUE INDEX u ON t(name)", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("CREATE UNIQUE INDEX failed");
    }
    // The index has to go before the next iteration can create it again under the same name.
    // Pausing the timer keeps the drop out of the result.
    state.PauseTiming();
    sqlite3_exec(db, "DROP INDEX u", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
}
BENCHMARK(SqliteCreateUniqueIndex)->Unit(benchmark::kMillisecond);
#endif

void ZeqNumberRows(benchmark::State& state) {
  // Built without ids and with no id rule, so every row still needs a number when an iteration
  // starts.
  static BigTable table("number.zeq", kMillion, false, zeq::kIdRuleNone);
  if (!table.ok) return state.SkipWithError("building the table failed");
  for (auto _ : state) {
    // Held by pointer so that the rollback can run at a chosen point, while the timer is paused,
    // instead of at the end of the scope. Opening the transaction is timed, as BEGIN is on the
    // SQLite side.
    auto txn = std::make_unique<Rollback>(table.db);
    const zeq::Status status = zeq::number_rows_without_id(table.db.file, table.db.header, table.db.catalog,
                                                           table.db.schema, table.rowmap(), table.t, 0);
    state.PauseTiming();
    if (!status.ok()) state.SkipWithError("numbering failed");
    // Takes the ids away again. Without this the next iteration would find rows that are already
    // numbered.
    txn.reset();
    state.ResumeTiming();
  }
  state.counters["rows"] = kMillion;
}
BENCHMARK(ZeqNumberRows)->Unit(benchmark::kMillisecond)->Iterations(3);

#if ZEQ_HAVE_SQLITE3
void SqliteNumberRows(benchmark::State& state) {
  static sqlite3* db = sqlite_table("number.sqlite", kMillion, false, false);
  if (db == nullptr) return state.SkipWithError("building the table failed");
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // The WHERE clause matches all million rows in every iteration, because the rollback below
    // sets their ids back to NULL.
    if (sqlite3_exec(db, "UPDATE t SET id = rowid WHERE id IS NULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("UPDATE failed");
    }
    state.PauseTiming();
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
}
BENCHMARK(SqliteNumberRows)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

// Path of the zeq console program. main sets it before the benchmarks run; while it is empty, the
// access test in ProcessInsertUnique fails and that benchmark is skipped.
std::string g_console;

void ProcessInsertUnique(benchmark::State& state) {
  const std::string sqlite = "/usr/bin/sqlite3";
  if (access(g_console.c_str(), X_OK) != 0 || access(sqlite.c_str(), X_OK) != 0) {
    return state.SkipWithError("needs the zeq console and /usr/bin/sqlite3");
  }
  const std::string csv = scratch_path("unique_names.csv");
  {
    std::FILE* f = std::fopen(csv.c_str(), "wb");
    if (f == nullptr) return state.SkipWithError("cannot write the rows");
    std::fputs("name\n", f);
    // Both databases are loaded from this one file, so they start with the same million names.
    // None begins with "fresh", the prefix of the rows inserted later.
    for (uint64_t i = 1; i <= kMillion; ++i) std::fprintf(f, "name %llu\n", static_cast<unsigned long long>(i));
    std::fclose(f);
  }
  const std::string db = scratch_path("unique_process.zeq");
  const std::string lite = scratch_path("unique_process.db");
  const std::string create = scratch_path("unique_create.zeq");
  const std::string program = scratch_path("unique_one.zeq");
  remove_all(db);
  std::filesystem::remove(db + ".zeq-stats");
  remove_all(lite);
  {
    std::FILE* f = std::fopen(create.c_str(), "wb");
    std::fputs("table/create t [id: number [autoincrement] name: text [unique]]\n", f);
    std::fclose(f);
  }
  // A negative time stands for a failed process, and || stops at the first one, so no step runs on
  // a database that was not set up. sqlite3 skips the header line because the table already exists
  // and the line would otherwise be imported as a row.
  if (run_timed({g_console, "create", db}) < 0 || run_timed({g_console, "exec", db, "--file", create}) < 0 ||
      run_timed({g_console, "import", db, "--table", "t", "--source", "csv", "--path", csv}) < 0 ||
      run_timed({sqlite, lite, "create table t(name text unique)", ".import --csv --skip 1 " + csv + " t"}) < 0) {
    return state.SkipWithError("building the tables failed");
  }
  // Shared by both lambdas, so no name is ever used twice. The first zeq process inserts "fresh
  // 1"; in the loop's first round zeq then inserts "fresh 2" and sqlite3 "fresh 3".
  uint64_t next = 0;
  auto zeq_insert = [&] {
    // The program file is written before run_timed is called, so writing it is not part of the
    // returned time.
    std::FILE* f = std::fopen(program.c_str(), "wb");
    std::fprintf(f, "insert t [name: \"fresh %llu\"]\n", static_cast<unsigned long long>(++next));
    std::fclose(f);
    return run_timed({g_console, "exec", db, "--file", program});
  };
  auto lite_insert = [&] {
    return run_timed({sqlite, lite, "insert into t(name) values('fresh " + std::to_string(++next) + "')"});
  };
  // Has to run before the loop, because it is the one insert that finds no sidecar. Its time is
  // kept out of the samples for the median.
  const double first = zeq_insert();
  std::vector<double> ours;
  std::vector<double> peer;
  for (auto _ : state) {
    for (int run = 0; run < 15; ++run) {
      // The order changes every round so that neither program always runs right after the other.
      // Of the 15 rounds, zeq goes first in the 8 even ones and sqlite3 in the 7 odd ones.
      if (run % 2 == 0) {
        ours.push_back(zeq_insert());
        peer.push_back(lite_insert());
      } else {
        peer.push_back(lite_insert());
        ours.push_back(zeq_insert());
      }
    }
  }
  // Failures are collected here instead of ending the loop, so that the databases and the CSV file
  // are removed before the error is reported.
  const bool failed = first < 0 || std::any_of(ours.begin(), ours.end(), [](double t) { return t < 0; }) ||
                      std::any_of(peer.begin(), peer.end(), [](double t) { return t < 0; });
  remove_all(db);
  std::filesystem::remove(db + ".zeq-stats");
  remove_all(lite);
  remove_all(csv);
  if (failed) return state.SkipWithError("an insert process failed");
  // run_timed works in seconds, and the factor 1e3 gives the milliseconds shown in the counters
  // and in the printed line.
  const double z = zeq_bench::median_of(ours) * 1e3;
  const double l = zeq_bench::median_of(peer) * 1e3;
  state.counters["first_zeq_ms"] = first * 1e3;
  state.counters["zeq_ms"] = z;
  state.counters["sqlite3_ms"] = l;
  std::printf(
      "one-row insert process under a unique text column, 1M rows: zeq %.2f ms (first process %.2f ms), "
      "sqlite3 %.2f ms; ratio %.2f\n",
      z, first * 1e3, l, z / l);
}
// A single iteration already makes all 15 rounds. The time the library reports covers the whole
// series, so the figures to read are the counters.
BENCHMARK(ProcessInsertUnique)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must be set before the benchmarks run, since ProcessInsertUnique reads it.
  g_console = zeq_bench::console_tool(argv[0]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zeq_bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  for (const char* m : {"1", "4", "1 fresh", "4 fresh"}) {
    // The first character is the table size and anything after it selects the fresh variant: "4
    // fresh" gives size "4" and fresh true.
    const std::string size(m, 1);
    const bool fresh = std::strlen(m) > 1;
    const auto ours = t.find(std::string(fresh ? "ZeqCommitCheckTextFresh/M:" : "ZeqCommitCheckText/M:") + size +
                             "/iterations:50");
    const auto peer = t.find("SqliteInsertUnique/M:" + size);
    // A benchmark that was filtered out has no entry, so its line is left out.
    if (ours == t.end()) continue;
    // Real times are in each benchmark's unit: ours in ms, SQLite's in us.
    std::printf("unique check of a one-row commit at %sM rows%s: %.3f ms (goal <= 1 ms: %s)", size.c_str(),
                fresh ? ", fresh handle" : "", ours->second, ours->second <= 1.0 ? "met" : "missed");
    // The SQLite figure is added only if that benchmark ran too, and the test for a positive time
    // protects the division. With 0.5 ms here and 5 us for SQLite, the peer is 0.005 ms and the
    // ratio prints as 100.0x. Above 1 means that the check takes longer than SQLite's insert.
    if (peer != t.end() && peer->second > 0) {
      std::printf("; sqlite3 one-row insert under UNIQUE: %.3f ms; ratio %.1fx", peer->second / 1000.0,
                  ours->second / (peer->second / 1000.0));
    }
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
