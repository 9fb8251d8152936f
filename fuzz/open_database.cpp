// Fuzzes the database open: a small database (two tables with rows, their
// row maps and the schema, committed) is made once; every input mutates a
// copy of its bytes, which is written to a temporary file and opened
// read-only and read-write; every page the catalog lists is read, every
// table's row map asked for, every table scanned whole and by each column,
// and every row number read; links are followed, joined along and tested with
// a semi-join, and a detaching delete and an update run inside a transaction
// that is rolled back; then the database is closed. Whatever the bytes,
// the open answers a code or a sound record, never a crash, a hang or a leak.
//
// Input: byte 0 holds flags (bit 0: cut the file to the length in bytes 1-4,
// bit 1: make page 0's two CRCs right again after the mutation, so that the
// header's fields themselves are fuzzed), then records of five bytes: a u32
// offset (taken modulo the file size) and a byte XORed in there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/schema.h"
#include "storage/catalog_pages.h"
#include "database/database.h"
#include "schema/row_image.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"
#include "table/table_scans.h"
#include "table/table_pages.h"

#include "core/decimal64.h"
#include "core/expr_builders.h"
#include "database/version_pins.h"
#include "mutation/junction_pairs.h"
#include "mutation/row_changes.h"
#include "query/attach_stage.h"
#include "query/link_stages.h"
#include "query/scan_stages.h"
#include "storage/snapshot.h"

#include "open_database_lookups.h"
#include "zeq.h"

namespace {

std::vector<uint8_t> g_template;
std::string g_path;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "template: %s\n", what);
    std::abort();
  }
}

// One data page of `rows` empty rows for the table, with their row-map entries.
void add_rows(zeq::Database& db, uint16_t table_id, uint16_t rows) {
  const zeq::TableRecord* table = zeq::schema_table_by_id(db.schema, table_id);
  uint32_t width = zeq::row_image_width(*table, nullptr, nullptr);
  std::vector<uint8_t> image(zeq::kCatalogPageBytes, 0);
  std::vector<uint8_t> states(table->column_count, 0);
  std::vector<std::vector<uint8_t>> cells(table->column_count);
  std::vector<const uint8_t*> values(table->column_count, nullptr);
  for (uint16_t c = 0; c < table->column_count; ++c) {
    cells[c].assign(zeq::column_cell_width(*table, c, nullptr, nullptr) + 2, 0x41);
    cells[c][0] = 3;  // texts and blobs: three bytes
    cells[c][1] = 0;
    values[c] = cells[c].data();
  }
  for (uint16_t slot = 0; slot < rows; ++slot) {
    require(zeq::encode_row(width, image.data() + 64 + uint64_t{slot} * width, width, *table, nullptr, values.data(),
                            states.data(), table->column_count, nullptr)
                .ok(),
            "encode_row");
  }
  zeq::DataPageHead head;
  head.rows = rows;
  head.stride = width;
  zeq::write_data_page_head(image, head);
  // The map is taken before the table has pages, as a table's creation
  // makes it: pages without a stored map are damage to a later load.
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table_id);
  require(rowmap.status.ok(), "database_rowmap");
  zeq::Outcome<uint32_t> page = zeq::catalog_add_page(db.file, db.header, db.catalog, image.data(), table_id,
                                                      zeq::kPageKindData);
  require(page.status.ok(), "catalog_add_page");
  zeq::cat_mut(db.catalog, page.value)->rows = rows;
  for (uint16_t slot = 0; slot < rows; ++slot) {
    zeq::RowMapEntry entry;
    entry.page = page.value;
    entry.slot = slot;
    require(zeq::rowmap_add_row(*rowmap.value, entry).status.ok(), "rowmap_add_row");
  }
}

