// The language tools' speed: diagnostics, the token listing and formatting in
// MB/s on the 10,000-line program and on literal inserts of 10,000 and
// 100,000 rows (ten times the rows should cost about ten times the time);
// diagnostics beside SQLite preparing the same number of SQL statements.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_programs.h"
#include "lang/tools/diagnose.h"
#include "lang/tools/format.h"
#include "lang/tools/token_listing.h"

#if defined(ZEQ_HAVE_SQLITE3)
#include <sqlite3.h>
#endif

namespace {

// Built on the first call and kept for the whole run, so the reference stays valid. The benchmarks
// reach it through input() before their loops, which keeps the building out of the measured time.
const std::string& program() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < zeq_bench::kLines; ++i) s += zeq_bench::zeq_line(i) + "\n";
    return s;
  }();
  return text;
}

// One row a line, with values that repeat at different periods: row 1234 gets sku 1234, label
// "item 70" (1234 % 97) and price 234.25 (1234 % 1000).
std::string literal_insert(int rows) {
  std::string s = "insert t [\n";
  for (int i = 0; i < rows; ++i) {
    s += "  [sku: " + std::to_string(i) + " label: \"item " + std::to_string(i % 97) +
         "\" price: " + std::to_string(i % 1000) + ".25 ok: true]\n";
  }
  s += "]\n";
  return s;
}

// Only two sizes exist: any count other than 10000 gets the 100,000-row text. A new Arg on the
// benchmarks needs its own text here, or it would silently measure the large one.
const std::string& insert_text(int rows) {
  static const std::string small = literal_insert(10000);
  static const std::string large = literal_insert(100000);
  return rows == 10000 ? small : large;
}

const std::string& input(int which) { return which == 0 ? program() : insert_text(which); }

// Called after the loop, when iterations() holds the full number of passes; the library divides
// the total bytes by the time.
void set_rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_diagnose_text(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    zeq::Diagnostic d;
    bool error = zeq::diagnose_text(text.data(), text.size(), &d, true);
    if (error) state.SkipWithError("the program does not parse");
    benchmark::DoNotOptimize(d);
  }
  set_rate(state, text.size());
  // Only the program has one statement a line; a literal insert is a single statement however many
  // rows it has.
  if (state.range(0) == 0) state.counters["statements"] = zeq_bench::kLines;
}

void BM_list_tokens(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  bool failed = false;
  // With no storage and a capacity of 0, this call serves for its returned count, so the vector is
  // allocated once, before the clock starts.
  size_t n = zeq::list_tokens(text.data(), text.size(), nullptr, 0, false, &failed);
  std::vector<zeq::ListedToken> tokens(n);
  for (auto _ : state) {
    size_t m = zeq::list_tokens(text.data(), text.size(), tokens.data(), n, false, &failed);
    benchmark::DoNotOptimize(m);
  }
  set_rate(state, text.size());
  state.counters["tokens"] = static_cast<double>(n);
}

void BM_format_text(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  zeq::FormatResult sized = zeq::format_text(text.data(), text.size(), zeq::FormatOptions{}, nullptr, 0);
  // One byte more than the reported length: a formatted text of 500 bytes gets a buffer of 501.
  // Every pass writes into the same buffer.
  std::string out(sized.length + 1, '\0');
  for (auto _ : state) {
    zeq::FormatResult r = zeq::format_text(text.data(), text.size(), zeq::FormatOptions{}, out.data(), out.size());
    if (r.code != zeq::ErrorCode::none) state.SkipWithError("format failed");
    benchmark::DoNotOptimize(r);
  }
  set_rate(state, text.size());
}

#if defined(ZEQ_HAVE_SQLITE3)
void BM_sqlite3_prepare_v2(benchmark::State& state) {
  std::vector<std::string> statements;
  size_t bytes = 0;
  for (int i = 0; i < zeq_bench::kLines; ++i) {
    statements.push_back(zeq_bench::sql_line(i));
    // The extra byte stands for the newline that program() puts after each statement, so both
    // rates count text alike.
    bytes += statements.back().size() + 1;
  }
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Preparing resolves table and column names against the schema, so the tables must exist first;
  // otherwise the statements would end early in an error.
  sqlite3_exec(db,
               "CREATE TABLE orders(id, status, total, created, customer);"
               "CREATE TABLE customers(id, name, city, country);"
               "CREATE TABLE items(sku, price); CREATE TABLE events(at, kind);"
               "CREATE TABLE lines(order_id, qty); CREATE TABLE t(a, g);",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    for (const std::string& sql : statements) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
      // Finalizing is part of the timed work. A statement left open would also make sqlite3_close
      // refuse to close the connection.
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  set_rate(state, bytes);
  state.counters["statements"] = zeq_bench::kLines;
}
BENCHMARK(BM_sqlite3_prepare_v2)->Unit(benchmark::kMillisecond);
#endif

// Argument: 0 the 10,000-line program; otherwise the rows of a literal insert.
BENCHMARK(BM_diagnose_text)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_tokens)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_text)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
