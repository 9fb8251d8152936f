// Links beside the SQLite library: 100,000 users and 1,000,000 events whose
// user_id names a user (events as in events_bench: the same user_id rule),
// linked from the events by link_fill_run on user_id; SQLite holds the same
// tables and a pairs table with indexes on both columns (the indexed foreign
// key). Each benchmark checks that both give the same count first.
//
// LinkFill / SqliteFillJoin: the fill, rolled back after each run, beside
// INSERT INTO pairs SELECT ... JOIN (also rolled back). Follow10k: from the
// first 10,000 events to their users; Back1k: from the first 1,000 users to
// their events. AttachLink / AttachKey: every event attached to its user
// along the link and on user_id. WithAny / WithNone: users with (without) an
// event of amount above 990.
//
// Changes, each rolled back after its run, beside the same statement in a
// SQLite transaction rolled back: UpdateNumber (amount of 100,000 events, the
// in-place way), UpdateText (the name of 100,000 users, the text page way),
// UpdateUnique (the same with the name unique, row by row), SingleUpdates
// (100,000 one-row updates in one transaction), DeleteEvents (100,000 events
// with their pairs), DetachUsers (10,000 users, their pairs removed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_query.h"
#include "bench_support.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "database/database.h"
#include "database/version_pins.h"
#include "exec/literal_settle.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/resolve/resolver.h"
#include "core/expr_builders.h"
#include "mutation/link_fill.h"
#include "mutation/row_changes.h"
#include "query/query_run.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/snapshot.h"
#include "table/id_index.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"
#include "../tests/query/schema_record_provider.h"

