// Row maps are read when a table is first used, not at open. A file of many
// tables whose every row-map page fails its checksum opens without noticing,
// and each table answers the damage at its first use and at every use after.
// Threads of one handle that use a table first at the same moment load it
// once, and a commit by another process between the open and the first use
// is not seen by a view that keeps its snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/console_runner.h"
#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "eval/page_cache.h"
#include "exec/statement_prepare.h"
#include "handle/handle.h"
#include "query/query_run.h"
#include "storage/catalog_pages.h"
#include "zeq.h"

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::fresh_dir;
using testing::read_file;
using testing::run_zeq;
using testing::write_file;

constexpr uint64_t kPage = kCatalogPageBytes;
constexpr const char* kDamage = "its row map could not be read";
constexpr int kTables = 12;
constexpr int kRows = 4;  // rows of each table: id and n 1 .. 4

std::string table_name(int k) { return "t" + std::to_string(k); }

// A console-made file of kTables tables with kRows rows each.
std::string make_file(const std::string& dir) {
  const std::string path = dir + "/many.zeq";
  EXPECT_EQ(run_zeq({"create", path}).exit_code, 0);
  std::string program;
  for (int k = 0; k < kTables; ++k) {
    program += "table/create " + table_name(k) + " [id: number n: number]\n";
    for (int i = 1; i <= kRows; ++i) {
      program += "insert " + table_name(k) + " [id: " + std::to_string(i) + " n: " + std::to_string(i * 10 + k) + "]\n";
    }
  }
  write_file(dir + "/make.zeq", program);
  ConsoleRun made = run_zeq({"exec", path, "--file", dir + "/make.zeq"});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return path;
}

std::vector<uint32_t> rowmap_pages(const std::string& path) {
  Database db;
  EXPECT_TRUE(open_database(path.c_str(), true, &db).ok());
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  std::vector<uint32_t> out;
  for (uint16_t t = 0; t < db.schema.table_count; ++t) {
    EXPECT_TRUE(catalog_list_pages(db.catalog.current, kPageKindRowMap, db.schema.tables[t].id, &pages, &count).ok());
    out.insert(out.end(), pages, pages + count);
    mem_free(pages);
  }
  close_database(db);
  return out;
}

// Every row-map page's catalog record gets a wrong page checksum (the
// catalog copy sealed again): the catalog reads as sound, and only a read of
// the row-map page itself finds the damage.
void forge_rowmap_checksums(const std::string& from, const std::string& to) {
  const std::vector<uint32_t> pages = rowmap_pages(from);
  ASSERT_GE(pages.size(), static_cast<size_t>(kTables));
  std::string bytes = read_file(from);
  auto* b = reinterpret_cast<uint8_t*>(bytes.data());
  const uint64_t copy = load_u32_le(bytes.size(), b,
                                    b[page0::current_copy] == 1 ? page0::catalog_copy_b : page0::catalog_copy_a);
  for (uint32_t page : pages) {
    const uint64_t catalog_page = (copy + page / kCatalogEntriesPerPage) * kPage;
    uint8_t* record = b + catalog_page + uint64_t{page % kCatalogEntriesPerPage} * kCatalogRecordBytes;
    record[catalog_record::crc] ^= 0x5A;
    store_u32_le(kPage, b + catalog_page, kCatalogCrcOffset, crc32(b + catalog_page, kCatalogTrailerOffset));
  }
  write_file(to, bytes);
}

