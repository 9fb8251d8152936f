// Query runs beside the SQLite library on one events table of 1,000,000
// rows: id 1..N, ts a datetime over a year, user_id 0..99,999, kind one of
// 100 texts, amount a decimal with two places, note a short text. Both
// databases are built once per run, deterministically, in this process; the
// zeq table through the batched row path with its id ranges and column
// summaries rebuilt, SQLite as a file with `id INTEGER PRIMARY KEY`.
//
// ZeqFilterCount / SqliteFilterCount: amount > 900 and kind = "kind_42",
// drained and counted (zeq also through the printer's cell logic:
// ZeqFilterDrain). ZeqScanCount / SqliteScanCount: every row counted.
// ZeqIdLookups / SqliteIdLookups: 10,000 point lookups by id in scrambled
// order, each a run of where [id = n] (the id fast path) beside a prepared
// statement. ZeqPageDecode: every data page read and decoded, the part of a
// scan that the page cache, pruning and page order move. ZeqGroup*, ZeqTop*,
// ZeqSortTs, ZeqDistinctKind and their Sqlite* twins: group-bys by kind (100
// groups) and user_id (100,000 groups), top 10 by amount and by id
// descending, a full sort by ts and the distinct kinds, every row pulled.
// ZeqSortTsDrain and ZeqTop50kDrain read every cell of the sorted rows,
// ZeqSortTsCount counts them. ZeqWindow* and their Sqlite* twins: a running
// sum over ts, a rank by amount, prev/next of amount in ts and in id order.
// Every zeq case reports its data page reads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_query.h"
#include "bench_support.h"
#include "events_data.h"
#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "exec/literal_settle.h"
#include "query/result_columns.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "table/id_index.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "../tests/query/schema_record_provider.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using zeq_bench::bind_context;
using zeq_bench::Prepared;
using zeq_bench::scratch_path;

constexpr uint64_t kEvents = 1000000;
constexpr uint32_t kLookups = 10000;

struct ZeqEvents {
  zeq::Database db;
  uint16_t table = 0;
  bool ok = false;
  zeq::ExecContext context;
};

ZeqEvents& zeq_events() {
  static ZeqEvents z;
  static bool built = false;
  if (built) return z;
  built = true;
  const std::string path = scratch_path("events.zeq");
  std::filesystem::remove(path);
  if (!zeq::create_database(path.c_str(), &z.db).ok()) return z;
  z.ok = zeq_bench::build_events_table(z.db, kEvents, &z.table);
  bind_context(z.context, z.db);
  return z;
}

uint64_t count_rows(ZeqEvents& z, zeq::ExprNode* pipeline, bool drain) {
  zeq::QueryRequest request;
  request.root = pipeline;
  zeq::QueryRun* run = zeq::open_query_run(&request, &z.context, nullptr);
  if (run == nullptr) return 0;
  uint64_t n = 0;
  if (drain) {
    zeq::ResultColumn columns[zeq::kMaxResultColumns];
    const uint32_t c = zeq::describe_result_columns(pipeline, &z.context, columns, zeq::kMaxResultColumns);
    n = zeq::drain_and_count_rows(run, columns, c);
  } else {
    uint64_t row = 0;
    while (zeq::query_run_next(run, &row)) ++n;
  }
  zeq::close_query_run(run);
  return n;
}

// Data pages a run reads from the store, counted in the last iteration.
struct PageReads {
  uint64_t pages = 0;
  static void on_read(void* user, uint16_t, uint32_t, uint32_t, const uint8_t*) {
    ++static_cast<PageReads*>(user)->pages;
  }
};