namespace {

using zeq_bench::bind_context;
using zeq_bench::Prepared;
using zeq_bench::scratch_path;

// The fixed limits in the queries and changes below (1000, 10000, 100000) count on these sizes:
// 100000 rows is the whole of users but only a tenth of events.
constexpr uint64_t kUsers = 100000;
constexpr uint64_t kEvents = 1000000;

// Scatters events over the users without a random generator, so both databases get the same pairs.
// The product wraps modulo 2^64, which is well defined for unsigned numbers, and the result lies
// in 1..kUsers, so each event names a user that exists. For i = 0 every step gives 0 and the user
// is 1.
uint64_t user_of(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  return (x >> 17) % kUsers + 1;
}
// Amounts in cents, 0..99999. 7919 shares no factor with 100000, so any 100,000 events in a row
// take every value once and the million events take each one ten times. The condition amount > 990
// thus holds for 99001..99999 cents: 999 values, 9,990 events.
uint64_t cents_of(uint64_t i) { return (i * 7919) % 100000; }

// The one zeq database that the benchmarks share. The table ids are known only once build has run,
// and context is bound to db, so both have to stay in the same object. While ok is false, nothing
// but the flag should be relied on.
struct Linked {
  zeq::Database db;
  uint16_t users = 0, events = 0, junction = 0;
  bool ok = false;
  zeq::ExecContext context;
};

// Rows written a page at a time through the batched path.
bool fill_table(zeq::Database& db, uint16_t table, uint64_t count,
                void (*cells)(uint64_t i, uint8_t* a, uint8_t* b, uint8_t* c)) {
  const zeq::TableRecord* record = zeq::schema_table_by_id(db.schema, table);
  uint8_t a[18], b[18], c[18];
  // Called for one row at a time. The pointers it hands out lead to the same three buffers for
  // every row, so a row's values hold only until the next call. Clearing the buffers first keeps
  // the tail of a longer text from showing up behind a shorter one.
  auto row = [&](uint64_t i, const uint8_t** values, uint8_t* states) {
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    std::memset(c, 0, sizeof c);
    cells(i, a, b, c);
    // Four entries are written for either table, so values and states need room for four even for
    // users, which has three columns. The fourth is the link column of events, which gets a null
    // pointer and state 2 here and is filled later by link_fill_run.
    const uint8_t* given[4] = {a, b, c, nullptr};
    const uint8_t state[4] = {0, 0, 0, 2};
    for (int k = 0; k < 4; ++k) {
      values[k] = given[k];
      states[k] = state[k];
    }
  };
  if (!zeq_bench::append_pages(db, table, count, record->column_count, true, row)) return false;
  // The rows went in page by page above, so the id index is made in one go when all of them are
  // there.
  return zeq::rebuild_id_index(db.file, db.catalog, db.schema, table, nullptr, nullptr).ok();
}

// Works in a fixed order: schema, junction table, rows, commit, link fill, commit. A failure at
// any step returns false, which leaves ok unset in linked() and makes the benchmarks skip
// themselves.
bool build(Linked& z) {
  zeq::Outcome<uint16_t> u = zeq::schema_add_table(&z.db.schema, "users", zeq::kTableKindOrdinary, zeq::kIdRuleManual);
  zeq::Outcome<uint16_t> e = zeq::schema_add_table(&z.db.schema, "events", zeq::kTableKindOrdinary, zeq::kIdRuleManual);
  if (!u.status.ok() || !e.status.ok()) return false;
  z.users = u.value;
  z.events = e.value;
  // The order of these calls fixes the column positions that later code uses as bare numbers: 2 is
  // the name in users and the amount in events, 3 is user_link. A column added in between would
  // shift them without any compile error.
  if (!zeq::schema_add_column(&z.db.schema, "users", "id", 1).ok() ||
      !zeq::schema_add_column(&z.db.schema, "users", "score", 1).ok() ||
      !zeq::schema_add_column(&z.db.schema, "users", "name", 4).ok() ||
      !zeq::schema_add_column(&z.db.schema, "events", "id", 1).ok() ||
      !zeq::schema_add_column(&z.db.schema, "events", "user_id", 1).ok() ||
      !zeq::schema_add_column(&z.db.schema, "events", "amount", 1).ok() ||
      !zeq::schema_add_column(&z.db.schema, "events", "user_link", 0).ok()) {
    return false;
  }
  // The link column is told its target table before the junction table for column 3 is made.
  zeq::schema_table_by_id(z.db.schema, z.events)->columns[3].link_target = z.users;
  zeq::Outcome<uint16_t> j = zeq::schema_add_junction_table(&z.db.schema, z.events, 3, "_jct_events_3");
  if (!j.status.ok()) return false;
  z.junction = j.value;
  // The id is stored as a plain 64-bit integer, while the score is a decimal64. The name is a
  // two-byte length followed by its bytes: the longest, u100000, takes 2 + 7 of the 18 bytes.
  auto user_cells = [](uint64_t i, uint8_t* a, uint8_t* b, uint8_t* c) {
    zeq::store_u64_le(8, a, 0, i + 1);
    zeq::store_u64_le(8, b, 0, zeq::decimal64_from_parts(0, i % 1000, 0));
    char n[16];
    const int length = std::snprintf(n, sizeof n, "u%llu", static_cast<unsigned long long>(i + 1));
    zeq::store_u16_le(18, c, 0, static_cast<uint16_t>(length));
    std::memcpy(c + 2, n, static_cast<size_t>(length));
  };
  auto event_cells = [](uint64_t i, uint8_t* a, uint8_t* b, uint8_t* c) {
    zeq::store_u64_le(8, a, 0, i + 1);
    zeq::store_u64_le(8, b, 0, zeq::decimal64_from_parts(0, user_of(i), 0));
    // The exponent -2 turns cents into an exact decimal: event i = 1 has 7919 cents and is stored
    // as 79.19. SQLite gets the same amount as a double.
    zeq::store_u64_le(8, c, 0, zeq::decimal64_from_parts(0, cents_of(i), -2));
  };
  if (!fill_table(z.db, z.users, kUsers, user_cells) || !fill_table(z.db, z.events, kEvents, event_cells)) return false;
  if (!zeq_bench::commit_tables(z.db)) return false;
  zeq::LinkFillSummary summary;
  // user_of gives only ids that exist, and ids are unique, so each event must find exactly one
  // user. Any other count means that the two databases would not hold the same pairs.
  if (!zeq::link_fill_run(z.db, "events", "user_link", "user_id", "id", 0, &summary, nullptr, nullptr, nullptr).ok() ||
      summary.matched != static_cast<int64_t>(kEvents)) {
    return false;
  }
  return zeq_bench::commit_tables(z.db);
}

Linked& linked() {
  static Linked z;
  static bool built = false;
  if (built) return z;
  // Set before the work starts, so a build that failed is not tried again: later callers get the
  // same object with ok still false.
  built = true;
  const std::string path = scratch_path("links.zeq");
  std::filesystem::remove(path);
  if (!zeq::create_database(path.c_str(), &z.db).ok()) return z;
  z.ok = build(z);
  bind_context(z.context, z.db);
  return z;
}

#if ZEQ_HAVE_SQLITE3
sqlite3* sqlite_linked() {
  // The static is set by a lambda that runs on the first call only; all SQLite benchmarks then
  // share this connection and its data. That works because each change is rolled back before the
  // next BEGIN.
  static sqlite3* db = [] {
    sqlite3* s = zeq_bench::open_bulk_sqlite("links.sqlite");
    sqlite3_exec(s,
                 "CREATE TABLE users(id INTEGER PRIMARY KEY, score INTEGER, name TEXT);"
                 "CREATE TABLE events(id INTEGER PRIMARY KEY, user_id INTEGER, amount REAL);"
                 "CREATE TABLE pairs(s INTEGER, t INTEGER REFERENCES users(id));",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO users VALUES(?, ?, ?)", -1, &st, nullptr);
    for (uint64_t i = 0; i < kUsers; ++i) {
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(i % 1000));
      char n[16];
      std::snprintf(n, sizeof n, "u%llu", static_cast<unsigned long long>(i + 1));
      // SQLITE_TRANSIENT makes SQLite copy the text at once, which is needed because n is gone
      // when this pass of the loop ends.
      sqlite3_bind_text(st, 3, n, -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(s, "INSERT INTO events VALUES(?, ?, ?)", -1, &st, nullptr);
    for (uint64_t i = 0; i < kEvents; ++i) {
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(user_of(i)));
      sqlite3_bind_double(st, 3, static_cast<double>(cents_of(i)) / 100.0);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // In pairs, s is the event id and t the user id. The indexes come after the insert, so they
    // are built over the finished table, and ANALYZE last, so that the planner's statistics cover
    // all rows and both indexes.
    sqlite3_exec(s,
                 "INSERT INTO pairs SELECT e.id, u.id FROM events e JOIN users u ON u.id = e.user_id;"
                 "CREATE INDEX pairs_s ON pairs(s); CREATE INDEX pairs_t ON pairs(t); COMMIT; ANALYZE;",
                 nullptr, nullptr, nullptr);
    return s;
  }();
  return db;
}

int64_t sqlite_count_once(const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(sqlite_linked(), sql, -1, &st, nullptr);
  sqlite3_step(st);
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}
#endif

// One question in both languages. The zeq text yields rows that the caller counts, while the SQL
// must return a single row with the count in its first column, since that is what
// sqlite_count_once and run_sqlite read.
struct Pair {
  const char* zeq;
  const char* sql;
};
// The SQL counts pairs, not distinct users: 10,000 events with one user each give 10,000, however
// many of them share a user.
const Pair kFollow10k{"from events where [id <= 10000] follow users",
                      "SELECT count(*) FROM events e JOIN pairs p ON p.s = e.id WHERE e.id <= 10000"};
const Pair kBack1k{"from users where [id <= 1000] follow events",
                   "SELECT count(*) FROM users u JOIN pairs p ON p.t = u.id WHERE u.id <= 1000"};
const Pair kAttachLink{"from events attach users",
                       "SELECT count(*) FROM events e JOIN pairs p ON p.s = e.id JOIN users u ON u.id = p.t"};
// An event without a user would be kept here. As every user_id finds its user, the count is the
// same 1,000,000 as for the inner join, so the two differ only in the work done. Neither this pair
// nor kAttachKey reads the pairs table.
const Pair kAttachLeft{"from events attach/left users [events.user_id = users.id]",
                       "SELECT count(*) FROM events e LEFT JOIN users u ON u.id = e.user_id"};
const Pair kAttachKey{"from events attach users [events.user_id = users.id]",
                      "SELECT count(*) FROM events e JOIN users u ON u.id = e.user_id"};
const Pair kWithAny{"from users with/any events [amount > 990]",
                    "SELECT count(*) FROM users u WHERE EXISTS (SELECT 1 FROM pairs p JOIN events e ON e.id = p.s "
                    "WHERE p.t = u.id AND e.amount > 990)"};
// The exact complement of kWithAny, so the two counts add up to 100,000. A user with no events at
// all belongs here too.
const Pair kWithNone{"from users with/none events [amount > 990]",
                     "SELECT count(*) FROM users u WHERE NOT EXISTS (SELECT 1 FROM pairs p JOIN events e ON e.id = "
                     "p.s WHERE p.t = u.id AND e.amount > 990)"};

// Parsing and preparing happen before the timed loop, so only running the pipeline is measured.
// The count taken first also serves as a check: with SQLite built in, a different answer skips the
// benchmark instead of timing a wrong result. The first caller also pays for building both
// databases here, outside the timing.
void run_zeq(benchmark::State& state, const Pair& pair) {
  Linked& z = linked();
  Prepared q(pair.zeq, &z.db.schema);
  if (!z.ok || !q.ok) {
    state.SkipWithError("building or preparing failed");
    return;
  }
  uint64_t n = zeq_bench::count_query_rows(z.context, q.statement.pipeline);
#if ZEQ_HAVE_SQLITE3
  if (static_cast<int64_t>(n) != sqlite_count_once(pair.sql)) {
    state.SkipWithError("the answers differ");
    return;
  }
#endif
  for (auto _ : state) n = zeq_bench::count_query_rows(z.context, q.statement.pipeline);
  state.counters["rows"] = static_cast<double>(n);
}

void ZeqFollow10k(benchmark::State& s) { run_zeq(s, kFollow10k); }
void ZeqBack1k(benchmark::State& s) { run_zeq(s, kBack1k); }
void ZeqAttachLink(benchmark::State& s) { run_zeq(s, kAttachLink); }
void ZeqAttachKey(benchmark::State& s) { run_zeq(s, kAttachKey); }
void ZeqAttachLeft(benchmark::State& s) { run_zeq(s, kAttachLeft); }
void ZeqWithAny(benchmark::State& s) { run_zeq(s, kWithAny); }
void ZeqWithNone(benchmark::State& s) { run_zeq(s, kWithNone); }
BENCHMARK(ZeqFollow10k)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqBack1k)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqAttachLink)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqAttachKey)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqAttachLeft)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqWithAny)->Unit(benchmark::kMillisecond);
BENCHMARK(ZeqWithNone)->Unit(benchmark::kMillisecond);

