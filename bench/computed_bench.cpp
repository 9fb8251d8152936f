// Reading computed columns: `from t` over 1,000,000 rows whose three
// computed columns (price * qty, price + qty, price > qty) are compiled,
// bound and evaluated for every statement, beside SQLite reading the same
// expressions as VIRTUAL generated columns, and beside zeq reading the same
// values from three stored columns (what compiling the formulas at every
// statement costs). Every cell of every row is produced, as values
// (ZeqComputedValues, ZeqStoredValues: result_cell_value; SqliteVirtualRead:
// sqlite3_column_int64/double) and as text (ZeqComputedRead, ZeqStoredRead:
// the printer's cell text; SqliteVirtualText: sqlite3_column_text).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_query.h"
#include "bench_support.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "database/database.h"
#include "exec/literal_settle.h"
#include "query/result_columns.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "mutation/computed_binding.h"
#include "mutation/table_create.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "../tests/query/schema_record_provider.h"

namespace {

using zeq_bench::bind_context;
using zeq_bench::scratch_path;

constexpr uint64_t kRows = 1000000;

uint64_t price_cents(uint64_t i) { return (i * 7919) % 100000; }
uint64_t qty_of(uint64_t i) { return i % 97; }

struct ZeqTable {
  zeq::Database db;
  bool ok = false;
  zeq::ExecContext context;
};

bool run_statement(zeq::Database& db, const char* text) {
  std::string owned = text;
  zeq::Parser parser{};
  zeq::parser_init(&parser, owned.data(), owned.size());
  zeq::Statement st{};
  bool ok = zeq::parse_statement(&parser, &st) && zeq::ddl_table_create(db, st.ddl).ok();
  zeq::free_statement(&st);
  return ok;
}

// Rows through the batched path: id, price, qty and either the computed
// cells left unset or the three values stored.
bool fill(zeq::Database& db, const char* name, bool stored) {
  const zeq::TableRecord* record = zeq::schema_table_by_name(db.schema, name);
  if (record == nullptr) return false;
  const uint16_t table = record->id;
  uint8_t id[8], price[8], count[8], total[8], sum[8], big[1];
  auto cells = [&](uint64_t i, const uint8_t** values, uint8_t* states) {
    const uint64_t cents = price_cents(i), qty = qty_of(i);
    zeq::store_u64_le(8, id, 0, i + 1);
    zeq::store_u64_le(8, price, 0, zeq::decimal64_from_parts(0, cents, -2));
    zeq::store_u64_le(8, count, 0, zeq::decimal64_from_parts(0, qty, 0));
    zeq::store_u64_le(8, total, 0, zeq::decimal64_from_parts(0, cents * qty, -2));
    zeq::store_u64_le(8, sum, 0, zeq::decimal64_from_parts(0, cents + qty * 100, -2));
    big[0] = cents > qty * 100 ? 1 : 0;
    const uint8_t* row[6] = {
        id, price, count, stored ? total : nullptr, stored ? sum : nullptr, stored ? big : nullptr};
    const uint8_t state[6] = {0, 0, 0, uint8_t(stored ? 0 : 2), uint8_t(stored ? 0 : 2), uint8_t(stored ? 0 : 2)};
    for (int c = 0; c < 6; ++c) {
      values[c] = row[c];
      states[c] = state[c];
    }
  };
  return zeq_bench::append_pages(db, table, kRows, 6, true, cells);
}

ZeqTable& zeq_tables() {
  static ZeqTable z;
  static bool built = false;
  if (built) return z;
  built = true;
  const std::string path = scratch_path("computed.zeq");
  std::filesystem::remove(path);
  if (!zeq::create_database(path.c_str(), &z.db).ok()) return z;
  z.ok = run_statement(z.db,
                       "table/create t [id: number price: number [decimals: 2] qty: number "
                       "total: number computed [price * qty] sum: number computed [price + qty] "
                       "big: bool computed [price > qty]]") &&
         run_statement(z.db,
                       "table/create s [id: number price: number [decimals: 2] qty: number total: number "
                       "sum: number big: bool]") &&
         fill(z.db, "t", false) && fill(z.db, "s", true);
  bool moved = false;
  z.ok = z.ok && zeq::save_changed_rowmaps(z.db, &moved).ok() && zeq::write_schema_pages(z.db).ok() &&
         zeq::commit_database(z.db).ok();
  for (uint16_t i = 0; i < z.db.schema.table_count; ++i) zeq::database_rowmap(z.db, z.db.schema.tables[i].id);
  bind_context(z.context, z.db);
  return z;
}

// One statement as preparation makes it (parsed, settled, resolved, its
// computed columns expanded), then every cell of every row produced.
uint64_t read_all(ZeqTable& z, const char* text, bool as_text) {
  static zeq::test::SchemaRecordProvider* provider = nullptr;
  if (provider == nullptr) provider = new zeq::test::SchemaRecordProvider(&z.db.schema);
  std::string owned = text;
  zeq::Parser parser{};
  zeq::parser_init(&parser, owned.data(), owned.size());
  zeq::Statement st{};
  uint64_t n = 0;
  zeq::FormulaTextList list;
  if (zeq::parse_statement(&parser, &st)) {
    zeq::TodayContext today;
    zeq::today_at(&today, 1709287200, 0);
    zeq::normalize_ast_literals(st.pipeline, &today);
    if (zeq::resolve_and_check(&st, provider->provider()).code == zeq::ErrorCode::none &&
        zeq::expand_computed_columns(&st.pipeline, &z.db, &list, true).ok()) {
      zeq::QueryRequest request;
      request.root = st.pipeline;
      zeq::QueryRun* run = zeq::open_query_run(&request, &z.context, nullptr);
      if (run != nullptr) {
        zeq::ResultColumn columns[zeq::kMaxResultColumns];
        const uint32_t c = zeq::describe_result_columns(st.pipeline, &z.context, columns, zeq::kMaxResultColumns);
        if (as_text) {
          n = zeq::drain_and_count_rows(run, columns, c);
        } else {
          std::vector<uint8_t> page(zeq::kPageBytes);
          uint64_t row = 0;
          uint64_t kinds = 0;
          while (zeq::query_run_next(run, &row)) {
            for (uint32_t k = 0; k < c; ++k) {
              kinds += static_cast<uint8_t>(
                  zeq::result_cell_value(run->ctx, run, row, columns[k], page.data(), k).value.kind);
            }
            ++n;
          }
          benchmark::DoNotOptimize(kinds);
        }
        zeq::close_query_run(run);
      }
    }
  }
  zeq::free_statement(&st);
  zeq::free_computed_bindings(&list);
  return n;
}

void run(benchmark::State& state, const char* text, bool as_text) {
  ZeqTable& z = zeq_tables();
  if (!z.ok) {
    state.SkipWithError("building failed");
    return;
  }
  uint64_t n = 0;
  for (auto _ : state) n = read_all(z, text, as_text);
  state.counters["rows"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void ZeqComputedValues(benchmark::State& state) { run(state, "from t", false); }
BENCHMARK(ZeqComputedValues)->Unit(benchmark::kMillisecond);
void ZeqStoredValues(benchmark::State& state) { run(state, "from s", false); }
BENCHMARK(ZeqStoredValues)->Unit(benchmark::kMillisecond);
void ZeqComputedRead(benchmark::State& state) { run(state, "from t", true); }
BENCHMARK(ZeqComputedRead)->Unit(benchmark::kMillisecond);
void ZeqStoredRead(benchmark::State& state) { run(state, "from s", true); }
BENCHMARK(ZeqStoredRead)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_table() {
  static sqlite3* db = [] {
    sqlite3* s = zeq_bench::open_bulk_sqlite("computed.sqlite");
    sqlite3_exec(s,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, price REAL, qty INTEGER, "
                 "total REAL GENERATED ALWAYS AS (price * qty) VIRTUAL, "
                 "sum REAL GENERATED ALWAYS AS (price + qty) VIRTUAL, "
                 "big INTEGER GENERATED ALWAYS AS (price > qty) VIRTUAL)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO t(id, price, qty) VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (uint64_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_double(insert, 2, static_cast<double>(price_cents(i)) / 100.0);
      sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(qty_of(i)));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    return s;
  }();
  return db;
}

void SqliteVirtualRead(benchmark::State& state) {
  sqlite3* db = sqlite_table();
  uint64_t n = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, price, qty, total, sum, big FROM t", -1, &stmt, nullptr);
    n = 0;
    double sink = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sink += static_cast<double>(sqlite3_column_int64(stmt, 0)) + sqlite3_column_double(stmt, 1) +
              static_cast<double>(sqlite3_column_int64(stmt, 2)) + sqlite3_column_double(stmt, 3) +
              sqlite3_column_double(stmt, 4) + static_cast<double>(sqlite3_column_int64(stmt, 5));
      ++n;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sink);
  }
  state.counters["rows"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(SqliteVirtualRead)->Unit(benchmark::kMillisecond);

void SqliteVirtualText(benchmark::State& state) {
  sqlite3* db = sqlite_table();
  uint64_t n = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, price, qty, total, sum, big FROM t", -1, &stmt, nullptr);
    n = 0;
    uint64_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < 6; ++c) {
        sqlite3_column_text(stmt, c);
        bytes += static_cast<uint64_t>(sqlite3_column_bytes(stmt, c));
      }
      ++n;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(n);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(SqliteVirtualText)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