// Only the named table's row-map pages get a wrong checksum.
void forge_one_rowmap(const std::string& from, const std::string& to, const char* table) {
  Database db;
  ASSERT_TRUE(open_database(from.c_str(), true, &db).ok());
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(catalog_list_pages(db.catalog.current, kPageKindRowMap, schema_table_by_name(db.schema, table)->id,
                                 &pages, &count)
                  .ok());
  const std::vector<uint32_t> listed(pages, pages + count);
  mem_free(pages);
  close_database(db);
  ASSERT_FALSE(listed.empty());
  std::string bytes = read_file(from);
  auto* b = reinterpret_cast<uint8_t*>(bytes.data());
  const uint64_t copy = load_u32_le(bytes.size(), b,
                                    b[page0::current_copy] == 1 ? page0::catalog_copy_b : page0::catalog_copy_a);
  for (uint32_t page : listed) {
    const uint64_t catalog_page = (copy + page / kCatalogEntriesPerPage) * kPage;
    uint8_t* record = b + catalog_page + uint64_t{page % kCatalogEntriesPerPage} * kCatalogRecordBytes;
    record[catalog_record::crc] ^= 0x5A;
    store_u32_le(kPage, b + catalog_page, kCatalogCrcOffset, crc32(b + catalog_page, kCatalogTrailerOffset));
  }
  write_file(to, bytes);
}

uint32_t cached_slots_of(const Database& db, uint16_t table) {
  uint32_t n = 0;
  for (uint64_t i = 0; i < rowmap_cache_count(db.rowmaps); ++i) n += db.rowmaps.table_ids[i] == table ? 1 : 0;
  return n;
}

std::string boxed(ZeqDb* db, const std::string& text) {
  std::vector<char> buffer(1 << 16);
  const int32_t n = zeq_dsl_query_ascii(db, text.c_str(), -1, buffer.data(), static_cast<int32_t>(buffer.size()));
  if (n < 0) return "error " + std::to_string(-n);
  return std::string(buffer.data());
}

TEST(LazyRowMaps, OpenReadsNoRowMapPageAndEachTableAnswersItsDamageAtUse) {
  const std::string dir = fresh_dir("rowmap-lazy-open");
  const std::string good = make_file(dir);
  const std::string forged = dir + "/forged.zeq";
  forge_rowmap_checksums(good, forged);

  Database db;
  ASSERT_TRUE(open_database(forged.c_str(), true, &db).ok());
  // A read of any row-map page at open would have found its damage.
  ASSERT_GE(db.schema.table_count, kTables);
  for (uint16_t t = 0; t < db.schema.table_count; ++t) {
    const uint16_t id = db.schema.tables[t].id;
    EXPECT_EQ(known_table_damage(db, id), ErrorCode::none) << t;
    EXPECT_EQ(find_loaded_rowmap(db.rowmaps, id), nullptr) << t;
  }
  const uint16_t third = schema_table_by_name(db.schema, "t3")->id;
  const uint16_t fourth = schema_table_by_name(db.schema, "t4")->id;
  // First use: the damage, through each way in; the table next to it is not read.
  EXPECT_EQ(find_cached_rowmap(db.rowmaps, third), nullptr);
  EXPECT_EQ(known_table_damage(db, third), ErrorCode::corrupted);
  EXPECT_EQ(known_table_damage(db, fourth), ErrorCode::none);
  EXPECT_EQ(database_rowmap(db, fourth).status.code, ErrorCode::corrupted);
  EXPECT_EQ(refuse_damaged_table(db, fourth), ErrorCode::corrupted);
  close_database(db);

  // As a host and the console meet it: the open succeeds, every read answers 70001.
  ZeqDb* handle = zeq_open(forged.c_str());
  ASSERT_NE(handle, nullptr) << zeq_last_open_error_message();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(zeq_find_row_by_id(handle, "t5", 1), -70001) << round;
    EXPECT_NE(std::strstr(zeq_last_error_message(handle), kDamage), nullptr) << zeq_last_error_message(handle);
    EXPECT_EQ(zeq_read_row_by_id(handle, "t6", 2), -70001) << round;
    EXPECT_EQ(boxed(handle, "from t7 reduce [n: count()]"), "error 70001") << round;
    EXPECT_EQ(zeq_dsl_exec(handle, "insert t8 [id: 9 n: 9]", -1), -70001) << round;
  }
  zeq_close(handle);
  ConsoleRun run = run_zeq({"query", forged, "from t9"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.err.find(kDamage), std::string::npos) << run.err;
  // Nothing was written over the rows: the sound file's maps still read.
  EXPECT_NE(run_zeq({"query", good, "from t8 reduce [n: count()]"}).out.find("| " + std::to_string(kRows) + " |"),
            std::string::npos);
}

