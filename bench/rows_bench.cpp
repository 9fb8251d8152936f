// The row layer beside SQLite. An events table of 1M rows (a datetime, a
// kind text, a number value and a user number) is built once through the
// batch path, with compressed and with uncompressed pages, and SQLite gets
// the same rows (no index). ZeqScanRaw counts value > 500 and kind = "error"
// (case-folded) with scan_raw; SqliteCount counts the same with count(*).
// ZeqAppendRow: 100k rows through append_row with deferred saves (every row
// rewrites its page), beside SqliteInsert in one prepared transaction;
// ZeqAppendBatched: ns per row into a held page. ZeqReadRow: random row
// numbers (a whole page decoded per row) beside SqliteRowid lookups with
// mmap on. ZeqDeleteAscending: 100k rows deleted in row order. ZeqUniqueSet:
// 1M folded texts into a UniqueKeySet beside SQLite building a UNIQUE index
// COLLATE NOCASE on the same column.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/table_scans.h"
#include "table/unique_keys.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::scratch_path;

constexpr uint64_t kEvents = 1000000;
const char* const kKinds[] = {"info", "warn", "error", "debug", "Error", "trace", "audit", "notice"};

// One pending events row.
struct EventRow {
  uint8_t at[7] = {};
  uint8_t kind[18] = {};
  uint8_t value[8] = {};
  uint8_t user[8] = {};
  const uint8_t* values[5] = {};
  uint8_t states[5] = {2, 0, 0, 0, 0};
  void fill(uint64_t i) {
    zeq::store_u32_le(7, at, 0, static_cast<uint32_t>(2460000 + i / 86400));
    at[4] = static_cast<uint8_t>(i / 3600 % 24);
    const char* k = kKinds[i * 2654435761u % 8];
    const uint16_t n = static_cast<uint16_t>(std::strlen(k));
    std::memset(kind, 0, sizeof kind);
    zeq::store_u16_le(18, kind, 0, n);
    std::memcpy(kind + 2, k, n);
    zeq::store_u64_le(8, value, 0, zeq::decimal64_from_parts(0, i * 7919 % 1000, 0));
    zeq::store_u64_le(8, user, 0, zeq::decimal64_from_parts(0, i % 5000, 0));
    values[0] = nullptr;
    values[1] = at;
    values[2] = kind;
    values[3] = value;
    values[4] = user;
  }
};

uint16_t add_events_table(zeq::Database& db, uint8_t id_rule) {
  zeq::Outcome<uint16_t> t = zeq::schema_add_table(&db.schema, "events", zeq::kTableKindOrdinary, id_rule);
  if (!t.status.ok()) return 0;
  const struct {
    const char* name;
    uint8_t type;
  } columns[] = {{"id", 1}, {"at", 10}, {"kind", 4}, {"value", 1}, {"user", 1}};
  for (const auto& c : columns) {
    if (!zeq::schema_add_column(&db.schema, "events", c.name, c.type).ok()) return 0;
  }
  return t.value;
}

// Fills held pages with append_row_batched and adds each full page.
bool build_events(zeq::Database& db, uint16_t table, uint64_t rows) {
  EventRow row;
  auto cells = [&](uint64_t i, const uint8_t** values, uint8_t* states) {
    row.fill(i);
    for (int c = 0; c < 5; ++c) {
      values[c] = row.values[c];
      states[c] = row.states[c];
    }
  };
  if (!zeq_bench::append_pages(db, table, rows, 5, false, cells)) return false;
  bool moved = false;
  return zeq::save_changed_rowmaps(db, &moved).ok() && zeq::write_schema_pages(db).ok() &&
         zeq::commit_database(db).ok();
}

struct EventsDb {
  zeq::Database db;
  uint16_t table = 0;
  bool ok = false;
};

EventsDb& events_db(bool compressed) {
  static EventsDb dbs[2];
  EventsDb& e = dbs[compressed ? 1 : 0];
  if (e.table != 0 || e.ok) return e;
  const std::string path = scratch_path(compressed ? "events_lz4.zeq" : "events_raw.zeq");
  std::filesystem::remove(path);
  if (!zeq::create_database(path.c_str(), &e.db).ok()) return e;
  e.db.catalog.frames.compression_off = compressed ? 0 : 1;
  e.table = add_events_table(e.db, zeq::kIdRuleAuto);
  e.ok = e.table != 0 && build_events(e.db, e.table, kEvents);
  return e;
}

