// Runs arbitrary text as one statement (dsl_exec_worker) or as a program
// (dsl_exec_all_worker) on a copy of a small database under a memory limit,
// then reopens the file and reads it whole: no crash, no sanitizer report, no
// leak, and a file that opens sound and answers its reads. The database has
// links (people to team, people to itself): after each run every live pair
// of every junction names a live row on both sides, every page the catalog
// gives a table belongs to a table of the schema (a drop or rename leaves
// none behind), every data page agrees with its table's layout (the items
// table has a computed column; a column drop rewrites every page), each table
// that is still there reads, and no statement answers the engine-bug 90001 of
// a failure that recorded nothing. Four watches stand on the tables: every
// event a commit reports is a well-formed record of a loaded watch, and the
// registry loads again from the file afterwards.
//
// Input: byte 0 picks the road (bit 0: program, bit 1: preview, bit 2: inside
// a batch that is rolled back) and byte 1 the memory headroom in 64 KiB
// steps (0: no limit); the rest is the text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "core/memory.h"
#include "exec/statement_program.h"
#include "exec/statement_worker.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "mutation/unique_junctions.h"
#include "rows/system_table_setup.h"
#include "schema/schema.h"
#include "storage/catalog_entry.h"
#include "storage/page_codec.h"
#include "table/junction_readers.h"
#include "table/page_minmax.h"
#include "table/table_pages.h"
#include "watch/watch_registry.h"
#include "watch/watch_schema_upkeep.h"
#include "watch/watch_services.h"
#include "watch/watch_statements.h"

namespace {

using namespace zeq;

std::vector<char> g_template;
std::string g_path;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "template: %s\n", what);
    std::abort();
  }
}

std::vector<char> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The handles run with the watches, as a host's do; spills and statistics
// are left out.
const HandleServices* watched() {
  static const HandleServices services = [] {
    HandleServices s;
    s.watch = watch_services();
    return s;
  }();
  return &services;
}

// What zeq_create sets up first: the system tables of a new file.
void make_template() {
  const std::string dir = "/tmp/zeq_fuzz_statements_" + std::to_string(getpid());
  std::remove((dir + ".zeq").c_str());
  g_path = dir + ".zeq";
  DatabaseHandle* h = create_impl(g_path.c_str(), &ensure_handle_system_tables, watched());
  require(h != nullptr, "create");
  require(begin_txn(h) == 0, "begin");
  Schema& s = h->database.schema;
  require(schema_add_table(&s, "people", kTableKindOrdinary, kIdRuleManual).status.ok(), "table");
  require(schema_add_column(&s, "people", "id", code_of(ColumnType::number)).ok(), "id");
  require(schema_add_column(&s, "people", "name", code_of(ColumnType::text32)).ok(), "name");
  require(schema_add_column(&s, "people", "age", code_of(ColumnType::number)).ok(), "age");
  require(schema_add_table(&s, "auto", kTableKindOrdinary, kIdRuleAuto).status.ok(), "auto");
  require(schema_add_column(&s, "auto", "id", code_of(ColumnType::number)).ok(), "auto id");
  require(schema_add_column(&s, "auto", "when", code_of(ColumnType::datetime)).ok(), "when");
  require(schema_add_table(&s, "team", kTableKindOrdinary, kIdRuleManual).status.ok(), "team");
  require(schema_add_column(&s, "team", "id", code_of(ColumnType::number)).ok(), "team id");
  require(schema_add_column(&s, "team", "title", code_of(ColumnType::text32)).ok(), "title");
  // The statements cannot declare a link to the table they create.
  const uint16_t people = schema_table_by_name(s, "people")->id;
  const uint16_t team = schema_table_by_name(s, "team")->id;
  require(schema_add_link_junction(s, "people", "team_link", team, 2).ok(), "team_link");
  require(schema_add_link_junction(s, "people", "boss_link", people, 0).ok(), "boss_link");
  h->write.schema_changed = 1;
  require(commit_with_callback(h) == 0, "commit");
  const char* teams = "insert team [[id: 1 title: \"a\"] [id: 2 title: \"y\"] [id: 3]]";
  require(dsl_exec_worker(h, teams, -1, nullptr, 0, 0) == 3, "teams");
  const char* rows =
      "insert people [[id: 1 name: \"a\" age: 30 team_link: 1 boss_link: 2] [id: 2 name: \"b\" boss_link: [2 3]] "
      "[id: 3 age: 4 team_link: [2 3]]]";
  require(dsl_exec_worker(h, rows, -1, nullptr, 0, 0) == 3, "rows");
  // A table whose columns can be dropped and renamed: a formula reads two of
  // them, a text sits in the middle, one row is deleted.
  const char* items =
      "table/create items [id: number [autoincrement] price: number note: text qty: number total: number computed "
      "[price * qty]]";
  require(dsl_exec_worker(h, items, -1, nullptr, 0, 0) == 0, "items");
  const char* item_rows = "insert items [[price: 2 note: \"x\" qty: 3] [price: 4 qty: 5] [note: \"z\" qty: 1]]";
  require(dsl_exec_worker(h, item_rows, -1, nullptr, 0, 0) == 3, "item rows");
  require(dsl_exec_worker(h, "delete items where [id = 2]", -1, nullptr, 0, 0) == 1, "item delete");
  // Watches on the tables the statements change, rename and drop: their
  // captures fill on every row path and their texts follow the renames.
  const char* watches[] = {
      "watch/create adults [from people where [age > 17]]",
      "watch/create costly [from items where [price * qty > 5]] [columns: note limit: 2]",
      "watch/create old [from people where [age > 10]] [columns: name]",
      "watch/create priced [from items where [price > 1 and note != \"price\"]] [on: left deleted]",
  };
  for (const char* w : watches) require(dsl_exec_worker(h, w, -1, nullptr, 0, 0) >= 0, "watch");
  close_impl(h);
  g_template = read_all(g_path);
  require(!g_template.empty(), "template bytes");
}