TEST(LazyRowMaps, FirstUseLoadsTheMapOnceAndKeepsIt) {
  const std::string dir = fresh_dir("rowmap-lazy-once");
  const std::string path = make_file(dir);
  Database db;
  ASSERT_TRUE(open_database(path.c_str(), false, &db).ok());
  EXPECT_EQ(rowmap_cache_count(db.rowmaps), 0u);
  const uint16_t id = schema_table_by_name(db.schema, "t2")->id;
  TableRowMap* first = find_cached_rowmap(db.rowmaps, id);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->version, nullptr);
  EXPECT_EQ(first->version->covered, static_cast<uint64_t>(kRows));
  const RowMapVersion* version = first->version;
  Outcome<TableRowMap*> again = database_rowmap(db, id);
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.value, first);
  EXPECT_EQ(table_damage(db, id), ErrorCode::none);
  EXPECT_EQ(find_cached_rowmap(db.rowmaps, id), first);
  EXPECT_EQ(rowmap_cache_count(db.rowmaps), 1u);
  // Loading the rest leaves the loaded one where and as it is.
  ASSERT_TRUE(database_load_all_rowmaps(db).ok());
  EXPECT_EQ(rowmap_cache_count(db.rowmaps), uint64_t{db.schema.table_count});
  EXPECT_EQ(find_cached_rowmap(db.rowmaps, id), first);
  EXPECT_EQ(first->version, version);
  EXPECT_EQ(cached_slots_of(db, id), 1u);
  close_database(db);
}

// Threads of one handle, released together, each using tables that nobody
// used yet: a row lookup and a query each. Every thread gets the true answer
// and each table has one cache slot.
TEST(LazyRowMaps, ThreadsOfOneHandleUsingATableFirstLoadItOnce) {
  const std::string dir = fresh_dir("rowmap-lazy-threads");
  const std::string good = make_file(dir);
  const std::string forged = dir + "/forged.zeq";
  forge_rowmap_checksums(good, forged);
  constexpr int kThreads = 6;
  for (const bool damaged : {false, true}) {
    for (int round = 0; round < 12; ++round) {
      ZeqDb* db = zeq_open((damaged ? forged : good).c_str());
      ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
      std::atomic<int> waiting{kThreads};
      std::vector<std::string> failures(kThreads);
      std::vector<std::thread> threads;
      for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
          waiting.fetch_sub(1);
          while (waiting.load() > 0) {
          }
          const std::string table = table_name(round % kTables);
          if (k % 2 == 0) {
            const int64_t row = zeq_find_row_by_id(db, table.c_str(), 3);
            if (row != (damaged ? -70001 : 2)) failures[k] = "lookup answered " + std::to_string(row);
          } else {
            const std::string got = boxed(db, "from " + table + " reduce [n: count()]");
            const bool right = damaged ? got == "error 70001"
                                       : got.find("| " + std::to_string(kRows) + " |") != std::string::npos;
            if (!right) failures[k] = "count answered " + got;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      for (int k = 0; k < kThreads; ++k) EXPECT_EQ(failures[k], "") << damaged << " " << round << " " << k;
      const Database& view = reinterpret_cast<DatabaseHandle*>(db)->database;
      for (uint16_t t = 0; t < view.schema.table_count; ++t) {
        const uint16_t id = view.schema.tables[t].id;
        EXPECT_LE(cached_slots_of(view, id), 1u) << round << " " << t;
        const char* name = view.schema.tables[t].name;
        if (damaged && name[0] == 't' && name[1] >= '0' && name[1] <= '9') {
          EXPECT_EQ(cached_slots_of(view, id), 0u) << round << " " << name;
        }
      }
      zeq_close(db);
    }
  }
}

// The tables whose row maps are loaded, among t0 .. t11.
std::string loaded_tables(ZeqDb* db) {
  const Database& view = reinterpret_cast<DatabaseHandle*>(db)->database;
  std::string out;
  for (int k = 0; k < kTables; ++k) {
    const TableRecord* t = schema_table_by_name(view.schema, table_name(k).c_str());
    if (t != nullptr && find_loaded_rowmap(view.rowmaps, t->id) != nullptr) out += table_name(k) + " ";
  }
  return out;
}

// A statement loads the maps of the tables it reads (its sub-queries'
// included) and no other's, however many tables the file holds.
TEST(LazyRowMaps, AStatementLoadsOnlyTheMapsOfTheTablesItReads) {
  const std::string dir = fresh_dir("rowmap-lazy-named");
  const std::string path = make_file(dir);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
  EXPECT_EQ(loaded_tables(db), "");
  const std::string counted = boxed(db, "from t2 reduce [n: count()]");
  EXPECT_NE(counted.find("| " + std::to_string(kRows) + " |"), std::string::npos) << counted;
  EXPECT_EQ(loaded_tables(db), "t2 ");
  // t5's n are 15 25 35 45, t9's 19 29 39 49: no value in common.
  const std::string none = boxed(db, "from t5 where [n in [from t9 show [n]]] reduce [n: count()]");
  EXPECT_NE(none.find("| 0 |"), std::string::npos) << none;
  EXPECT_EQ(loaded_tables(db), "t2 t5 t9 ");
  const std::string cursor = "from t7 where [id = 3] show [n]";
  ZeqResult* r = zeq_dsl_open(db, cursor.c_str(), -1);
  ASSERT_NE(r, nullptr) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_result_next(r), 1);
  double n = 0;
  int32_t state = 0;
  EXPECT_EQ(zeq_result_get_number(r, 0, &n, &state), 0);
  EXPECT_EQ(n, 37);
  EXPECT_EQ(zeq_result_next(r), 0);
  zeq_result_close(r);
  EXPECT_EQ(loaded_tables(db), "t2 t5 t7 t9 ");
  zeq_close(db);
}