void build_template() {
  char dir[] = "/tmp/zeq-fuzz-open-XXXXXX";
  require(mkdtemp(dir) != nullptr, "mkdtemp");
  g_path = std::string(dir) + "/input.zeq";
  std::string made = std::string(dir) + "/template.zeq";
  zeq::Database db;
  require(zeq::create_database(made.c_str(), &db).ok(), "create_database");
  zeq::Outcome<uint16_t> a = zeq::schema_add_table(&db.schema, "notes", zeq::kTableKindOrdinary, zeq::kIdRuleNone);
  require(a.status.ok(), "table a");
  require(zeq::schema_add_column(&db.schema, "notes", "n", 1).ok(), "column n");
  require(zeq::schema_add_column(&db.schema, "notes", "text", 5).ok(), "column text");
  zeq::Outcome<uint16_t> b = zeq::schema_add_table(&db.schema, "things", zeq::kTableKindOrdinary, zeq::kIdRuleNone);
  require(b.status.ok(), "table b");
  require(zeq::schema_add_column(&db.schema, "things", "day", 8).ok(), "column day");
  require(zeq::schema_add_column(&db.schema, "things", "data", 14).ok(), "column data");
  require(zeq::schema_add_column(&db.schema, "notes", "thing_link", 0).ok(), "link column");
  zeq::schema_table_by_id(db.schema, a.value)->columns[2].link_target = b.value;
  zeq::Outcome<uint16_t> j = zeq::schema_add_junction_table(&db.schema, a.value, 2, "_jct_notes_2");
  require(j.status.ok(), "junction");
  add_rows(db, a.value, 40);
  add_rows(db, b.value, 3);
  {
    zeq::Outcome<zeq::TableRowMap*> notes = zeq::database_rowmap(db, a.value);
    zeq::Outcome<zeq::TableRowMap*> things = zeq::database_rowmap(db, b.value);
    zeq::Outcome<zeq::TableRowMap*> pairs = zeq::database_rowmap(db, j.value);
    require(notes.status.ok() && things.status.ok() && pairs.status.ok(), "link row maps");
    const zeq::JunctionWriteTarget target{&db.file, &db.header, &db.catalog};
    for (uint64_t r = 0; r < 40; ++r) {
      for (uint64_t t = 0; t < 3; t += 1 + r % 2) {
        require(zeq::junction_add_pairs(target, *pairs.value, j.value, r, t, *things.value, 0).ok(), "pair");
      }
    }
  }
  fuzz_lookups::add_lookup_tables(db, b.value);
  bool moved = false;
  require(zeq::save_changed_rowmaps(db, &moved).ok(), "save rowmaps");
  require(zeq::write_schema_pages(db).ok(), "schema pages");
  require(zeq::commit_database(db).ok(), "commit");
  zeq::close_database(db);

  std::ifstream in(made, std::ios::binary | std::ios::ate);
  g_template.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(g_template.data()), static_cast<std::streamsize>(g_template.size()));
  std::remove(made.c_str());
}

// Every row id of a table that has one, in order.
std::vector<uint64_t> live_rows(zeq::Database& db, uint16_t table) {
  std::vector<uint64_t> out;
  zeq::Outcome<zeq::TableRowMap*> map = zeq::database_rowmap(db, table);
  if (!map.status.ok() || map.value->version == nullptr) return out;
  for (uint64_t r = 0; r < map.value->version->covered && r < 4096; ++r) {
    const zeq::RowMapEntry* e = zeq::rowmap_get(*map.value, r);
    if (e->page != zeq::kRowMapNoPage && e->page != 0) out.push_back(r);
  }
  return out;
}

void drain(zeq::RowStream stream, zeq::RowContext& context) {
  uint64_t row = 0;
  for (int n = 0; n < 100000 && zeq::stream_next(stream, context, &row); ++n) {
  }
  zeq::close_stream(stream);
}

