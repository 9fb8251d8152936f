// The import frame's costs. CellStore/<type>: one source text stored into a
// pending cell of the type, ns a cell. KeyMapPut: a million text keys into a
// key map. ImportRows: a million rows (a text, a number, a date) through the
// whole import road into a new table, one transaction, beside
// SqliteInsertRows: the same rows through a prepared INSERT in one
// transaction. KeyMapBuild: the key map of a million-row table's text
// column read back from its rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "loader/frame/cell_store.h"
#include "loader/frame/import_run.h"
#include "loader/frame/key_map.h"
#include "rows/row_builder.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::remove_all;
using zeq_bench::scratch_path;

constexpr int kRows = 1000000;

struct Text {
  char bytes[32];
};
// Seven padded digits hold every i below kRows, so the keys are all distinct and all 11 bytes
// long: 42 gives sku-0000042. KeyMapPut relies on that length.
Text key_text(int i) {
  Text t;
  std::snprintf(t.bytes, sizeof t.bytes, "sku-%07d", i);
  return t;
}
// Reads i as hundredths: 12345 gives 123.45 and 7 gives 0.07.
Text number_text(int i) {
  Text t;
  std::snprintf(t.bytes, sizeof t.bytes, "%d.%02d", i / 100, i % 100);
  return t;
}
// The day stops at 28, so each date exists in any month: 45 gives 2015-10-18. The three cycles
// (20, 12 and 28) come round together every 420 rows, so a million rows hold only 420 different
// dates.
Text date_text(int i) {
  Text t;
  std::snprintf(t.bytes, sizeof t.bytes, "20%02d-%02d-%02d", 10 + i % 20, 1 + i % 12, 1 + i % 28);
  return t;
}

// The memset leaves each field not set below at zero. It also ends the name: strncpy copies one
// byte less than the array holds, so a longer name is cut but still terminated.
ZeqColumnSpec spec(const char* name, uint32_t type, int32_t source) {
  ZeqColumnSpec s;
  std::memset(&s, 0, sizeof s);
  s.version = ZEQ_LOADER_SPEC_VERSION;
  s.source_column = source;
  std::strncpy(s.name, name, sizeof s.name - 1);
  s.type = type;
  s.include = 1;
  s.time_unit = 1;
  return s;
}

struct CellCase {
  const char* name;
  const char* table;
  // Has to agree with the column type that the table statement declares, since CellStore hands
  // this number to the store as the target's type. kSpecs uses the same numbers for text (7),
  // number (1) and date (8).
  uint8_t type;
  const char* text;
};
const CellCase kCells[] = {
    {"number", "table/create c [v: number]", 1, "12345.678"},
    {"bool", "table/create c [v: bool]", 3, "yes"},
    {"text", "table/create c [v: text]", 7, "a text of some twenty"},
    {"date", "table/create c [v: date]", 8, "2024-03-05"},
    {"datetime", "table/create c [v: datetime]", 10, "2024-03-05T23:30:00+02:00"},
    {"geo_point", "table/create c [v: geo-point]", 13, "point(13.4 52.5)"},
    {"datetime_plain", "table/create c [v: datetime]", 10, "2024-03-05 23:30:00"},
    {"number_exponent", "table/create c [v: number]", 1, "1.2345678e4"},
};

// The table and one pending row are made before the loop, and each iteration stores the same text
// into column 0 of that row. The time therefore holds the conversion and the store, but no row
// creation and no commit.
void CellStore(benchmark::State& state) {
  const CellCase& c = kCells[state.range(0)];
  state.SetLabel(c.name);
  const std::string path = scratch_path("cells.zeq");
  remove_all(path);
  zeq::DatabaseHandle* h = zeq::create_impl(path.c_str());
  (void)zeq::dsl_exec_worker(h, c.table, -1, nullptr, 0, 0);
  (void)zeq::row_create_impl(*h, "c");
  zeq::CellStore store;
  store.handle = h;
  zeq::CellTarget target;
  target.column = 0;
  target.type = c.type;
  zeq::SourceValue value;
  value.kind = zeq::SourceKind::text;
  value.data = c.text;
  value.length = std::strlen(c.text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zeq::store_import_cell(store, target, value));
  }
  // A rate that is then inverted, so the value is seconds per iteration: 1,000,000 stores in 0.05
  // s give 5e-8, which the console shows as 50n.
  state.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  zeq::close_impl(h);
  remove_all(path);
}
// DenseRange includes its upper end, hence the minus one: eight cases run as 0 to 7. A case added
// to kCells is picked up without a change here.
BENCHMARK(CellStore)->DenseRange(0, static_cast<int>(sizeof kCells / sizeof kCells[0]) - 1);