// One table's damaged row map fails the statements that read that table
// and no other: the rest of the file stays readable, through the calls and
// the console alike.
TEST(LazyRowMaps, ADamagedMapFailsOnlyTheStatementsThatReadItsTable) {
  const std::string dir = fresh_dir("rowmap-lazy-one-damaged");
  const std::string good = make_file(dir);
  const std::string forged = dir + "/forged.zeq";
  forge_one_rowmap(good, forged, "t4");
  ZeqDb* db = zeq_open(forged.c_str());
  ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
  for (int round = 0; round < 2; ++round) {
    const std::string other = boxed(db, "from t3 reduce [n: count() s: sum(n)]");
    EXPECT_NE(other.find("| " + std::to_string(kRows) + " "), std::string::npos) << round << other;
    EXPECT_EQ(boxed(db, "from t4 reduce [n: count()]"), "error 70001") << round;
    EXPECT_NE(std::strstr(zeq_last_error_message(db), kDamage), nullptr) << zeq_last_error_message(db);
    // A sub-query over the damaged table fails the statement that holds it.
    EXPECT_EQ(boxed(db, "from t3 where [n in [from t4 show [n]]]"), "error 70001") << round;
    EXPECT_EQ(zeq_find_row_by_id(db, "t6", 2), 1) << zeq_last_error_message(db);
  }
  zeq_close(db);
  ConsoleRun run = run_zeq({"query", forged, "from t8 where [id = 2] show [n]"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("| 28 |"), std::string::npos) << run.out;
  run = run_zeq({"query", forged, "from t4"});
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.err.find(kDamage), std::string::npos) << run.err;
}

