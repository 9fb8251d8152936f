// Fuzzes the readers of the system tables: a database holding every system
// table with rows is made once; every input reopens a copy of it, damages
// the decoded data pages of the system tables (so that their checks still
// pass and the cells themselves are what is fuzzed), writes them back under
// their own page numbers, and runs every reader, finder and lister over
// every row. Damaged cells answer their codes; nothing is read out of bounds.
//
// Input: records of six bytes: a byte choosing the system table's page (its
// ordinal among that table's data pages), a u32 offset into the page's row
// area (taken modulo the rows' bytes) and a byte XORed in there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "database/history_log.h"
#include "database/system_tables.h"
#include "rows/system_table_setup.h"
#include "schema/row_image.h"
#include "storage/shadow_commit.h"
#include "systables/body_rows.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"
#include "systables/exec_keys.h"
#include "systables/index_marks.h"
#include "systables/views_queries.h"
#include "systables/watches_table.h"
#include "systables/workspace_table.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/table_pages.h"

namespace {

using namespace zeq;

std::vector<uint8_t> g_template;
std::string g_path;

const char* const kTables[] = {"_routines", "_reports",  "_views",   "_queries", "_workspace", "_colors",
                               "_captions", "_computed", "_watches", "_indexes", "_exec_keys", "_history"};

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "template: %s\n", what);
    std::abort();
  }
}

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

uint16_t id_of(Database& db, const char* name) { return schema_table_by_name(db.schema, name)->id; }
TableRowMap& map_of(Database& db, const char* name) { return *database_rowmap(db, id_of(db, name)).value; }

void fill(Database& db) {
  SystemTableStore s = system_store(db);
  for (int i = 0; i < 3; ++i) {
    std::string name = "r" + std::to_string(i);
    BodyRow row;
    row.name = {name.size(), u8(name.c_str())};
    row.third = {2, u8("fn")};
    row.note = {4, u8("note")};
    row.body = {9, u8("from t do")};
    require(write_body_row(s, map_of(db, "_routines"), id_of(db, "_routines"), row, true, false, 0).status.ok(),
            "routine");
    require(write_body_row(s, map_of(db, "_reports"), id_of(db, "_reports"), row, false, false, 0).status.ok(),
            "report");
    require(views_insert_row(s, map_of(db, "_views"), id_of(db, "_views"), name.c_str(), "orders", u8("from orders"),
                             11)
                .status.ok(),
            "view");
    QueryRowInput q;
    q.owner = "me";
    q.label = name.c_str();
    q.created_at = {2460000, 1, 2, 3};
    q.body = u8("from x");
    q.body_length = 6;
    require(queries_insert_row(s, map_of(db, "_queries"), id_of(db, "_queries"), q).status.ok(), "query");
    WorkspaceTabInput w;
    w.tab_index = i - 1;
    w.tab_name = name.c_str();
    w.body = u8("tab");
    w.body_length = 3;
    require(workspace_insert_row(s, map_of(db, "_workspace"), id_of(db, "_workspace"), w).status.ok(), "tab");
    require(
        colors_write(s, map_of(db, "_colors"), id_of(db, "_colors"), name.c_str(), true, 1, true, u8("red"), 3).ok(),
        "colour");
    require(captions_write(s, map_of(db, "_captions"), id_of(db, "_captions"), "orders", i ? name.c_str() : nullptr,
                           "Caption")
                .ok(),
            "caption");
    require(computed_write(s, map_of(db, "_computed"), id_of(db, "_computed"), 7, name.c_str(), u8("a+b"), 3, 1).ok(),
            "computed");
    WatchInput wi;
    wi.name = name.c_str();
    wi.base_table = "orders";
    wi.condition = u8("total > 1");
    wi.condition_length = 9;
    wi.note = "n";
    wi.mass_limit = 5;
    wi.event_types = "inserted";
    require(watches_insert_row(s, map_of(db, "_watches"), id_of(db, "_watches"), wi).status.ok(), "watch");
    require(index_insert_row(s, map_of(db, "_indexes"), id_of(db, "_indexes"), "orders", name.c_str(), "equal geo", "n",
                             1000)
                .status.ok(),
            "mark");
    require(exec_keys_record(s, map_of(db, "_exec_keys"), id_of(db, "_exec_keys"), u8(name.c_str()),
                             static_cast<uint32_t>(name.size()), i, {2460000, 0, 0, 0}, nullptr)
                .status.ok(),
            "key");
    HistoryRow h;
    h.kind = "task";
    h.summary = "did it";
    h.task = name.c_str();
    require(history_begin(db, h, i == 1 ? "running" : "ok").status.ok(), "history");
  }
}

void build_template() {
  char dir[] = "/tmp/zeq-fuzz-system-XXXXXX";
  require(mkdtemp(dir) != nullptr, "mkdtemp");
  g_path = std::string(dir) + "/input.zeq";
  std::string made = std::string(dir) + "/template.zeq";
  Database db;
  require(create_database(made.c_str(), &db).ok(), "create_database");
  require(ensure_all_system_tables(db).ok(), "set-up");
  require(ensure_exec_keys_table(db).status.ok(), "exec keys");
  fill(db);
  bool moved = false;
  require(save_changed_rowmaps(db, &moved).ok(), "save rowmaps");
  require(write_schema_pages(db).ok(), "schema pages");
  require(commit_database(db).ok(), "commit");
  close_database(db);
  std::ifstream in(made, std::ios::binary | std::ios::ate);
  g_template.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(g_template.data()), static_cast<std::streamsize>(g_template.size()));
  std::remove(made.c_str());
}