void ZeqScanRaw(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const bool text = state.range(1) != 0;
  EventsDb& e = events_db(compressed);
  if (!e.ok) {
    state.SkipWithError("building the events table failed");
    return;
  }
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(e.db, e.table);
  uint8_t number[8];
  zeq::store_u64_le(8, number, 0, zeq::decimal64_from_parts(0, 500, 0));
  uint8_t kind[7] = {5, 0, 'e', 'r', 'r', 'o', 'r'};
  uint64_t found = 0;
  for (auto _ : state) {
    zeq::Outcome<zeq::RowNumberList> out =
        zeq::scan_raw(e.db.file, e.db.catalog, e.db.schema, *rowmap.value, e.table, text ? 2 : 3,
                      text ? zeq::ScanComparison::equal : zeq::ScanComparison::greater, text ? kind : number,
                      text ? 7 : 8, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
    found = out.value.count;
    zeq::row_list_free(&out.value);
  }
  state.counters["rows"] = static_cast<double>(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(ZeqScanRaw)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"lz4", "text"})->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* db = [] {
    sqlite3* s = zeq_bench::open_bulk_sqlite("events.sqlite");
    sqlite3_exec(s, "CREATE TABLE events(id INTEGER PRIMARY KEY, at TEXT, kind TEXT, value REAL, user INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, nullptr);
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t i = 0; i < kEvents; ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_text(insert, 2, "2024-01-01T00:00:00", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, kKinds[i * 2654435761u % 8], -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 4, static_cast<double>(i * 7919 % 1000));
      sqlite3_bind_int64(insert, 5, static_cast<int64_t>(i % 5000));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    return s;
  }();
  return db;
}

void SqliteCount(benchmark::State& state) {
  sqlite3* db = sqlite_events();
  const char* sql = state.range(0) != 0 ? "SELECT count(*) FROM events WHERE kind = 'error' COLLATE NOCASE"
                                        : "SELECT count(*) FROM events WHERE value > 500";
  zeq_bench::sqlite_count(state, db, sql, kEvents);
}
BENCHMARK(SqliteCount)->Arg(0)->Arg(1)->ArgName("text")->Unit(benchmark::kMillisecond);
#endif

constexpr uint64_t kAppendRows = 100000;

void ZeqAppendRow(benchmark::State& state) {
  for (auto _ : state) {
    const std::string path = scratch_path("append.zeq");
    std::filesystem::remove(path);
    zeq::Database db;
    if (!zeq::create_database(path.c_str(), &db).ok()) {
      state.SkipWithError("create_database failed");
      return;
    }
    const uint16_t table = add_events_table(db, zeq::kIdRuleAuto);
    zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table);
    EventRow row;
    for (uint64_t i = 0; i < kAppendRows; ++i) {
      row.fill(i);
      if (!zeq::append_row(db.file, db.header, db.catalog, db.schema, *rowmap.value, table, row.values, row.states, 5,
                           true, false)
               .status.ok()) {
        state.SkipWithError("append_row failed");
        break;
      }
    }
    bool moved = false;
    if (!zeq::save_changed_rowmaps(db, &moved).ok() || !zeq::write_schema_pages(db).ok() ||
        !zeq::commit_database(db).ok()) {
      state.SkipWithError("commit failed");
    }
    zeq::close_database(db);
  }
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kAppendRows),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ZeqAppendRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ZeqAppendBatched(benchmark::State& state) {
  const std::string path = scratch_path("batched.zeq");
  std::filesystem::remove(path);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) {
    state.SkipWithError("create_database failed");
    return;
  }
  const uint16_t table = add_events_table(db, zeq::kIdRuleAuto);
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table);
  const uint32_t width = zeq::row_image_width(*zeq::schema_table_by_id(db.schema, table), nullptr, nullptr);
  std::vector<uint8_t> image(zeq::kPageBytes, 0);
  EventRow row;
  uint64_t i = 0;
  for (auto _ : state) {
    zeq::DataPageHead head;
    zeq::read_data_page_head(image, &head);
    if (head.stride == 0 || (uint64_t{head.rows} + 1) * width > zeq::kPageRecordAreaBytes) {
      state.PauseTiming();
      std::fill(image.begin(), image.end(), 0);
      head = zeq::DataPageHead{};
      head.stride = width;
      zeq::write_data_page_head(image, head);
      state.ResumeTiming();
    }
    row.fill(i++);
    benchmark::DoNotOptimize(zeq::append_row_batched(db.schema, *rowmap.value, table, image.size(), image.data(), 5,
                                                     row.values, row.states, 5, false));
  }
  zeq::close_database(db);
}
BENCHMARK(ZeqAppendBatched)->Unit(benchmark::kNanosecond);