bool row_live(Database& db, uint16_t table, uint64_t row) {
  Outcome<TableRowMap*> map = database_rowmap(db, table);
  if (!map.status.ok() || map.value == nullptr) return false;
  const RowMapEntry* entry = rowmap_get(*map.value, row);
  return entry != nullptr && entry->page != kRowMapNoPage;
}

// Every live pair of every junction names a live source row of the link's
// table and a live row of its target. A read failure counts as a break.
bool junctions_sound(DatabaseHandle* h) {
  Database& db = h->database;
  std::vector<uint8_t> page(kPageBytes);
  for (uint32_t t = 0; t < db.schema.table_count; ++t) {
    const TableRecord& junction = db.schema.tables[t];
    if (junction.kind != kTableKindJunction) continue;
    const TableRecord* owner = schema_table_by_id(db.schema, junction.junction_owner);
    if (owner == nullptr || junction.junction_column >= owner->column_count) return false;
    const uint16_t owner_id = owner->id;
    const uint16_t target_id = owner->columns[junction.junction_column].link_target;
    Outcome<PageMinMaxSet> pages = load_page_minmax(db.catalog, junction.id, kPageKindJunction, kRangeSideFirst);
    if (!pages.status.ok()) return false;
    bool sound = true;
    for (uint32_t i = 0; i < pages.value.count && sound; ++i) {
      if (!read_table_page(db.file, db.catalog, pages.value.entries[i].page, kPageBytes, page.data()).ok()) {
        sound = false;
        break;
      }
      uint32_t slots = load_u16_le(kPageBytes, page.data(), 0);
      if (slots > kPageRecordAreaBytes / kJunctionRowBytes) slots = kPageRecordAreaBytes / kJunctionRowBytes;
      for (uint32_t r = 0; r < slots && sound; ++r) {
        const uint8_t* slot = page.data() + kPageHeadBytes + uint64_t{r} * kJunctionRowBytes;
        if (slot[0] != 0) continue;
        const uint64_t source = load_u64_le(kJunctionRowBytes, slot, kJunctionFirstOffset);
        const uint64_t target = load_u64_le(kJunctionRowBytes, slot, kJunctionSecondOffset);
        if (!row_live(db, owner_id, source) || !row_live(db, target_id, target)) {
          std::fprintf(stderr, "junction %s: pair %llu -> %llu names a row that is not live\n", junction.name,
                       static_cast<unsigned long long>(source), static_cast<unsigned long long>(target));
          sound = false;
        }
      }
    }
    page_minmax_free(&pages.value);
    if (!sound) return false;
  }
  return true;
}

// No data, junction or row-map page is owned by a table the schema lacks.
bool pages_owned_by_tables(DatabaseHandle* h) {
  Database& db = h->database;
  const uint32_t count = catalog_entry_count(db.catalog);
  for (uint32_t page = 0; page < count; ++page) {
    const CatalogEntry* entry = cat_get(db.catalog, page);
    if (entry == nullptr) continue;
    if (entry->kind != kPageKindData && entry->kind != kPageKindJunction && entry->kind != kPageKindRowMap) continue;
    if (schema_table_by_id(db.schema, entry->owner) == nullptr) {
      std::fprintf(stderr, "page %u of kind %u belongs to table %u, which is gone\n", page,
                   static_cast<unsigned>(entry->kind), static_cast<unsigned>(entry->owner));
      return false;
    }
  }
  return true;
}