// The fill again with clear, rolled back after each run.
void ZeqLinkFill(benchmark::State& state) {
  Linked& z = linked();
  if (!z.ok) {
    state.SkipWithError("building failed");
    return;
  }
  zeq::LinkFillSummary summary;
  for (auto _ : state) {
    zeq::CatalogSnapshot snapshot;
    zeq::open_catalog_snapshot(&snapshot, z.db.catalog, z.db.header, &z.db.schema);
    auto pins = std::make_unique<zeq::VersionPinSet>();
    zeq::begin_snapshot(z.db, *pins);
    // The clear mode is needed because build has already filled this link. Opening the snapshot is
    // part of the measured time; only going back is not.
    zeq::link_fill_run(z.db, "events", "user_link", "user_id", "id", zeq::kLinkFillModeClear, &summary, nullptr,
                       nullptr, nullptr);
    state.PauseTiming();
    zeq::restore_catalog_snapshot(snapshot, z.db.catalog, &z.db.header, &z.db.schema);
    // Comes after the catalog restore because it is given the schema that the restore has just put
    // back.
    zeq::restore_pinned_versions(z.db, z.db.schema, *pins);
    state.ResumeTiming();
  }
  state.counters["matched"] = static_cast<double>(summary.matched);
}
// The rollback is not timed, so a run that lasts until enough measured time is gathered could take
// far longer than it shows. A fixed count keeps that bounded.
BENCHMARK(ZeqLinkFill)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Changes ----------------------------------------------------------------

