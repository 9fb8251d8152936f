// Built-in functions over 1,000,000 texts and numbers like an events table's
// (names, cities, order codes, amounts), through the evaluator, beside the
// sqlite3 library's upper, lower, trim, replace, length, round and LIKE over
// the same values in an in-memory table, and beside ICU's u_strToUpper and
// u_strToLower on the same texts in UTF-16. Like with typos 1 to 3: time per
// subject and pattern pair and the share the quick rejects settle.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/decimal_arith.h"
#include "core/expr_builders.h"
#include "eval/builtins.h"
#include "eval/eval.h"
#include "eval/like_fuzzy.h"

#ifdef ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif
#ifdef ZEQ_HAVE_ICU
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#endif

namespace {

using namespace zeq;

// Several loops run over the vectors but count kRows in SetItemsProcessed, so every vector in Data
// must hold exactly this many entries.
constexpr size_t kRows = 1000000;

struct Data {
  std::vector<std::string> texts;
  std::vector<std::string> numbers;
  std::vector<Value> text_values;
  std::vector<Value> number_values;
};

// Built on the first call and then shared by the benchmarks. Each benchmark calls it before its
// timed loop, so generation never counts as measured time.
const Data& data() {
  static const Data d = [] {
    Data out;
    // The fixed seed gives the same rows on each run of a build, so timings of two runs compare
    // like with like.
    std::mt19937_64 rng(42);
    static const char* const first[] = {"Anna",  "Jörg",     "Zoë", "Lars", "Émile",
                                        "Sofia", "Ødegaard", "Mei", "José", "Olga"};
    static const char* const last[] = {"Müller", "Smith", "García", "Nováková", "Øster", "Lefèvre", "Kowalski", "Ito"};
    static const char* const city[] = {"Zürich", "São Paulo", "Kraków", "Berlin", "Reykjavík", "Québec", "Oslo"};
    out.texts.reserve(kRows);
    out.numbers.reserve(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      std::string t;
      // The row number picks the shape: 0, 3, 6 … are names (333,334 rows), 1, 4, 7 … padded
      // cities and 2, 5, 8 … order codes (333,333 each). Cities have two blanks in front and one
      // behind, so trim has work at both ends.
      switch (i % 3) {
        case 0: t = std::string(first[rng() % 10]) + " " + last[rng() % 8]; break;
        case 1: t = std::string("  ") + city[rng() % 7] + " "; break;
        default: t = "ORD-" + std::to_string(10000 + rng() % 90000) + "-eu"; break;
      }
      out.texts.push_back(t);
      // The fraction is drawn from 100 to 999, so it has three digits and no leading zero, as in
      // "42.137"; rounding to one place therefore always has digits to drop.
      out.numbers.push_back(std::to_string(rng() % 100000) + "." + std::to_string(100 + rng() % 900));
    }
    // Runs only once texts is complete: short strings keep their bytes inside the std::string
    // object, so a growing vector would move the addresses handed over here.
    for (const std::string& t : out.texts) {
      Value v;
      v.kind = ValueKind::text;
      v.payload = t.size();
      value_set_bytes(v, t.data());
      out.text_values.push_back(v);
    }
    for (const std::string& n : out.numbers) {
      Decimal64 x = 0;
      parse_decimal_text(n.data(), n.size(), &x);
      out.number_values.push_back(number_value(x));
    }
    return out;
  }();
  return d;
}

// One call over the rows, its first argument swapped row by row.
void run_call(benchmark::State& state, uint16_t function, uint32_t flags, bool numbers, ExprNode* second,
              ExprNode* third) {
  const Data& d = data();
  // A placeholder the timed loop overwrites for each row, so that one tree serves all rows and no
  // node is built while the clock runs.
  ExprNode* arg = new_literal_node(Value{});
  ExprNode* call = new_call_node_ex(function, arg, second, third, flags);
  EvalRow row;
  const std::vector<Value>& values = numbers ? d.number_values : d.text_values;
  for (auto _ : state) {
    uint64_t sink = 0;
    for (const Value& v : values) {
      arg->value = v;
      const EvalResult r = eval_expr(call, &row);
      // For a text the payload is its byte count, as set in data(). Summing it makes the loop
      // depend on each result.
      sink += r.value.payload;
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
  // Only the root is freed here, so callers build second and third anew for each run and don't
  // touch them afterwards.
  free_expr_tree(call);
}

ExprNode* text_lit(const char* s) {
  Value v;
  v.kind = ValueKind::text;
  v.payload = std::strlen(s);
  value_set_bytes(v, s);
  return new_literal_node(v);
}

using F = BuiltinFunction;
void BM_zeq_upper(benchmark::State& s) { run_call(s, static_cast<uint16_t>(F::upper), 0, false, nullptr, nullptr); }
void BM_zeq_lower(benchmark::State& s) { run_call(s, static_cast<uint16_t>(F::lower), 0, false, nullptr, nullptr); }
void BM_zeq_trim(benchmark::State& s) { run_call(s, static_cast<uint16_t>(F::trim), 0, false, nullptr, nullptr); }
void BM_zeq_replace(benchmark::State& s) {
  // Only the order codes contain "-", two in each; the other two thirds of the rows time a search
  // that finds nothing.
  run_call(s, static_cast<uint16_t>(F::replace), 1, false, text_lit("-"), text_lit("/"));
}
void BM_zeq_length_of(benchmark::State& s) {
  run_call(s, static_cast<uint16_t>(F::length_of), 0, false, nullptr, nullptr);
}
void BM_zeq_round_to(benchmark::State& s) {
  Value places = number_value(decimal_from_u64(1));
  run_call(s, static_cast<uint16_t>(F::round), kCallFlagTo, true, new_literal_node(places), nullptr);
}
void BM_zeq_like(benchmark::State& s) {
  const Data& d = data();
  ExprNode* arg = new_literal_node(Value{});
  // No text holds "an" in lower case; only "Anna" matches, and only if case is ignored.
  ExprNode* like = new_like_node(arg, text_lit("%an%"), 0);
  EvalRow row;
  for (auto _ : s) {
    uint64_t hits = 0;
    for (const Value& v : d.text_values) {
      arg->value = v;
      hits += eval_expr(like, &row).value.payload;
    }
    benchmark::DoNotOptimize(hits);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations() * kRows));
  free_expr_tree(like);
}
// The mapping alone, without the evaluator's call: where the time of upper goes.
void BM_zeq_case_map_text_only(benchmark::State& state) {
  const Data& d = data();
  // Overwritten for each text. The longest text, "Ødegaard Nováková", takes 20 bytes of UTF-8, so
  // the buffer leaves ample room for the mapped form.
  char out[4096];
  for (auto _ : state) {
    int64_t sink = 0;
    for (const std::string& t : d.texts) sink += case_map_text(t.data(), t.size(), true, out, sizeof out);
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
// One iteration is a pass over a million rows, so the milliseconds shown read directly as
// nanoseconds per row: 50 ms is 50 ns.
BENCHMARK(BM_zeq_case_map_text_only)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeq_upper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeq_lower)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeq_trim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeq_replace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeq_length_of)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeq_round_to)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zeq_like)->Unit(benchmark::kMillisecond);

