// Fuzzes the database open: a small database (two tables with rows, their
// row maps and the schema, committed) is made once; every input mutates a
// copy of its bytes, which is written to a temporary file and opened
// read-only and read-write; every page the catalog lists is read, every
// table's row map asked for, every table scanned whole and by each column,
// and every row number read, then the database is closed. Whatever the bytes,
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
  zeq::Outcome<uint32_t> page =
      zeq::catalog_add_page(db.file, db.header, db.catalog, image.data(), table_id, zeq::kPageKindData);
  require(page.status.ok(), "catalog_add_page");
  zeq::cat_mut(db.catalog, page.value)->rows = rows;
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, table_id);
  require(rowmap.status.ok(), "database_rowmap");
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
  add_rows(db, a.value, 40);
  add_rows(db, b.value, 3);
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
    (void)zeq::scan_table(db.file, db.catalog, db.schema, map, table.id,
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
      zeq::Outcome<zeq::RowNumberList> out =
          zeq::scan_raw(db.file, db.catalog, db.schema, map, table.id, c, zeq::ScanComparison::not_equal, operand,
                        sizeof operand, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
      zeq::row_list_free(&out.value);
      out = zeq::scan_geo_radius(db.file, db.catalog, db.schema, map, table.id, c, 0, 0, 500, nullptr, nullptr, 0);
      zeq::row_list_free(&out.value);
    }
  }
  fuzz_lookups::exercise_lookups(db);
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
                      zeq::crc32(bytes.data() + zeq::page0::catalog_copy_a, zeq::page0::crc_b - zeq::page0::catalog_copy_a));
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