struct Rollback {
  zeq::Database& db;
  zeq::CatalogSnapshot snapshot;
  std::unique_ptr<zeq::VersionPinSet> pins = std::make_unique<zeq::VersionPinSet>();
  explicit Rollback(zeq::Database& d) : db(d) {
    zeq::open_catalog_snapshot(&snapshot, db.catalog, db.header, &db.schema);
    zeq::begin_snapshot(db, *pins);
  }
  // The catalog, header and schema go back first, because the second call reads the restored
  // schema.
  void undo() {
    zeq::restore_catalog_snapshot(snapshot, db.catalog, &db.header, &db.schema);
    zeq::restore_pinned_versions(db, db.schema, *pins);
  }
};

// The row ids of the table's first n rows.
std::vector<uint64_t> first_rows(Linked& z, uint16_t table, uint64_t n) {
  // These are positions in the row map, counted from 0, not values of the id column, which start
  // at 1. Entries without a page are passed over, so the result may be shorter than n, and it is
  // empty when the map can't be had: the status is tested before the map is touched.
  std::vector<uint64_t> out;
  zeq::Outcome<zeq::TableRowMap*> map = zeq::database_rowmap(z.db, table);
  for (uint64_t r = 0; map.status.ok() && r < map.value->version->covered && out.size() < n; ++r) {
    const zeq::RowMapEntry* e = zeq::rowmap_get(*map.value, r);
    if (e->page != zeq::kRowMapNoPage && e->page != 0) out.push_back(r);
  }
  return out;
}

