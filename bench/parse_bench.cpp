// Parsing speed: a 10,000-line program of typical queries, beside SQLite
// preparing 10,000 SQL statements of about the same size and shape; and one
// insert of 1,000 literal rows beside SQLite preparing the same rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_programs.h"
#include "lang/parse/lexer.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"

#if defined(ZEQ_HAVE_SQLITE3)
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::kLines;
using zeq_bench::sql_line;
using zeq_bench::zeq_line;

// Built once and then shared, one statement to a line, so parse_program should count exactly
// kLines of them.
const std::string& zeq_program() {
  static const std::string program = [] {
    std::string s;
    for (int i = 0; i < kLines; ++i) s += zeq_line(i) + "\n";
    return s;
  }();
  return program;
}

// Holds one string per statement, since sqlite3_prepare_v2 compiles only the first statement of
// the text it is given.
const std::vector<std::string>& sql_statements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kLines; ++i) v.push_back(sql_line(i));
    return v;
  }();
  return statements;
}

// Parses every statement of the program as the program executor walks it.
int parse_program(const std::string& text) {
  zeq::Parser parser;
  zeq::parser_init(&parser, text.data(), text.size());
  int statements = 0;
  for (;;) {
    while (parser.current.kind == zeq::LexTokenKind::newline) zeq::parser_advance(&parser);
    // Tested after the newlines are skipped, so blank lines between statements or at the end of
    // the text do not count as statements.
    if (parser.current.kind == zeq::LexTokenKind::end) break;
    zeq::Statement st;
    bool ok = zeq::parse_statement(&parser, &st);
    // Checked only when the statement itself parsed; it makes sure nothing else follows on the
    // same line.
    if (ok) ok = zeq::check_statement_line_end(&parser, &st);
    // Freed before the result is looked at, so a statement that failed to parse is released too.
    zeq::free_statement(&st);
    // Cannot be confused with a count, which is never negative.
    if (!ok) return -1;
    ++statements;
  }
  return statements;
}

constexpr int kInsertRows = 1000;

std::string zeq_insert() {
  std::string s = "insert items [\n";
  char buf[160];
  for (int i = 0; i < kInsertRows; ++i) {
    // For i = 501 the row is id 502, sku "SKU-03507", price 1.01 and qty 21. sql_insert uses the
    // same formulas, so a change here has to be made there as well.
    std::snprintf(buf, sizeof(buf), "  [id: %d sku: \"SKU-%05d\" price: %d.%02d qty: %d]\n", i + 1, i * 7, i % 500,
                  i % 100, i % 40);
    s += buf;
  }
  return s + "]";
}

std::string sql_insert() {
  std::string s = "INSERT INTO items(id, sku, price, qty) VALUES\n";
  char buf[160];
  for (int i = 0; i < kInsertRows; ++i) {
    // The comma goes in front of each row but the first, which leaves none after the last.
    std::snprintf(buf, sizeof(buf), "%s  (%d, 'SKU-%05d', %d.%02d, %d)", i == 0 ? "" : ",\n", i + 1, i * 7, i % 500,
                  i % 100, i % 40);
    s += buf;
  }
  return s;
}

// The whole insert at once, as a statement that is prepared before it runs.
bool parse_insert(const std::string& text) {
  zeq::Parser parser;
  zeq::parser_init(&parser, text.data(), text.size());
  zeq::Statement st;
  bool ok = zeq::parse_statement(&parser, &st);
  // Passes only if a single parse_statement call took in all 1,000 rows with none left over; a
  // partial parse would make the timing look too good.
  if (ok) ok = st.row_count == kInsertRows && !st.more_rows;
  zeq::free_statement(&st);
  return ok;
}

// Splits the text into tokens and does nothing else. Taken from the time of BM_ZeqParseProgram, it
// gives a rough cost for parsing proper.
void BM_ZeqLexProgram(benchmark::State& state) {
  const std::string& text = zeq_program();
  for (auto _ : state) {
    zeq::Lexer lexer;
    zeq::lexer_init(&lexer, text.data(), static_cast<uint32_t>(text.size()));
    uint64_t tokens = 0;
    while (zeq::lex_next_token(&lexer).kind != zeq::LexTokenKind::end) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZeqLexProgram)->Unit(benchmark::kMillisecond);

void BM_ZeqParseProgram(benchmark::State& state) {
  const std::string& text = zeq_program();
  // A parse that stopped early would look fast, so the full count is checked once before timing
  // starts.
  if (parse_program(text) != kLines) {
    state.SkipWithError("the program does not parse");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_program(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["statements"] = kLines;
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ZeqParseProgram)->Unit(benchmark::kMillisecond);

void BM_ZeqParseInsert1000(benchmark::State& state) {
  const std::string text = zeq_insert();
  if (!parse_insert(text)) {
    state.SkipWithError("the insert does not parse whole");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(parse_insert(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZeqParseInsert1000)->Unit(benchmark::kMicrosecond);

#if defined(ZEQ_HAVE_SQLITE3)
// Preparing does more than parsing: SQLite also looks up the tables and columns and compiles the
// statement to bytecode. No statement is run.
void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The tables must exist, even empty, because SQLite rejects a statement that names an unknown
  // table when it is prepared.
  const char* schema =
      "CREATE TABLE orders(id, status, total, created, customer);"
      "CREATE TABLE customers(id, name, city, country);"
      "CREATE TABLE items(sku, price);"
      "CREATE TABLE events(at, kind);"
      "CREATE TABLE lines(order_id, qty);"
      "CREATE TABLE t(a, g);";
  sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
  const std::vector<std::string>& statements = sql_statements();
  size_t bytes = 0;
  // The extra byte stands for the newline that ends each statement in zeq_program, so both sides
  // count bytes alike.
  for (const std::string& s : statements) bytes += s.size() + 1;
  for (const std::string& s : statements) {
    sqlite3_stmt* st = nullptr;
    // An untimed pass that prepares each statement once, so the timed loop can leave out the
    // check.
    if (sqlite3_prepare_v2(db, s.c_str(), static_cast<int>(s.size()), &st, nullptr) != SQLITE_OK) {
      // The message belongs to the connection, so it is handed over before the close.
      state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_close(db);
      return;
    }
    sqlite3_finalize(st);
  }
  for (auto _ : state) {
    for (const std::string& s : statements) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, s.c_str(), static_cast<int>(s.size()), &st, nullptr);
      // Each statement is finalized at once; sqlite3_close refuses to close a connection that
      // still has open statements.
      sqlite3_finalize(st);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["statements"] = kLines;
  state.counters["bytes"] = static_cast<double>(bytes);
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare)->Unit(benchmark::kMillisecond);

void BM_SqlitePrepareInsert1000(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE items(id INTEGER PRIMARY KEY, sku TEXT, price REAL, qty INTEGER);", nullptr, nullptr,
               nullptr);
  const std::string text = sql_insert();
  sqlite3_stmt* st = nullptr;
  // Prepared once before timing, to be sure SQLite accepts the 1,000 rows in one statement.
  if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_finalize(st);
  for (auto _ : state) {
    sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &st, nullptr);
    sqlite3_finalize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareInsert1000)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