#ifdef ZEQ_HAVE_SQLITE3
sqlite3* sqlite_table() {
  static sqlite3* db = [] {
    sqlite3* h = nullptr;
    sqlite3_open(":memory:", &h);
    // The open transaction spans all inserts; without it SQLite would commit each of the million
    // rows by itself.
    sqlite3_exec(h, "CREATE TABLE events(name TEXT, amount REAL); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO events VALUES(?1, ?2)", -1, &ins, nullptr);
    const Data& d = data();
    for (size_t i = 0; i < kRows; ++i) {
      // SQLITE_STATIC tells SQLite not to copy the bytes at the bind, which holds because data()
      // lives until the process ends.
      sqlite3_bind_text(ins, 1, d.texts[i].data(), static_cast<int>(d.texts[i].size()), SQLITE_STATIC);
      sqlite3_bind_double(ins, 2, std::stod(d.numbers[i]));
      sqlite3_step(ins);
      // A statement must be reset after a step before new values can be bound to it.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    return h;
  }();
  return db;
}

// The expression over every row, each result read as the engine's caller would.
void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = sqlite_table();
  sqlite3_stmt* st = nullptr;
  // Prepared once ahead of the loop, so parsing and planning the SQL stay out of the time.
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  for (auto _ : state) {
    uint64_t sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sink += static_cast<uint64_t>(sqlite3_column_bytes(st, 0));
    // Rewinds the statement, so the next iteration starts again at the first row.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  sqlite3_finalize(st);
}
// SQLite's built-in upper and lower map ASCII letters only: "Jörg" becomes "JöRG".
void BM_sqlite_upper(benchmark::State& s) { run_sqlite(s, "SELECT upper(name) FROM events"); }
void BM_sqlite_lower(benchmark::State& s) { run_sqlite(s, "SELECT lower(name) FROM events"); }
void BM_sqlite_trim(benchmark::State& s) { run_sqlite(s, "SELECT trim(name) FROM events"); }
void BM_sqlite_replace(benchmark::State& s) { run_sqlite(s, "SELECT replace(name, '-', '/') FROM events"); }
// Counts characters, not bytes: "Zoë Ito" gives 7, though it takes 8 bytes.
void BM_sqlite_length(benchmark::State& s) { run_sqlite(s, "SELECT length(name) FROM events"); }
void BM_sqlite_round(benchmark::State& s) { run_sqlite(s, "SELECT round(amount, 1) FROM events"); }
void BM_sqlite_like(benchmark::State& s) { run_sqlite(s, "SELECT name LIKE '%an%' FROM events"); }
// The cost of stepping and reading without a function; subtract it from the others to estimate
// what the function itself takes.
void BM_sqlite_scan_only(benchmark::State& s) { run_sqlite(s, "SELECT name FROM events"); }
BENCHMARK(BM_sqlite_upper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_lower)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_trim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_replace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_length)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_round)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_like)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_scan_only)->Unit(benchmark::kMillisecond);
#endif