// Follow, semi-join and attach along every link; on a writable open a detach
// and an update, rolled back.
void exercise_links(zeq::Database& db, bool read_only) {
  zeq::MutationEvalContext eval_context(db);
  if (!eval_context.ok()) return;
  zeq::RowContext& context = eval_context.get();
  context.work_budget = 1000000;
  int32_t error = 0;
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const zeq::TableRecord junction = db.schema.tables[i];
    if (junction.kind != zeq::kTableKindJunction) continue;
    const zeq::TableRecord* owner = zeq::schema_table_by_id(db.schema, junction.junction_owner);
    if (owner == nullptr || junction.junction_column >= owner->column_count) continue;
    const uint16_t target = owner->columns[junction.junction_column].link_target;
    for (uint8_t direction = 0; direction < 2; ++direction) {
      const uint16_t from = direction != 0 ? owner->id : target;
      std::vector<uint64_t> rows = live_rows(db, from);
      const zeq::LinkRefWord ref = zeq::junction_ref_for_link(db.schema, owner->id, junction.junction_column,
                                                              direction);
      zeq::LinkTargets t = zeq::navigate_link(db.file, db.catalog, ref, rows.size(), rows.data(), nullptr);
      zeq::link_targets_free(&t);
      zeq::RowStream semi = zeq::open_semi_join_stage(zeq::open_table_scan(from, &error), from, nullptr, nullptr,
                                                      direction, &error);
      zeq::semi_join_set_resolution(semi, zeq::SemiJoinSetup{{1, owner->id, junction.junction_column, direction}, 0});
      drain(semi, context);
      drain(zeq::open_link_attach_stage(zeq::open_table_scan(from, &error), from, direction != 0 ? target : owner->id,
                                        owner->id, junction.junction_column, direction, 0, direction == 0, &error),
            context);
      error = 0;
    }
  }
  if (read_only) return;
  zeq::CatalogSnapshot snapshot;
  if (!zeq::open_catalog_snapshot(&snapshot, db.catalog, db.header, &db.schema).ok()) return;
  if (!zeq::snapshot_copy_schema(snapshot, db.schema).ok()) {
    zeq::free_catalog_snapshot(snapshot);
    return;
  }
  auto pins = std::make_unique<zeq::VersionPinSet>();
  zeq::begin_snapshot(db, *pins);
  const zeq::RowMapGetter getter = zeq::database_rowmap_getter(db);
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const uint16_t id = db.schema.tables[i].id;
    if (db.schema.tables[i].kind != zeq::kTableKindOrdinary) continue;
    std::vector<uint64_t> rows = live_rows(db, id);
    if (rows.size() > 3) rows.resize(3);
    zeq::Outcome<zeq::TableRowMap*> map = zeq::database_rowmap(db, id);
    if (!map.status.ok()) continue;
    zeq::PageIdGroups groups = zeq::group_ids_by_page(rows.data(), rows.size(), map.value);
    zeq::Value v;
    v.kind = zeq::ValueKind::number;
    v.payload = zeq::kDecimal64Zero;
    zeq::ExprNode* literal = zeq::new_literal_node(v);
    zeq::FieldPatch patch;
    patch.value = literal;
    if (literal != nullptr && db.schema.tables[i].column_count > 0) {
      (void)zeq::update_rows(groups, &patch, 1, db, *map.value, id, true);
    }
    zeq::free_expr_tree(literal);
    zeq::free_page_groups(&groups);
    groups = zeq::group_ids_by_page(rows.data(), rows.size(), map.value);
    (void)zeq::delete_rows(groups, zeq::DeleteMode::detach, db, *map.value, id, &getter);
    zeq::free_page_groups(&groups);
  }
  zeq::restore_catalog_snapshot(snapshot, db.catalog, &db.header, &db.schema);
  zeq::restore_pinned_versions(db, db.schema, *pins);
}

