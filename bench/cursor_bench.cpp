// Results read by hosts beside the sqlite3 library on the same rows: 1M rows
// through zeq_dsl_open, zeq_result_next and the typed getters against
// sqlite3_step with sqlite3_column_*; the JSON document of 100,000 rows
// against json_group_array(json_object(...)); one-row reads through
// zeq_dsl_exec and zeq_dsl_query_ascii against sqlite3_exec.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/export_frame.h"
#include "bench_support.h"
#include "handle/transactions.h"
#include "schema/schema.h"
#include "zeq.h"

namespace {

// Measures how fast rows come out of zeq and, where SQLite is built in, out of SQLite. The first
// benchmark to call data() builds both databases before its timed loop starts, and later ones
// share the same open handles. The rows come from formulas over the row number, so both sides hold
// the same events without a data file. Each benchmark then reads them through one route: a cursor,
// a JSON document or a one-row call.
constexpr int64_t kRows = 1000000;
constexpr int64_t kJsonRows = 100000;

// Row 1 becomes [id: 1 amount: 37.01 kind: "k1" flag: false]. The SQLite loader repeats these
// formulas, so a change here must be made there too.
std::string row_text(int64_t i) {
  char text[96];
  // The padding in %02lld matters: row 5 must read 185.05, since 185.5 would be another amount
  // than the 185 + 5/100 bound for SQLite.
  std::snprintf(text, sizeof(text), "[id: %lld amount: %lld.%02lld kind: \"k%lld\" flag: %s]",
                static_cast<long long>(i), static_cast<long long>(i * 37 % 100000), static_cast<long long>(i % 100),
                static_cast<long long>(i % 7), i % 2 == 0 ? "true" : "false");
  return text;
}

// Works on the schema behind the handle instead of running a statement. The table and its columns
// go in under one transaction, and the result is true only when the commit returns 0.
bool add_table(ZeqDb* db, const char* name) {
  zeq::DatabaseHandle& h = *zeq::as_handle(db);
  if (zeq::begin_txn(&h) != 0) return false;
  if (!zeq::schema_add_table(&h.database.schema, name, zeq::kTableKindOrdinary, zeq::kIdRuleNone).status.ok()) {
    return false;
  }
  // The order here fixes the column indexes 0 to 3 that the getters use; the type codes must suit
  // the number, text and bool getters called on them.
  const struct {
    const char* name;
    uint8_t type;
  } columns[] = {{"id", 1}, {"amount", 1}, {"kind", 4}, {"flag", 3}};
  for (const auto& c : columns) {
    if (!zeq::schema_add_column(&h.database.schema, name, c.name, c.type).ok()) return false;
  }
  h.write.schema_changed = 1;
  return zeq::commit_with_callback(&h) == 0;
}

// The handle db can be set while ok is still false, because ok turns true only after both tables
// are filled.
struct Data {
  ZeqDb* db = nullptr;
#if ZEQ_HAVE_SQLITE3
  sqlite3* lite = nullptr;
#endif
  bool ok = false;
};

// The static is initialised once, by the lambda. An early return leaves ok false for the whole
// run, as set-up is not tried again.
Data& data() {
  static Data d = [] {
    Data out;
    const std::string path = zeq_bench::scratch_path("cursor.zeq");
    zeq_bench::remove_all(path);
    out.db = zeq_create(path.c_str());
    if (out.db == nullptr || !add_table(out.db, "events") || !add_table(out.db, "one")) {
      std::fprintf(stderr, "set-up: the tables could not be made\n");
      return out;
    }
    // Batches start at 1, 1001 and so on up to 999001, which ends exactly at row 1000000. kRows
    // must stay a multiple of 1000, or the last batch would run past it.
    for (int64_t first = 1; first <= kRows; first += 1000) {
      std::string text = "insert events [";
      for (int64_t i = first; i < first + 1000; ++i) text += row_text(i);
      text += "]";
      if (zeq_dsl_exec(out.db, text.c_str(), -1) != 1000) {
        std::fprintf(stderr, "insert: %s\n", zeq_last_error_message(out.db));
        return out;
      }
    }
    std::string one = "insert one ";
    one += row_text(1);
    if (zeq_dsl_exec(out.db, one.c_str(), -1) != 1) return out;
#if ZEQ_HAVE_SQLITE3
    out.lite = zeq_bench::open_bulk_sqlite("cursor.sqlite");
    // The closing BEGIN leaves a transaction open until the COMMIT after the loop; without it each
    // of the million inserts would commit by itself.
    sqlite3_exec(out.lite,
                 "CREATE TABLE events(id INTEGER, amount REAL, kind TEXT, flag INTEGER);"
                 "CREATE TABLE one(id INTEGER, amount REAL, kind TEXT, flag INTEGER);"
                 "INSERT INTO one VALUES (1, 0.37, 'k1', 0); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(out.lite, "INSERT INTO events VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (int64_t i = 1; i <= kRows; ++i) {
      char kind[8];
      std::snprintf(kind, sizeof(kind), "k%d", static_cast<int>(i % 7));
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_double(insert, 2, static_cast<double>(i * 37 % 100000) + static_cast<double>(i % 100) / 100);
      // SQLITE_TRANSIENT has SQLite copy the text. The binding survives sqlite3_reset, while kind
      // goes out of scope at the end of each pass.
      sqlite3_bind_text(insert, 3, kind, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 4, i % 2 == 0 ? 1 : 0);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(out.lite, "COMMIT", nullptr, nullptr, nullptr);
#endif
    out.ok = true;
    return out;
  }();
  return d;
}

void BM_CursorMillionRows(benchmark::State& state) {
  Data& d = data();
  if (!d.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    ZeqResult* r = zeq_dsl_open(d.db, "from events", -1);
    int64_t rows = 0;
    double sum = 0;
    char text[32];
    int32_t st = 0;
    // Any result but 1 ends the loop, so an error looks like the end of the rows; the row count
    // check below tells them apart.
    while (zeq_result_next(r) == 1) {
      double id = 0, amount = 0;
      int32_t flag = 0;
      zeq_result_get_number(r, 0, &id, &st);
      zeq_result_get_number(r, 1, &amount, &st);
      zeq_result_get_text(r, 2, text, sizeof(text), &st);
      zeq_result_get_bool(r, 3, &flag, &st);
      // Using amount and flag in a sum that is handed to DoNotOptimize keeps the reads from being
      // dropped as unused.
      sum += amount + flag;
      ++rows;
    }
    zeq_result_close(r);
    benchmark::DoNotOptimize(sum);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CursorMillionRows)->Unit(benchmark::kMillisecond);

void BM_JsonHundredThousandRows(benchmark::State& state) {
  Data& d = data();
  if (!d.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  // 64 MiB, allocated once outside the timed loop, leaves about 671 bytes for each of the 100,000
  // rows.
  std::vector<char> buffer(64u << 20);
  for (auto _ : state) {
    // The count in the query text must match kJsonRows, from which the item rate is worked out.
    const int64_t n = zeq_dsl_query_json(d.db, "from events take 100000", -1, 0, 0, buffer.data(),
                                         static_cast<uint32_t>(buffer.size()));
    if (n <= 0) state.SkipWithError("document failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kJsonRows);
}
BENCHMARK(BM_JsonHundredThousandRows)->Unit(benchmark::kMillisecond);

void BM_ExecOneRow(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(zeq_dsl_exec(d.db, "from one", -1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecOneRow);

void BM_QueryAsciiOneRow(benchmark::State& state) {
  Data& d = data();
  char buffer[1024];
  for (auto _ : state) benchmark::DoNotOptimize(zeq_dsl_query_ascii(d.db, "from one", -1, buffer, sizeof(buffer)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryAsciiOneRow);

#if ZEQ_HAVE_SQLITE3
void BM_SqliteStepMillionRows(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    // Prepared inside the loop, as zeq_dsl_open is, so both sides pay for reading the query text.
    sqlite3_prepare_v2(d.lite, "SELECT id, amount, kind, flag FROM events", -1, &s, nullptr);
    int64_t rows = 0;
    double sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const int64_t id = sqlite3_column_int64(s, 0);
      const double amount = sqlite3_column_double(s, 1);
      const unsigned char* kind = sqlite3_column_text(s, 2);
      const int flag = sqlite3_column_int(s, 3);
      benchmark::DoNotOptimize(kind);
      sum += amount + flag + static_cast<double>(id & 1);
      ++rows;
    }
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(sum);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SqliteStepMillionRows)->Unit(benchmark::kMillisecond);

void BM_SqliteJsonHundredThousandRows(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    // The limit sits in a subquery because the aggregate returns a single row, so an outer LIMIT
    // would not cut its input. The json() call makes flag a JSON boolean instead of a quoted
    // string.
    sqlite3_prepare_v2(d.lite,
                       "SELECT json_group_array(json_object('id', id, 'amount', amount, 'kind', kind, 'flag', "
                       "json(CASE flag WHEN 1 THEN 'true' ELSE 'false' END))) FROM (SELECT * FROM events LIMIT 100000)",
                       -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
  }
  state.SetItemsProcessed(state.iterations() * kJsonRows);
}
BENCHMARK(BM_SqliteJsonHundredThousandRows)->Unit(benchmark::kMillisecond);

void BM_SqliteExecOneRow(benchmark::State& state) {
  Data& d = data();
  // Returning 0 lets sqlite3_exec go on; any other value would abort it.
  auto row = [](void*, int, char**, char**) { return 0; };
  for (auto _ : state) benchmark::DoNotOptimize(sqlite3_exec(d.lite, "SELECT * FROM one", row, nullptr, nullptr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteExecOneRow);
#endif

}  // namespace