// A run that meets a table its tree did not name (a path the opening pass
// does not foresee) pins that table's map then, while the file still stands
// at the run's snapshot; the pin goes with the run.
TEST(LazyRowMaps, ARunPinsTheMapOfATableItMeetsLate) {
  const std::string dir = fresh_dir("rowmap-lazy-late");
  const std::string path = make_file(dir);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr) << zeq_last_open_error_message();
  DatabaseHandle& h = *reinterpret_cast<DatabaseHandle*>(db);
  const uint16_t first = schema_table_by_name(h.database.schema, "t1")->id;
  const uint16_t late = schema_table_by_name(h.database.schema, "t5")->id;
  for (int round = 0; round < 2; ++round) {
    ExecContext context;
    exec_context_init(&context, h);
    ExprNode* scan = new_expr_node(NodeKind::scan);
    ASSERT_NE(scan, nullptr);
    scan->table = static_cast<int16_t>(first);
    QueryRequest request;
    request.root = scan;
    QueryRun* run = open_query_run(&request, &context, nullptr);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->error, 0);
    const TableRowMap* map = row_context_rowmap(run->ctx, late);
    ASSERT_NE(map, nullptr) << round;
    ASSERT_NE(map->version, nullptr);
    EXPECT_EQ(map->version->covered, static_cast<uint64_t>(kRows));
    EXPECT_EQ(map->version->pins, 1) << "the cache's map is pinned by the run";
    // Late the first time; the next run finds it loaded and pins it at open.
    EXPECT_EQ(run->late_rowmaps.count, round == 0 ? 1u : 0u);
    EXPECT_EQ(row_context_rowmap(run->ctx, late), map);
    uint64_t row = 0;
    int rows = 0;
    while (query_run_next(run, &row)) ++rows;
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(run->error, 0);
    const RowMapVersion* version = map->version;
    close_query_run(run);
    free_expr_tree(scan);
    EXPECT_EQ(version->pins, 0) << "the run's pin is gone";
    EXPECT_NE(find_loaded_rowmap(h.database.rowmaps, late), nullptr);
  }
  zeq_close(db);
}

// A view that keeps its snapshot uses a table first after another process
// rewrote it (every row deleted, many added, several commits, so that the
// old row-map page is given up): it reads the table as it was at its open.
TEST(LazyRowMaps, FirstUseAfterAnotherProcessCommittedSeesTheOpenSnapshot) {
  const std::string dir = fresh_dir("rowmap-lazy-snapshot");
  const std::string path = make_file(dir);
  ZeqDb* view = zeq_open(path.c_str());
  ASSERT_NE(view, nullptr) << zeq_last_open_error_message();
  ASSERT_EQ(zeq_set_snapshot_mode(view, 1), 0);
  // A row lookup loads only its own table.
  ASSERT_EQ(zeq_find_row_by_id(view, "t0", 1), 0) << zeq_last_error_message(view);

  std::string rewrite = "delete/all t1\n";
  for (int i = 100; i < 160; ++i) rewrite += "insert t1 [id: " + std::to_string(i) + " n: 0]\n";
  write_file(dir + "/rewrite.zeq", rewrite);
  for (int commit = 0; commit < 3; ++commit) {
    ConsoleRun other = run_zeq({"exec", path, "--file", dir + "/rewrite.zeq"});
    ASSERT_EQ(other.exit_code, 0) << other.err;
  }
  const std::string newer = run_zeq({"query", path, "from t1 reduce [n: count()]"}).out;
  EXPECT_NE(newer.find("| 60 |"), std::string::npos) << newer;

  // t0 was loaded before; t1 is used for the first time now.
  EXPECT_EQ(zeq_find_row_by_id(view, "t1", 1), 0) << zeq_last_error_message(view);
  EXPECT_EQ(zeq_find_row_by_id(view, "t1", 100), -10002);
  const std::string counted = boxed(view, "from t1 reduce [n: count()]");
  EXPECT_NE(counted.find("| " + std::to_string(kRows) + " |"), std::string::npos) << counted;
  const std::string rows = boxed(view, "from t1 show [n]");
  EXPECT_NE(rows.find("| 41 |"), std::string::npos) << rows;
  zeq_close(view);
}

}  // namespace
}  // namespace zeq