#if ZEQ_HAVE_SQLITE3
void SqliteInsert(benchmark::State& state) {
  for (auto _ : state) {
    const std::string path = scratch_path("insert.sqlite");
    std::filesystem::remove(path);
    sqlite3* s = nullptr;
    sqlite3_open(path.c_str(), &s);
    sqlite3_exec(s, "CREATE TABLE events(id INTEGER PRIMARY KEY, at TEXT, kind TEXT, value REAL, user INTEGER)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO events(at, kind, value, user) VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t i = 0; i < kAppendRows; ++i) {
      sqlite3_bind_text(insert, 1, "2024-01-01T00:00:00", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, kKinds[i * 2654435761u % 8], -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 3, static_cast<double>(i * 7919 % 1000));
      sqlite3_bind_int64(insert, 4, static_cast<int64_t>(i % 5000));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_close(s);
  }
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * kAppendRows),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(SqliteInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

void ZeqReadRow(benchmark::State& state) {
  EventsDb& e = events_db(true);
  if (!e.ok) {
    state.SkipWithError("building the events table failed");
    return;
  }
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(e.db, e.table);
  std::vector<uint8_t> buffer(zeq::kPageBytes);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    zeq::RowView view = zeq::read_row(e.db.file, e.db.catalog, e.db.schema, *rowmap.value, e.table, rng() % kEvents,
                                      buffer.data());
    benchmark::DoNotOptimize(view.row);
  }
}
BENCHMARK(ZeqReadRow)->Unit(benchmark::kMicrosecond);

#if ZEQ_HAVE_SQLITE3
void SqliteRowid(benchmark::State& state) {
  sqlite3* db = sqlite_events();
  sqlite3_exec(db, "PRAGMA mmap_size=1000000000", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT at, kind, value, user FROM events WHERE id = ?1", -1, &stmt, nullptr);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(rng() % kEvents + 1));
    sqlite3_step(stmt);
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 3));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}
BENCHMARK(SqliteRowid)->Unit(benchmark::kMicrosecond);
#endif

void ZeqDeleteAscending(benchmark::State& state) {
  const uint64_t rows = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = scratch_path("delete.zeq");
    std::filesystem::remove(path);
    zeq::Database db;
    zeq::create_database(path.c_str(), &db);
    const uint16_t table = add_events_table(db, zeq::kIdRuleAuto);
    if (!build_events(db, table, rows)) {
      state.SkipWithError("building failed");
      return;
    }
    zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table);
    state.ResumeTiming();
    for (uint64_t r = 0; r < rows; ++r) {
      if (!zeq::delete_row(db.file, db.header, db.catalog, *rowmap.value, db.schema, table, r, true).ok()) {
        state.SkipWithError("delete_row failed");
        break;
      }
    }
    state.PauseTiming();
    zeq::close_database(db);
    state.ResumeTiming();
  }
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ZeqDeleteAscending)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr uint64_t kKeys = 1000000;

std::string key_text(uint64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, i % 2 ? "User-%07llu-Name" : "uSER-%07llu-nAME", static_cast<unsigned long long>(i));
  return text;
}

void ZeqUniqueSet(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> cells(kKeys);
  for (uint64_t i = 0; i < kKeys; ++i) {
    const std::string s = key_text(i);
    cells[i].resize(2 + s.size());
    zeq::store_u16_le(cells[i].size(), cells[i].data(), 0, static_cast<uint16_t>(s.size()));
    std::memcpy(cells[i].data() + 2, s.data(), s.size());
  }
  uint8_t key[zeq::kUniqueKeyBufferBytes];
  for (auto _ : state) {
    zeq::UniqueKeySet set;
    zeq::unique_set_init(&set, 0);
    for (uint64_t i = 0; i < kKeys; ++i) {
      zeq::UniqueKey k = zeq::make_unique_key(5, false, cells[i].data(), 0xFFFFFFFFu, key);
      zeq::unique_set_insert(&set, k);
    }
    benchmark::DoNotOptimize(set.count);
    zeq::unique_set_free(&set);
  }
}
BENCHMARK(ZeqUniqueSet)->Unit(benchmark::kMillisecond)->UseRealTime();

#if ZEQ_HAVE_SQLITE3
void SqliteUniqueNocase(benchmark::State& state) {
  sqlite3* s = zeq_bench::open_bulk_sqlite("unique.sqlite");
  sqlite3_exec(s, "CREATE TABLE k(name TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(s, "INSERT INTO k VALUES (?1)", -1, &insert, nullptr);
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  for (uint64_t i = 0; i < kKeys; ++i) {
    const std::string t = key_text(i);
    sqlite3_bind_text(insert, 1, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  for (auto _ : state) {
    sqlite3_exec(s, "CREATE UNIQUE INDEX kn ON k(name COLLATE NOCASE)", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(s, "DROP INDEX kn", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_close(s);
}
BENCHMARK(SqliteUniqueNocase)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
