#include "schema/table_descriptor.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/text_fold.h"
#include "schema/schema.h"
#include "schema/row_image.h"

namespace zeq {

Outcome<uint16_t> create_table(Schema* schema, const char* name, uint8_t kind, uint8_t id_rule,
                               const SystemColumnSpec* items, uint16_t item_count) {
  Outcome<uint16_t> added = schema_add_table(schema, name, kind, id_rule);
  if (!added.status.ok()) return added;
  const uint16_t id = added.value;
  if (item_count > 0 && items == nullptr) return {status_of(ErrorCode::invalid_argument), id};
  for (uint16_t i = 0; i < item_count; ++i) {
    const SystemColumnSpec& item = items[i];
    Status s = schema_add_column(schema, name, item.name, item.type);
    if (!s.ok()) return {s, id};
    TableRecord* table = schema_table_by_id(*schema, id);
    if (table == nullptr || table->column_count == 0) return {status_of(ErrorCode::table_not_found), id};
    ColumnRecord& c = table->columns[table->column_count - 1];
    c.flags = item.flags;
    c.link_target = item.link_target;
    c.max_links = item.max_links;
    c.decimals = item.decimals;
  }
  return {status_ok(), id};
}

ColumnLookup find_id_column(const TableRecord& table) { return find_column_by_name(table, "id"); }

ColumnLookup find_id_column(const Schema& schema, uint16_t table_id) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  return table != nullptr ? find_id_column(*table) : ColumnLookup{};
}

ColumnLookup find_column_by_name(const TableRecord& table, const char* name) {
  if (name == nullptr || table.columns == nullptr) return {};
  for (uint16_t i = 0; i < table.column_count; ++i) {
    if (name_equal(table.columns[i].name, name)) return {true, i};
  }
  return {};
}

uint64_t read_id_cell(std::span<const uint8_t> row, const TableRecord& table, const TextLevelMap* levels,
                      const BlobLevelBits* blob_bits, uint16_t id_column) {
  uint64_t length = row_image_width(table, levels, blob_bits);
  if (length > row.size()) length = row.size();
  CellView cell = read_row_cell(length, row.data(), table, levels, id_column, blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 8) return kNoId;
  return load_u64_le(cell.length, cell.data, 0);
}

Status store_plain_column_name(char* field, const char* name) {
  if (field == nullptr) return status_of(ErrorCode::invalid_argument);
  if (name == nullptr) {
    std::memset(field, 0, 64);
    return status_ok();
  }
  const size_t n = strnlen(name, 65);
  if (n > 64) return status_of(ErrorCode::invalid_argument);
  std::memset(field, 0, 64);
  std::memcpy(field, name, n);
  return status_ok();
}

uint16_t fixed_field_length(const char* field, uint16_t capacity) {
  if (field == nullptr) return 0;
  uint16_t n = 0;
  while (n < capacity && field[n] != '\0') ++n;
  return n;
}

}  // namespace zeq