void damage(Database& db, const uint8_t* data, size_t size) {
  PageBuffer page;
  if (!page.ok()) return;
  for (size_t at = 0; at + 6 <= size; at += 6) {
    const char* name = kTables[data[at] % (sizeof kTables / sizeof kTables[0])];
    const TableRecord* table = schema_table_by_name(db.schema, name);
    if (table == nullptr) continue;
    PageIterator it;
    page_iter_init(&it, db.catalog, kPageKindData, table->id);
    uint32_t number = 0;
    if (!page_iter_next(&it, &number)) continue;
    if (!read_table_page(db.file, db.catalog, number, kPageBytes, page.data()).ok()) continue;
    DataPageHead head;
    read_data_page_head(page.span(), &head);
    uint64_t used = uint64_t{head.rows} * head.stride;
    if (used == 0 || used > data_page::row_area_bytes) continue;
    uint32_t offset = load_u32_le(size, data, at + 1) % used;
    page.data()[data_page::head_bytes + offset] ^= data[at + 5];
    if (write_page_frame(db.file, db.catalog, number, page.data(), 0, 0, 0).ok()) {
      cat_mut(db.catalog, number)->crc = crc32(page.data(), kPageBytes);
    }
  }
}

void read_everything(Database& db) {
  SystemTableStore s = system_store(db);
  PageBuffer page;
  if (!page.ok()) return;
  uint8_t* p = page.data();
  auto rows = [&](const char* name) { return rowmap_entry_count(map_of(db, name)); };
  for (const char* body : {"_routines", "_reports"}) {
    const TableRecord& t = *schema_table_by_name(db.schema, body);
    for (uint64_t r = 0; r < rows(body); ++r) (void)read_body_row(s, map_of(db, body), t, r, p);
  }
  (void)views_find_row(s, map_of(db, "_views"), id_of(db, "_views"), "r9", 2, p);
  (void)views_read_body(s, map_of(db, "_views"), id_of(db, "_views"), "r1", 2, p);
  char slots[4][kViewNameSlotBytes];
  (void)views_list_names(s, map_of(db, "_views"), id_of(db, "_views"), slots, 4, p);
  for (const char* name : {"_queries", "_workspace"}) {
    const TableRecord& t = *schema_table_by_name(db.schema, name);
    for (uint64_t r = 0; r < rows(name); ++r) {
      RowView view = read_row(db.file, db.catalog, db.schema, map_of(db, name), t.id, r, p);
      if (!view.status.ok()) continue;
      if (name[1] == 'q') {
        (void)read_queries_row(view.row_length, view.row, t, view.blob_bits);
      } else {
        (void)read_workspace_row(view.row_length, view.row, t, view.blob_bits);
      }
    }
  }
  (void)colors_read(s, map_of(db, "_colors"), id_of(db, "_colors"), "r2", p);
  (void)captions_read(s, map_of(db, "_captions"), id_of(db, "_captions"), "orders", "r2", p);
  (void)computed_read(s, map_of(db, "_computed"), id_of(db, "_computed"), 7, "r2", p);
  for (uint64_t r = 0; r < rows("_watches"); ++r)
    (void)read_watch_row(s, map_of(db, "_watches"), id_of(db, "_watches"), r, p);
  (void)watches_find_row(s, map_of(db, "_watches"), id_of(db, "_watches"), "r9", 2, p);
  for (uint64_t r = 0; r < rows("_indexes"); ++r)
    (void)index_read_row(s, map_of(db, "_indexes"), id_of(db, "_indexes"), r, p);
  (void)index_find_row(s, map_of(db, "_indexes"), id_of(db, "_indexes"), "orders", "r9", p);
  (void)exec_keys_find(s, map_of(db, "_exec_keys"), id_of(db, "_exec_keys"), u8("r9"), 2, p);
  // The writers that read stored rows first: they either answer a code or write sound rows.
  (void)colors_write(s, map_of(db, "_colors"), id_of(db, "_colors"), "r1", false, 0, false, nullptr, 0);
  (void)colors_copy(s, map_of(db, "_colors"), id_of(db, "_colors"), "r0", "r5");
  (void)captions_rename_table(s, map_of(db, "_captions"), id_of(db, "_captions"), "orders", "sales");
  (void)captions_copy_table(s, map_of(db, "_captions"), id_of(db, "_captions"), "sales", "copy");
  (void)captions_rename_column(s, map_of(db, "_captions"), id_of(db, "_captions"), "copy", "r1", "x");
  (void)computed_rename_column(s, map_of(db, "_computed"), id_of(db, "_computed"), 7, "r1", "s1");
  (void)computed_drop_table(s, map_of(db, "_computed"), id_of(db, "_computed"), 7);
  (void)views_rename_row(s, map_of(db, "_views"), id_of(db, "_views"), "r0", 2, "v0", p);
  for (uint64_t r = 0; r < rows("_indexes"); ++r) {
    (void)index_update_row(s, map_of(db, "_indexes"), id_of(db, "_indexes"), r, nullptr, "k", nullptr, nullptr, p);
  }
  (void)queries_set_last_run(s, map_of(db, "_queries"), id_of(db, "_queries"), 0, {2460001, 0, 0, 0});
  (void)history_finish(db, 2, "ok", "done", nullptr);
  HistoryRow h;
  h.kind = "task";
  h.summary = "again";
  (void)history_begin(db, h, "ok");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_memory_budget();
  set_memory_limit(uint64_t{512} << 20);
  set_open_retries(0);
  build_template();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(g_template.data()), static_cast<std::streamsize>(g_template.size()));
  }
  Database db;
  if (!open_database(g_path.c_str(), false, &db).ok()) std::abort();  // the template always opens
  damage(db, data, size);
  read_everything(db);
  close_database(db);
  return 0;
}