#ifdef ZEQ_HAVE_ICU
void run_icu(benchmark::State& state, bool upper) {
  const Data& d = data();
  // Converted once and shared by both directions, so the step from UTF-8 to UTF-16 is never timed.
  static const std::vector<std::u16string> wide = [&] {
    std::vector<std::u16string> w;
    w.reserve(kRows);
    for (const std::string& t : d.texts) {
      UChar buffer[256];
      int32_t n = 0;
      UErrorCode e = U_ZERO_ERROR;
      u_strFromUTF8(buffer, 256, &n, t.data(), static_cast<int32_t>(t.size()), &e);
      w.emplace_back(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(n));
    }
    return w;
  }();
  UChar out[1024];
  for (auto _ : state) {
    int64_t sink = 0;
    for (const std::u16string& w : wide) {
      // Set afresh for each text, because ICU functions return at once when handed a status that
      // already holds a failure.
      UErrorCode e = U_ZERO_ERROR;
      const auto* src = reinterpret_cast<const UChar*>(w.data());
      const auto n = static_cast<int32_t>(w.size());
      sink += upper ? u_strToUpper(out, 1024, src, n, "", &e) : u_strToLower(out, 1024, src, n, "", &e);
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
void BM_icu_u_strToUpper(benchmark::State& s) { run_icu(s, true); }
void BM_icu_u_strToLower(benchmark::State& s) { run_icu(s, false); }
BENCHMARK(BM_icu_u_strToUpper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_icu_u_strToLower)->Unit(benchmark::kMillisecond);
#endif

// Like with typos: names against near-miss patterns, with and without "%".
void BM_like_typos(benchmark::State& state) {
  const uint32_t typos = static_cast<uint32_t>(state.range(0));
  const Data& d = data();
  // The row number modulo 14 picks the pattern, so that constant must match the length of this
  // list. As 14 and 3 share no factor, each pattern meets each of the three text shapes once in
  // every 42 rows.
  static const char* const patterns[] = {"Ana Muller", "Sofia Smyth",   "Zurich",  "ORD-1234%", "%garcia",
                                         "Jose Ito",   "Lars Kowalsky", "Krakow%", "Ito",       "Oslo",
                                         "Mei",        "ORD-9%-eu",     "Li",      "Bo"};
  // Both totals run across all iterations, unlike hits, because the counters after the loop are
  // worked out from the whole run.
  uint64_t rejected = 0;
  uint64_t pairs = 0;
  for (auto _ : state) {
    uint64_t hits = 0;
    for (size_t i = 0; i < kRows; ++i) {
      const char* p = patterns[i % 14];
      hits += like_fuzzy_match(d.texts[i].size(), d.texts[i].data(), std::strlen(p), p, typos, false);
      // Reports on the latest match, so it has to be read before the next like_fuzzy_match call.
      rejected += like_fuzzy_last_path() == LikeFuzzyPath::quick_reject;
    }
    pairs += kRows;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(pairs));
  // kIsRate divides by the elapsed seconds and kInvert turns the quotient over. With 10,000,000
  // pairs in 0.5 s: 0.01 / 0.5 = 0.02, inverted 50 ns per pair.
  state.counters["ns_per_pair"] = benchmark::Counter(static_cast<double>(pairs) * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["quick_reject_share"] = static_cast<double>(rejected) / static_cast<double>(pairs);
}
BENCHMARK(BM_like_typos)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