void KeyMapPut(benchmark::State& state) {
  // The keys are formatted ahead of the loop so that snprintf stays out of the measured time.
  std::vector<Text> keys(kRows);
  for (int i = 0; i < kRows; ++i) keys[i] = key_text(i);
  for (auto _ : state) {
    // Each iteration starts from an empty map, so its growth to a million entries is measured, and
    // so is freeing it. Keys go in as 11 bytes, without the terminating zero.
    zeq::KeyMap map;
    for (int i = 0; i < kRows; ++i) {
      (void)zeq::keymap_put(map, reinterpret_cast<const uint8_t*>(keys[i].bytes), 11, static_cast<uint64_t>(i));
    }
    benchmark::DoNotOptimize(map.entry_count);
    zeq::keymap_free(map);
  }
  state.counters["keys_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(KeyMapPut)->Unit(benchmark::kMillisecond);

// Row source for a single import: next only moves forward, so a second import needs a new object.
// The values handed out point into texts, which the following read overwrites, so a row's pointers
// hold only until then.
struct RowsSource {
  int next = 0;
  Text texts[3];
  // Returns 1 with a row filled in and 0 once kRows rows are out. It writes three values without
  // looking at the count passed in, so the request must ask for three columns.
  static int32_t read(void* user, zeq::SourceValue* values, uint32_t, char*) {
    auto* self = static_cast<RowsSource*>(user);
    if (self->next >= kRows) return 0;
    const int i = self->next++;
    self->texts[0] = key_text(i);
    self->texts[1] = number_text(i);
    self->texts[2] = date_text(i);
    for (int c = 0; c < 3; ++c) {
      values[c].kind = zeq::SourceKind::text;
      values[c].data = self->texts[c].bytes;
      values[c].length = std::strlen(self->texts[c].bytes);
    }
    return 1;
  }
};

// The last argument is the source column and follows the order in which RowsSource::read fills its
// values: key, number, date.
const ZeqColumnSpec kSpecs[] = {spec("sku", 7, 0), spec("price", 1, 1), spec("day", 8, 2)};

// Used by ImportRows and by KeyMapBuild's setup. The source holds a plain pointer to the local
// rows object, which lives until run_import has returned.
zeq::Status import_million(zeq::DatabaseHandle* h) {
  RowsSource rows;
  zeq::ImportRowSource source{&rows, &RowsSource::read};
  zeq::ImportRequest request;
  request.target = "items";
  request.specs = kSpecs;
  request.count = 3;
  ZeqImportReport report;
  return zeq::run_import(*h, request, source, &report);
}

void ImportRows(benchmark::State& state) {
  const std::string path = scratch_path("import.zeq");
  for (auto _ : state) {
    // Every iteration imports into a new file. Making and closing the database fall in the paused
    // stretches, so only run_import is measured.
    state.PauseTiming();
    remove_all(path);
    zeq::DatabaseHandle* h = zeq::create_impl(path.c_str());
    state.ResumeTiming();
    if (!import_million(h).ok()) state.SkipWithError(h->message);
    state.PauseTiming();
    zeq::close_impl(h);
    state.ResumeTiming();
  }
  // Three iterations make 3,000,000 rows; in 1.5 s that would be 2,000,000 a second. The seconds
  // are CPU time, because UseRealTime is not set on this benchmark.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  remove_all(path);
}
BENCHMARK(ImportRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The import runs once, ahead of the loop. Each iteration then builds a map of the sku column from
// nothing and frees it, both within the measured time.
void KeyMapBuild(benchmark::State& state) {
  const std::string path = scratch_path("keys.zeq");
  remove_all(path);
  zeq::DatabaseHandle* h = zeq::create_impl(path.c_str());
  if (!import_million(h).ok()) state.SkipWithError(h->message);
  for (auto _ : state) {
    zeq::KeyMatch match;
    benchmark::DoNotOptimize(zeq::keymap_build(*h, "items", "sku", match).code);
    zeq::keymap_free(match.map);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  zeq::close_impl(h);
  remove_all(path);
}
BENCHMARK(KeyMapBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

#if ZEQ_HAVE_SQLITE3
void SqliteInsertRows(benchmark::State& state) {
  const std::string path = scratch_path("peer.sqlite");
  for (auto _ : state) {
    state.PauseTiming();
    remove_all(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // NUMERIC affinity makes SQLite turn the price text into a number on insert, so it parses that
    // column too; the day stays text.
    sqlite3_exec(db, "CREATE TABLE items (sku TEXT, price NUMERIC, day TEXT)", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // Without an explicit transaction SQLite would commit every INSERT by itself. The COMMIT below
    // is timed as well.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      // The texts are formatted inside the timed loop because RowsSource::read does the same
      // during an import, so both sides carry that cost.
      const Text a = key_text(i), b = number_text(i), c = date_text(i);
      sqlite3_bind_text(insert, 1, a.bytes, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, b.bytes, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, c.bytes, -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  remove_all(path);
}
BENCHMARK(SqliteInsertRows)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