void exercise(bool read_only) {
  zeq::Database db;
  if (!zeq::open_database(g_path.c_str(), read_only, &db).ok()) {
    if (db.open != 0) std::abort();  // a failed open leaves nothing open
    return;
  }
  std::vector<uint8_t> page(zeq::kCatalogPageBytes);
  uint32_t count = zeq::catalog_entry_count(db.catalog);
  for (uint32_t p = 0; p < count; ++p) (void)zeq::read_table_page(db.file, db.catalog, p, page.size(), page.data());
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const zeq::TableRecord& table = db.schema.tables[i];
    zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table.id);
    if (!rowmap.status.ok()) continue;
    zeq::TableRowMap& map = *rowmap.value;
    uint64_t seen = 0;
    (void)zeq::scan_table(
        db.file, db.catalog, db.schema, map, table.id,
        [](void* user, uint64_t, const uint8_t* image, uint32_t width) {
          *static_cast<uint64_t*>(user) += image[width - 1];
          return true;
        },
        &seen, nullptr, nullptr, 0, 0, nullptr, nullptr);
    const uint64_t covered = map.version != nullptr ? map.version->covered : 0;
    for (uint64_t r = 0; r < covered && r < 4096; ++r) {
      (void)zeq::read_row(db.file, db.catalog, db.schema, map, table.id, r, page.data());
    }
    const uint8_t operand[16] = {3, 0, 'A', 'A', 'A'};
    for (uint16_t c = 0; c < table.column_count; ++c) {
      zeq::Outcome<zeq::RowNumberList> out = zeq::scan_raw(db.file, db.catalog, db.schema, map, table.id, c,
                                                           zeq::ScanComparison::not_equal, operand, sizeof operand,
                                                           nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
      zeq::row_list_free(&out.value);
      out = zeq::scan_geo_radius(db.file, db.catalog, db.schema, map, table.id, c, 0, 0, 500, nullptr, nullptr, 0);
      zeq::row_list_free(&out.value);
    }
  }
  fuzz_lookups::exercise_lookups(db);
  exercise_links(db, read_only);
  zeq::close_database(db);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zeq::init_memory_budget();
  // The default limit: a forged size must be refused as damage before it is
  // sized, not hidden behind a small cap.
  zeq::set_open_retries(0);
  build_template();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> bytes = g_template;
  uint8_t flags = data[0];
  size_t at = 1;
  if ((flags & 1) != 0 && size >= 5) {
    uint32_t length = zeq::load_u32_le(size, data, 1);
    bytes.resize(length % (bytes.size() + 1));
    at = 5;
  }
  for (; at + 5 <= size && !bytes.empty(); at += 5) {
    uint32_t offset = zeq::load_u32_le(size, data, at) % bytes.size();
    bytes[offset] ^= data[at + 4];
  }
  if ((flags & 2) != 0 && bytes.size() >= zeq::kFilePageBytes) {
    zeq::store_u32_le(bytes.size(), bytes.data(), zeq::page0::crc_a, zeq::crc32(bytes.data(), zeq::page0::crc_a));
    zeq::store_u32_le(bytes.size(), bytes.data(), zeq::page0::crc_b,
                      zeq::crc32(bytes.data() + zeq::page0::catalog_copy_a,
                                 zeq::page0::crc_b - zeq::page0::catalog_copy_a));
  }
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  exercise(true);
  exercise(false);
  // Through the host's handles too: a read-only open, then a read-write one
  // that commits a batch (the file may change: it is the last use).
  if (ZeqDb* reader = zeq_open_readonly(g_path.c_str())) {
    ZeqDatabaseInfo info;
    (void)zeq_database_info(reader, &info);
    zeq_close(reader);
  }
  if (ZeqDb* writer = zeq_open(g_path.c_str())) {
    ZeqFragmentationInfo info;
    (void)zeq_fragmentation(writer, &info);
    if (zeq_batch_begin(writer) == 0 && zeq_commit(writer) != 0) (void)zeq_rollback(writer);
    zeq_close(writer);
  }
  return 0;
}