zeq::Value text_literal(const char* text) {
  zeq::Value v;
  v.kind = zeq::ValueKind::text;
  // The length leaves out the closing zero, so "renamed" gives 7. The callers pass string
  // literals, which live as long as the program, so the bytes stay valid for the value.
  v.payload = std::strlen(text);
  zeq::value_set_bytes(v, text);
  return v;
}

// The table comes as a pointer to a member of Linked because its id does not exist until linked()
// has built the schema. One literal node serves all rows and rounds and is freed after the loop.
void run_update(benchmark::State& state, uint16_t Linked::*table, uint16_t column, zeq::Value value, uint64_t n,
                bool unique, bool one_by_one) {
  Linked& z = linked();
  if (!z.ok) {
    state.SkipWithError("building failed");
    return;
  }
  const uint16_t t = z.*table;
  const std::vector<uint64_t> rows = first_rows(z, t, n);
  zeq::ExprNode* literal = zeq::new_literal_node(value);
  zeq::FieldPatch patch;
  patch.column = column;
  patch.value = literal;
  zeq::TableRecord* record = zeq::schema_table_by_id(z.db.schema, t);
  const uint8_t flags = record->columns[column].flags;
  // Set before the loop, so each round's snapshot already holds the flag and undo brings it back
  // rather than dropping it. For the same reason the old flags can return only after the last
  // round.
  if (unique) record->columns[column].flags |= zeq::kColumnFlagUnique;
  zeq::Status status;
  for (auto _ : state) {
    Rollback rollback(z.db);
    // Looked up anew in each round, after the snapshot is taken, rather than kept across an undo.
    zeq::TableRowMap& map = *zeq::database_rowmap(z.db, t).value;
    if (one_by_one) {
      // Each row gets its own group and its own update_rows call, but all share one Rollback, like
      // many statements in one transaction. The group is freed before the status is tested, so a
      // failure doesn't leak it, and the break leaves only this inner loop, so undo still runs.
      for (uint64_t r : rows) {
        zeq::PageIdGroups groups = zeq::group_ids_by_page(&r, 1, &map);
        status = zeq::update_rows(groups, &patch, 1, z.db, map, t, true);
        zeq::free_page_groups(&groups);
        if (!status.ok()) break;
      }
    } else {
      zeq::PageIdGroups groups = zeq::group_ids_by_page(rows.data(), rows.size(), &map);
      status = zeq::update_rows(groups, &patch, 1, z.db, map, t, true);
      zeq::free_page_groups(&groups);
    }
    state.PauseTiming();
    rollback.undo();
    state.ResumeTiming();
  }
  // The record is fetched again because undo has restored the schema since the first lookup, and
  // the earlier pointer may no longer lead to the live record.
  zeq::schema_table_by_id(z.db.schema, t)->columns[column].flags = flags;
  zeq::free_expr_tree(literal);
  if (!status.ok()) state.SkipWithError("the update failed");
  state.counters["rows"] = static_cast<double>(rows.size());
}