// Every data page of every ordinary table agrees with its table's layout:
// a column drop rewrites them all.
bool pages_sound(DatabaseHandle* h) {
  Database& db = h->database;
  std::vector<uint8_t> page(kPageBytes);
  for (uint32_t t = 0; t < db.schema.table_count; ++t) {
    const TableRecord& table = db.schema.tables[t];
    if (table.kind != kTableKindOrdinary) continue;
    PageIterator it;
    page_iter_init(&it, db.catalog, kPageKindData, table.id);
    uint32_t p = 0;
    while (page_iter_next(&it, &p)) {
      if (!read_table_page(db.file, db.catalog, p, kPageBytes, page.data()).ok()) return false;
      DataPageHead head;
      read_data_page_head(std::span<const uint8_t>(page.data(), kPageBytes), &head);
      if (checked_page_stride(table, head) == 0) {
        std::fprintf(stderr, "table %.64s: page %u disagrees with the table\n", table.name, p);
        return false;
      }
    }
  }
  return true;
}

// Every event of the last commit names a loaded watch and its table, holds
// a known kind, zero reserved bytes and changed columns only for kind 3.
bool events_sound(DatabaseHandle* h) {
  const CommitHook* hook = h->database.commit_hook;
  if (hook == nullptr) return false;
  for (uint32_t i = 0; i < hook->event_count; ++i) {
    const WatchEvent& e = hook->events[i];
    if (std::memchr(e.watch, 0, sizeof e.watch) == nullptr || std::memchr(e.table, 0, sizeof e.table) == nullptr ||
        e.kind < 1 || e.kind > 6 || e.reserved2 != 0 || (e.kind != 3 && e.changed_columns != 0) ||
        (e.kind == 6 && e.id != 0)) {
      std::fprintf(stderr, "event %u: a malformed record (kind %u)\n", i, e.kind);
      return false;
    }
    for (uint8_t b : e.reserved) {
      if (b != 0) return false;
    }
  }
  return true;
}

// A table the run left in place reads; one it dropped or renamed is gone.
bool reads_if_there(DatabaseHandle* h, const char* table) {
  const std::string query = std::string("from ") + table;
  const bool there = schema_table_by_name(h->database.schema, table) != nullptr;
  const int32_t r = dsl_exec_worker(h, query.data(), static_cast<int32_t>(query.size()), nullptr, 0, 0);
  return there ? r >= 0 : r == -static_cast<int32_t>(ErrorCode::table_not_found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_template.empty()) make_template();
  if (size < 2) return 0;
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(g_template.data(), static_cast<std::streamsize>(g_template.size()));
  }
  const uint8_t flags = data[0];
  const uint64_t headroom = uint64_t{data[1]} * 65536;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  DatabaseHandle* h = open_impl(g_path.c_str(), watched());
  if (h == nullptr) std::abort();
  const bool batch = (flags & 4) != 0 && begin_txn(h) == 0;
  init_memory_budget();
  const uint64_t saved = memory_budget().limit.load();
  if (headroom != 0) set_memory_limit(memory_budget().in_use.load() + headroom);
  char out[4096];
  char message[512] = {};
  uint32_t index = 0;
  if ((flags & 1) != 0) {
    (void)dsl_exec_all_worker(h, text.data(), static_cast<int32_t>(text.size()), message, sizeof message, &index);
  } else {
    (void)dsl_exec_worker(h, text.data(), static_cast<int32_t>(text.size()), out, sizeof out, (flags & 2) != 0);
  }
  set_memory_limit(saved);
  if (std::memchr(h->message, 0, sizeof h->message) == nullptr) std::abort();
  if (std::strstr(h->message, "a bug of the engine") != nullptr ||
      std::strstr(message, "a bug of the engine") != nullptr) {
    std::fprintf(stderr, "%s / %s\n", h->message, message);
    std::abort();
  }
  if (!events_sound(h)) std::abort();
  if (batch || h->write.txn.open != 0) (void)rollback_txn(h, 1);
  close_impl(h);
  DatabaseHandle* again = open_impl(g_path.c_str(), watched());
  if (again == nullptr) std::abort();
  if (!reads_if_there(again, "people") || !reads_if_there(again, "auto") || !reads_if_there(again, "team") ||
      !reads_if_there(again, "items")) {
    std::abort();
  }
  if (!junctions_sound(again) || !pages_owned_by_tables(again) || !pages_sound(again)) std::abort();
  close_impl(again);
  return 0;
}