void run_count(benchmark::State& state, const char* text, bool drain) {
  ZeqEvents& z = zeq_events();
  Prepared q(text, &z.db.schema);
  if (!z.ok || !q.ok) {
    state.SkipWithError("building or preparing failed");
    return;
  }
  uint64_t n = 0;
  PageReads reads;
  zeq::PageReadHook hook{&reads, 1, PageReads::on_read};
  z.context.page_read_hook = &hook;
  for (auto _ : state) {
    reads.pages = 0;
    n = count_rows(z, q.statement.pipeline, drain);
  }
  z.context.page_read_hook = nullptr;
  state.counters["rows"] = static_cast<double>(n);
  state.counters["page_reads"] = static_cast<double>(reads.pages);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

void ZeqFilterCount(benchmark::State& state) {
  run_count(state, "from events where [amount > 900 and kind = \"kind_42\"]", false);
}
BENCHMARK(ZeqFilterCount)->Unit(benchmark::kMillisecond);

void ZeqFilterDrain(benchmark::State& state) {
  run_count(state, "from events where [amount > 900 and kind = \"kind_42\"] show [id amount]", true);
}
BENCHMARK(ZeqFilterDrain)->Unit(benchmark::kMillisecond);

void ZeqScanCount(benchmark::State& state) { run_count(state, "from events", false); }
BENCHMARK(ZeqScanCount)->Unit(benchmark::kMillisecond);

// Blocking operators: every output row pulled (groups, top rows, the sorted
// table, distinct kinds).
void ZeqGroupKind(benchmark::State& state) {
  run_count(state, "from events group [kind] reduce [n: count() s: sum(amount) a: avg(amount) m: max(amount)]", false);
}
BENCHMARK(ZeqGroupKind)->Unit(benchmark::kMillisecond);
void ZeqGroupUser(benchmark::State& state) {
  run_count(state, "from events group [user_id] reduce [n: count() s: sum(amount) a: avg(amount) m: max(amount)]",
            false);
}
BENCHMARK(ZeqGroupUser)->Unit(benchmark::kMillisecond);
void ZeqTopAmount(benchmark::State& state) { run_count(state, "from events sort [amount desc] take 10", false); }
BENCHMARK(ZeqTopAmount)->Unit(benchmark::kMillisecond);
void ZeqTopIdDesc(benchmark::State& state) { run_count(state, "from events sort [id desc] take 10", false); }
BENCHMARK(ZeqTopIdDesc)->Unit(benchmark::kMillisecond);
void ZeqSortTs(benchmark::State& state) { run_count(state, "from events sort [ts asc]", false); }
BENCHMARK(ZeqSortTs)->Unit(benchmark::kMillisecond);
void ZeqDistinctKind(benchmark::State& state) { run_count(state, "from events show/unique [kind]", false); }
BENCHMARK(ZeqDistinctKind)->Unit(benchmark::kMillisecond);
// The sorted rows read as a printer reads them: every cell, in key order.
void ZeqSortTsDrain(benchmark::State& state) {
  run_count(state, "from events sort [ts asc] show [id ts user_id kind amount note]", true);
}
BENCHMARK(ZeqSortTsDrain)->Unit(benchmark::kMillisecond);
void ZeqTop50kDrain(benchmark::State& state) {
  run_count(state, "from events sort [amount desc] take 50000 show [id ts user_id kind amount note]", true);
}
BENCHMARK(ZeqTop50kDrain)->Unit(benchmark::kMillisecond);
void ZeqSortTsCount(benchmark::State& state) {
  run_count(state, "from events sort [ts asc] reduce [n: count()]", false);
}
BENCHMARK(ZeqSortTsCount)->Unit(benchmark::kMillisecond);

// Window functions over the sorted rows, every value computed: a running sum
// over ts and a rank by amount (rows asked in order: one step each), and
// prev/next of amount, which read a neighbour row each (in ts order it lies
// on another page; in id order mostly on the same one).
void ZeqWindowRunningSumTs(benchmark::State& state) {
  run_count(state, "from events sort [ts asc] show [rs: running-sum(amount)]", true);
}
BENCHMARK(ZeqWindowRunningSumTs)->Unit(benchmark::kMillisecond);
void ZeqWindowRankAmount(benchmark::State& state) {
  run_count(state, "from events sort [amount asc] show [rk: rank(amount)]", true);
}
BENCHMARK(ZeqWindowRankAmount)->Unit(benchmark::kMillisecond);
void ZeqWindowPrevNextTs(benchmark::State& state) {
  run_count(state, "from events sort [ts asc] show [p: prev(amount) n: next(amount)]", true);
}
BENCHMARK(ZeqWindowPrevNextTs)->Unit(benchmark::kMillisecond)->Iterations(1);
void ZeqWindowPrevNextId(benchmark::State& state) {
  run_count(state, "from events sort [id asc] show [p: prev(amount) n: next(amount)]", true);
}
BENCHMARK(ZeqWindowPrevNextId)->Unit(benchmark::kMillisecond);

std::vector<uint64_t> scrambled_ids() {
  std::vector<uint64_t> ids(kLookups);
  std::mt19937_64 random(7);
  for (uint64_t& id : ids) id = 1 + random() % kEvents;
  return ids;
}

void ZeqIdLookups(benchmark::State& state) {
  ZeqEvents& z = zeq_events();
  Prepared q("from events where [id = 1] show [id amount]", &z.db.schema);
  if (!z.ok || !q.ok) {
    state.SkipWithError("building or preparing failed");
    return;
  }
  zeq::ExprNode* literal = q.statement.pipeline->kind == zeq::NodeKind::where
                               ? q.statement.pipeline->left->right
                               : q.statement.pipeline->input->left->right;
  const std::vector<uint64_t> ids = scrambled_ids();
  uint64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (uint64_t id : ids) {
      literal->value.payload = zeq::decimal64_from_parts(0, id, 0);
      found += count_rows(z, q.statement.pipeline, false);
    }
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}
BENCHMARK(ZeqIdLookups)->Unit(benchmark::kMillisecond);

void ZeqPageDecode(benchmark::State& state) {
  ZeqEvents& z = zeq_events();
  if (!z.ok) {
    state.SkipWithError("building failed");
    return;
  }
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  zeq::catalog_list_pages(z.db.catalog.current, zeq::kPageKindData, z.table, &pages, &count);
  std::vector<uint8_t> buffer(zeq::kPageBytes);
  for (auto _ : state) {
    for (uint32_t i = 0; i < count; ++i) {
      zeq::read_table_page(z.db.file, z.db.catalog, pages[i], buffer.size(), buffer.data());
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  zeq::mem_free(pages);
  state.counters["pages"] = count;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(ZeqPageDecode)->Unit(benchmark::kMillisecond);

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_events() {
  static sqlite3* db = zeq_bench::sqlite_events_file("events.sqlite", kEvents);
  return db;
}

void sqlite_count(benchmark::State& state, const char* sql) {
  zeq_bench::sqlite_count(state, sqlite_events(), sql, kEvents);
}

void SqliteFilterCount(benchmark::State& state) {
  sqlite_count(state, "SELECT count(*) FROM events WHERE amount > 900 AND kind = 'kind_42' COLLATE NOCASE");
}
BENCHMARK(SqliteFilterCount)->Unit(benchmark::kMillisecond);

void SqliteScanCount(benchmark::State& state) { sqlite_count(state, "SELECT count(*) FROM events"); }
BENCHMARK(SqliteScanCount)->Unit(benchmark::kMillisecond);

// The same statements, their rows counted by an outer count(*).
void SqliteGroupKind(benchmark::State& state) {
  sqlite_count(state,
               "SELECT count(*) FROM (SELECT kind, count(*), sum(amount), avg(amount), max(amount) FROM events "
               "GROUP BY kind COLLATE NOCASE)");
}
BENCHMARK(SqliteGroupKind)->Unit(benchmark::kMillisecond);
void SqliteGroupUser(benchmark::State& state) {
  sqlite_count(state,
               "SELECT count(*) FROM (SELECT user_id, count(*), sum(amount), avg(amount), max(amount) FROM "
               "events GROUP BY user_id)");
}
BENCHMARK(SqliteGroupUser)->Unit(benchmark::kMillisecond);
void SqliteTopAmount(benchmark::State& state) {
  sqlite_count(state, "SELECT count(*) FROM (SELECT id FROM events ORDER BY amount IS NULL, amount DESC, id LIMIT 10)");
}
BENCHMARK(SqliteTopAmount)->Unit(benchmark::kMillisecond);
void SqliteTopIdDesc(benchmark::State& state) {
  sqlite_count(state, "SELECT count(*) FROM (SELECT id FROM events ORDER BY id DESC LIMIT 10)");
}
BENCHMARK(SqliteTopIdDesc)->Unit(benchmark::kMillisecond);
void SqliteSortTs(benchmark::State& state) {
  sqlite_count(state, "SELECT count(*) FROM (SELECT id FROM events ORDER BY ts IS NULL, ts)");
}
BENCHMARK(SqliteSortTs)->Unit(benchmark::kMillisecond);
// Window twins: the window values summed, so that each is computed.
void SqliteWindowRunningSumTs(benchmark::State& state) {
  sqlite_count(state,
               "SELECT count(*), sum(rs) FROM (SELECT sum(amount) OVER (ORDER BY ts ROWS UNBOUNDED PRECEDING) AS rs "
               "FROM events)");
}
BENCHMARK(SqliteWindowRunningSumTs)->Unit(benchmark::kMillisecond);
void SqliteWindowRankAmount(benchmark::State& state) {
  sqlite_count(state, "SELECT count(*), sum(rk) FROM (SELECT rank() OVER (ORDER BY amount) AS rk FROM events)");
}
BENCHMARK(SqliteWindowRankAmount)->Unit(benchmark::kMillisecond);
void SqliteWindowPrevNextTs(benchmark::State& state) {
  sqlite_count(state,
               "SELECT count(*), sum(p), sum(n) FROM (SELECT lag(amount) OVER (ORDER BY ts) AS p, lead(amount) OVER "
               "(ORDER BY ts) AS n FROM events)");
}
BENCHMARK(SqliteWindowPrevNextTs)->Unit(benchmark::kMillisecond);
void SqliteWindowPrevNextId(benchmark::State& state) {
  sqlite_count(state,
               "SELECT count(*), sum(p), sum(n) FROM (SELECT lag(amount) OVER (ORDER BY id) AS p, lead(amount) OVER "
               "(ORDER BY id) AS n FROM events)");
}
BENCHMARK(SqliteWindowPrevNextId)->Unit(benchmark::kMillisecond);
void SqliteDistinctKind(benchmark::State& state) {
  sqlite_count(state, "SELECT count(*) FROM (SELECT DISTINCT kind COLLATE NOCASE FROM events)");
}
BENCHMARK(SqliteDistinctKind)->Unit(benchmark::kMillisecond);

void SqliteIdLookups(benchmark::State& state) {
  sqlite3* db = sqlite_events();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, amount FROM events WHERE id = ?1", -1, &stmt, nullptr);
  const std::vector<uint64_t> ids = scrambled_ids();
  uint64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (uint64_t id : ids) {
      sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(id));
      while (sqlite3_step(stmt) == SQLITE_ROW) ++found;
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookups));
}
BENCHMARK(SqliteIdLookups)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
