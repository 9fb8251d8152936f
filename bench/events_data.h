// The events table's rows, shared by the benchmarks that load it: a seeded,
// deterministic generator, so that every engine and every run sees the same
// million rows. id 1..N, ts a datetime over 2024, user_id 0..99,999, kind
// one of 100 texts, amount in cents up to 999.99, note one of 1,000 texts.
// The generator is pure (any thread); the builders of a zeq events table and
// of a SQLite one are for benchmark threads, each writing into a database
// the caller owns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "core/civil_time.h"
#include "core/decimal64.h"
#include "core/le_fields.h"
#include "database/database.h"
#include "schema/schema.h"
#include "table/id_index.h"
#include "zeq.h"

namespace zeq_bench {

struct Event {
  uint64_t id;
  int32_t day;      // Julian day number
  uint32_t second;  // of the day
  uint64_t user;
  uint32_t kind;
  uint64_t cents;
  uint32_t note;
};

inline Event event_of(uint64_t i) {
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  Event e;
  e.id = i + 1;
  e.day = zeq::julian_day_of(2024, 1, 1) + static_cast<int32_t>(x % 366);
  e.second = static_cast<uint32_t>((x >> 9) % 86400);
  e.user = (x >> 17) % 100000;
  e.kind = static_cast<uint32_t>((x >> 37) % 100);
  e.cents = (x >> 23) % 100000;
  e.note = static_cast<uint32_t>((x >> 41) % 1000);
  return e;
}

// Row i of `count` events whose ts climbs with the id over the year 2024
// (the other cells as event_of gives them): statistics can prune on ts.
inline Event ordered_event_of(uint64_t i, uint64_t count) {
  Event e = event_of(i);
  const uint64_t s = i * (366ull * 86400) / count;
  e.day = zeq::julian_day_of(2024, 1, 1) + static_cast<int32_t>(s / 86400);
  e.second = static_cast<uint32_t>(s % 86400);
  return e;
}

inline std::string kind_text(uint32_t k) { return "kind_" + std::to_string(k); }
inline std::string note_text(uint32_t n) { return "note " + std::to_string(n); }

// Adds `name` [id ts user_id kind amount [decimals: 3] note] with `rows`
// rows, row i from `event(i)`, and its id index, uncommitted; the table's id
// in *table_out.
template <typename EventOf>
bool add_events_table(zeq::Database& db, const char* name, uint64_t rows, EventOf event, uint16_t* table_out) {
  zeq::Outcome<uint16_t> t = zeq::schema_add_table(&db.schema, name, zeq::kTableKindOrdinary, zeq::kIdRuleManual);
  if (!t.status.ok()) return false;
  const uint16_t table = t.value;
  *table_out = table;
  const struct {
    const char* name;
    uint8_t type;
  } columns[] = {{"id", 1}, {"ts", 10}, {"user_id", 1}, {"kind", 4}, {"amount", 1}, {"note", 4}};
  for (const auto& c : columns) {
    if (!zeq::schema_add_column(&db.schema, name, c.name, c.type).ok()) return false;
  }
  zeq::schema_table_by_id(db.schema, table)->columns[4].decimals = 3;
  uint8_t id[8], ts[7], user[8], kind[18], amount[8], note[18];
  auto cells = [&](uint64_t i, const uint8_t** values, uint8_t* states) {
    const Event e = event(i);
    std::memset(kind, 0, sizeof kind);
    std::memset(note, 0, sizeof note);
    zeq::store_u64_le(8, id, 0, e.id);
    zeq::store_u32_le(7, ts, 0, static_cast<uint32_t>(e.day));
    ts[4] = static_cast<uint8_t>(e.second / 3600);
    ts[5] = static_cast<uint8_t>(e.second / 60 % 60);
    ts[6] = static_cast<uint8_t>(e.second % 60);
    zeq::store_u64_le(8, user, 0, zeq::decimal64_from_parts(0, e.user, 0));
    const std::string k = kind_text(e.kind);
    zeq::store_u16_le(18, kind, 0, static_cast<uint16_t>(k.size()));
    std::memcpy(kind + 2, k.data(), k.size());
    zeq::store_u64_le(8, amount, 0, zeq::decimal64_from_parts(0, e.cents, -2));
    const std::string n = note_text(e.note);
    zeq::store_u16_le(18, note, 0, static_cast<uint16_t>(n.size()));
    std::memcpy(note + 2, n.data(), n.size());
    const uint8_t* row[6] = {id, ts, user, kind, amount, note};
    for (int c = 0; c < 6; ++c) {
      values[c] = row[c];
      states[c] = 0;
    }
  };
  if (!append_pages(db, table, rows, 6, true, cells)) return false;
  return zeq::rebuild_id_index(db.file, db.catalog, db.schema, table, nullptr, nullptr).ok();
}

// The events table of `rows` rows of event_of, its id index and column
// summaries, committed; the table's id in *table_out.
inline bool build_events_table(zeq::Database& db, uint64_t rows, uint16_t* table_out) {
  if (!add_events_table(db, "events", rows, event_of, table_out)) return false;
  return zeq::rebuild_column_summaries(db.file, db.catalog, db.schema, *table_out).ok() && commit_tables(db);
}

// A new database file `name` in the scratch folder holding the events table
// of `rows` rows, opened as a handle; nullptr when building it failed.
inline ZeqDb* open_events_handle(const char* name, uint64_t rows) {
  const std::string path = scratch_path(name);
  std::filesystem::remove(path);
  zeq::Database db;
  if (!zeq::create_database(path.c_str(), &db).ok()) return nullptr;
  uint16_t table = 0;
  const bool built = build_events_table(db, rows, &table);
  zeq::close_database(db);
  return built ? zeq_open(path.c_str()) : nullptr;
}

#if ZEQ_HAVE_SQLITE3
// SQLite's table `name` of the same columns (ts as text, amount as a REAL)
// holding `rows` rows, row i from `event(i)`, in one transaction.
template <typename EventOf>
void fill_sqlite_events(sqlite3* s, const char* name, uint64_t rows, EventOf event) {
  const std::string create = std::string("CREATE TABLE ") + name +
                             "(id INTEGER PRIMARY KEY, ts TEXT, user_id INTEGER, kind TEXT, amount REAL, note TEXT)";
  sqlite3_exec(s, create.c_str(), nullptr, nullptr, nullptr);
  const std::string sql = std::string("INSERT INTO ") + name + " VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(s, sql.c_str(), -1, &insert, nullptr);
  sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
  char ts[32];
  for (uint64_t i = 0; i < rows; ++i) {
    const Event e = event(i);
    const zeq::CivilDate d = zeq::civil_date_of_day(e.day);
    std::snprintf(ts, sizeof(ts), "%04d-%02d-%02d %02u:%02u:%02u", d.year, d.month, d.day, e.second / 3600,
                  e.second / 60 % 60, e.second % 60);
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(e.id));
    sqlite3_bind_text(insert, 2, ts, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(e.user));
    sqlite3_bind_text(insert, 4, kind_text(e.kind).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 5, static_cast<double>(e.cents) / 100.0);
    sqlite3_bind_text(insert, 6, note_text(e.note).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
}

// The events rows in a new SQLite file of the scratch folder.
inline sqlite3* sqlite_events_file(const char* name, uint64_t rows) {
  sqlite3* s = open_bulk_sqlite(name);
  fill_sqlite_events(s, "events", rows, event_of);
  return s;
}
#endif

}  // namespace zeq_bench