void run_delete(benchmark::State& state, uint16_t Linked::*table, uint64_t n, zeq::DeleteMode mode) {
  Linked& z = linked();
  if (!z.ok) {
    state.SkipWithError("building failed");
    return;
  }
  const uint16_t t = z.*table;
  const std::vector<uint64_t> rows = first_rows(z, t, n);
  zeq::Status status;
  for (auto _ : state) {
    Rollback rollback(z.db);
    zeq::TableRowMap& map = *zeq::database_rowmap(z.db, t).value;
    zeq::PageIdGroups groups = zeq::group_ids_by_page(rows.data(), rows.size(), &map);
    // The map above covers only table t; the getter is made for the whole database.
    const zeq::RowMapGetter getter = zeq::database_rowmap_getter(z.db);
    status = zeq::delete_rows(groups, mode, z.db, map, t, &getter);
    zeq::free_page_groups(&groups);
    state.PauseTiming();
    rollback.undo();
    state.ResumeTiming();
  }
  if (!status.ok()) state.SkipWithError("the delete failed");
  state.counters["rows"] = static_cast<double>(rows.size());
}

zeq::Value number_literal(uint64_t v) {
  zeq::Value out;
  out.kind = zeq::ValueKind::number;
  out.payload = zeq::decimal64_from_parts(0, v, 0);
  return out;
}

void ZeqUpdateNumber(benchmark::State& s) {
  run_update(s, &Linked::events, 2, number_literal(1), 100000, false, false);
}
void ZeqUpdateText(benchmark::State& s) {
  run_update(s, &Linked::users, 2, text_literal("renamed"), 100000, false, false);
}
// One row only: the patch writes the same text to every row it touches, so a second row would
// break uniqueness. The text "one" clashes with no built name, since those are a u followed by
// digits.
void ZeqUpdateUnique(benchmark::State& s) { run_update(s, &Linked::users, 2, text_literal("one"), 1, true, false); }
void ZeqSingleUpdates(benchmark::State& s) {
  run_update(s, &Linked::events, 2, number_literal(1), 100000, false, true);
}
void ZeqDeleteEvents(benchmark::State& s) { run_delete(s, &Linked::events, 100000, zeq::DeleteMode::restrict_rows); }
// Users are the target side of the link, so pairs still point at them; the detach mode goes with
// that, while the events above are deleted from the source side.
void ZeqDetachUsers(benchmark::State& s) { run_delete(s, &Linked::users, 10000, zeq::DeleteMode::detach); }
BENCHMARK(ZeqUpdateNumber)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ZeqUpdateText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ZeqUpdateUnique)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ZeqSingleUpdates)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ZeqDeleteEvents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ZeqDetachUsers)->Unit(benchmark::kMillisecond)->Iterations(3);

