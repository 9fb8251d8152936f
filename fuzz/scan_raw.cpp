// Fuzzes scan_raw: a small database (a table of every stored column type,
// rows across several pages, raised text levels and a wide blob, a deleted
// row) is made once and stays open; every input picks a column, a
// comparison code, a start ordinal, a page budget and a result limit, and
// the rest of the input is the operand, of whatever length. Whatever the
// operand, the scan reads nothing outside the page and the operand and
// answers a code or a list.
//
// Input: byte 0 column (modulo the column count + 1), byte 1 comparison code
// (modulo 8, so that codes above 5 come too), byte 2 start ordinal, byte 3
// page budget, byte 4 result limit, then the operand.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "schema/schema.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/table_scans.h"

namespace {

zeq::Database g_db;
uint16_t g_table = 0;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "template: %s\n", what);
    std::abort();
  }
}

void build() {
  char dir[] = "/tmp/zeq-fuzz-scan-XXXXXX";
  require(mkdtemp(dir) != nullptr, "mkdtemp");
  const std::string path = std::string(dir) + "/scan.zeq";
  require(zeq::create_database(path.c_str(), &g_db).ok(), "create_database");
  zeq::Outcome<uint16_t> t = zeq::schema_add_table(&g_db.schema, "all", zeq::kTableKindOrdinary, zeq::kIdRuleAuto);
  require(t.status.ok(), "table");
  g_table = t.value;
  const struct {
    const char* name;
    uint8_t type;
  } columns[] = {{"id", 1},  {"n", 1},   {"b", 3},   {"s", 4},  {"m", 6},   {"l", 7},  {"d", 8}, {"t", 9},
                 {"dt", 10}, {"dm", 11}, {"dn", 12}, {"g", 13}, {"bl", 14}, {"v", 15}, {"w", 17}};
  for (const auto& c : columns) require(zeq::schema_add_column(&g_db.schema, "all", c.name, c.type).ok(), c.name);
  zeq::TableRecord* table = zeq::schema_table_by_id(g_db.schema, g_table);
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(g_db, g_table);
  require(rowmap.status.ok(), "rowmap");
  std::vector<std::vector<uint8_t>> cells(table->column_count);
  for (uint32_t i = 0; i < 24; ++i) {
    std::vector<const uint8_t*> values(table->column_count, nullptr);
    std::vector<uint8_t> states(table->column_count, 0);
    states[0] = 2;
    for (uint16_t c = 1; c < table->column_count; ++c) {
      const uint8_t type = table->columns[c].type;
      uint32_t length = zeq::type_cell_width(type, 3);
      if (zeq::is_text_code(type) || type == 14) {
        const uint32_t n = type == 14 ? (i % 5 == 0 ? 5000 : i) : (i * 37) % 300 % (length - 1);
        cells[c].assign(2 + n, static_cast<uint8_t>('a' + i % 26));
        zeq::store_u16_le(2, cells[c].data(), 0, static_cast<uint16_t>(n));
      } else {
        cells[c].assign(length, static_cast<uint8_t>(i * 13 + c));
      }
      values[c] = cells[c].data();
      if ((i + c) % 7 == 0) states[c] = 1;
    }
    require(zeq::append_row(g_db.file, g_db.header, g_db.catalog, g_db.schema, *rowmap.value, g_table, values.data(),
                            states.data(), table->column_count, true, false)
                .status.ok(),
            "append_row");
  }
  require(zeq::delete_row(g_db.file, g_db.header, g_db.catalog, *rowmap.value, g_db.schema, g_table, 3, true).ok(),
          "delete_row");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zeq::init_memory_budget();
  zeq::set_memory_limit(uint64_t{256} << 20);
  build();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const zeq::TableRecord* table = zeq::schema_table_by_id(g_db.schema, g_table);
  zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(g_db, g_table);
  if (!rowmap.status.ok()) std::abort();
  const uint16_t column = static_cast<uint16_t>(data[0] % (table->column_count + 1));
  const auto op = static_cast<zeq::ScanComparison>(data[1] % 8);
  // The operand is a copy of exactly its own length, so that a read past it is seen.
  std::vector<uint8_t> operand(data + 5, data + size);
  uint8_t* bytes = operand.empty() ? nullptr : operand.data();
  uint32_t next = 0;
  uint32_t total = 0;
  zeq::Outcome<zeq::RowNumberList> out = zeq::scan_raw(g_db.file, g_db.catalog, g_db.schema, *rowmap.value, g_table,
                                                       column, op, bytes, static_cast<uint32_t>(operand.size()),
                                                       nullptr, nullptr, data[2] % 8, data[3] % 4, data[4] % 8, &next,
                                                       &total);
  if (out.status.ok() && next > total) std::abort();
  if (!out.status.ok() && out.value.rows != nullptr) std::abort();
  zeq::row_list_free(&out.value);
  if (operand.size() <= 1024) {
    out = zeq::scan_raw_text(g_db.file, g_db.catalog, g_db.schema, *rowmap.value, g_table, column, op, bytes,
                             static_cast<uint16_t>(operand.size()), nullptr, nullptr, 0);
    zeq::row_list_free(&out.value);
  }
  return 0;
}