#if ZEQ_HAVE_SQLITE3
// sqlite3_exec runs all statements in the text in turn, so one change may consist of several.
// BEGIN is timed and ROLLBACK is not, matching the zeq side, where taking the snapshot counts and
// undo doesn't.
void run_sqlite_change(benchmark::State& state, const char* sql) {
  sqlite3* s = sqlite_linked();
  for (auto _ : state) {
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(s, sql, nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
}
void SqliteUpdateNumber(benchmark::State& s) {
  run_sqlite_change(s, "UPDATE events SET amount = 1 WHERE id <= 100000");
}
void SqliteUpdateText(benchmark::State& s) {
  run_sqlite_change(s, "UPDATE users SET name = 'renamed' WHERE id <= 100000");
}
void SqliteSingleUpdates(benchmark::State& state) {
  sqlite3* s = sqlite_linked();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s, "UPDATE events SET amount = 1 WHERE id = ?", -1, &st, nullptr);
  for (auto _ : state) {
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t id = 1; id <= 100000; ++id) {
      sqlite3_bind_int64(st, 1, id);
      sqlite3_step(st);
      // Without the reset the next bind would be refused, as SQLite does not rebind a statement
      // that is still in the middle of a run.
      sqlite3_reset(st);
    }
    state.PauseTiming();
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  sqlite3_finalize(st);
}
void SqliteDeleteEvents(benchmark::State& s) {
  run_sqlite_change(s, "DELETE FROM pairs WHERE s <= 100000; DELETE FROM events WHERE id <= 100000");
}
void SqliteDetachUsers(benchmark::State& s) {
  // The pairs go first, so that no pair refers to a user already deleted, whether or not foreign
  // keys are enforced.
  run_sqlite_change(s, "DELETE FROM pairs WHERE t <= 10000; DELETE FROM users WHERE id <= 10000");
}
BENCHMARK(SqliteUpdateNumber)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteUpdateText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteSingleUpdates)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SqliteDeleteEvents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteDetachUsers)->Unit(benchmark::kMillisecond)->Iterations(3);

void run_sqlite(benchmark::State& state, const Pair& pair) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(sqlite_linked(), pair.sql, -1, &st, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    // One step does all the work, since count(*) has to see every row before it can return its
    // single one. The reset lets the same prepared statement run again.
    sqlite3_step(st);
    n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.counters["rows"] = static_cast<double>(n);
}
void SqliteFollow10k(benchmark::State& s) { run_sqlite(s, kFollow10k); }
void SqliteBack1k(benchmark::State& s) { run_sqlite(s, kBack1k); }
void SqliteAttachLink(benchmark::State& s) { run_sqlite(s, kAttachLink); }
void SqliteAttachKey(benchmark::State& s) { run_sqlite(s, kAttachKey); }
void SqliteAttachLeft(benchmark::State& s) { run_sqlite(s, kAttachLeft); }
void SqliteWithAny(benchmark::State& s) { run_sqlite(s, kWithAny); }
void SqliteWithNone(benchmark::State& s) { run_sqlite(s, kWithNone); }
BENCHMARK(SqliteFollow10k)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteBack1k)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteAttachLink)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteAttachKey)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteAttachLeft)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteWithAny)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteWithNone)->Unit(benchmark::kMillisecond);

void SqliteFillJoin(benchmark::State& state) {
  sqlite3* s = sqlite_linked();
  for (auto _ : state) {
    // Emptying pairs first matches the clear mode of ZeqLinkFill. Both indexes exist by now, so
    // unlike the first fill this insert also pays for keeping them up to date.
    sqlite3_exec(
        s,
        "BEGIN; DELETE FROM pairs; INSERT INTO pairs SELECT e.id, u.id FROM events e JOIN users u ON u.id = e.user_id;",
        nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_exec(s, "ROLLBACK", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
}
BENCHMARK(SqliteFillJoin)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
