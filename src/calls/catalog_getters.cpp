#include "calls/catalog_getters.h"

#include <cstring>

#include "core/text_fold.h"
#include "database/database.h"

namespace zeq {

Outcome<uint32_t> copy_catalog_text(const char* field, uint32_t width, char* buffer, uint64_t capacity) {
  if (buffer == nullptr || capacity == 0) return {status_of(ErrorCode::invalid_argument), 0};
  const uint32_t length = static_cast<uint32_t>(strnlen(field, width));
  if (length >= capacity) return {status_of(ErrorCode::buffer_too_small), 0};
  std::memcpy(buffer, field, length);
  buffer[length] = '\0';
  return {status_ok(), length};
}

Outcome<const TableRecord*> catalog_table(const DatabaseHandle& handle, const char* name) {
  if (name == nullptr) return {status_of(ErrorCode::invalid_argument), nullptr};
  const Schema& schema = handle.database.schema;
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    if (name_equal(schema.tables[t].name, name)) return {status_ok(), &schema.tables[t]};
  }
  return {status_of(ErrorCode::table_not_found), nullptr};
}

Outcome<const ColumnRecord*> catalog_column(const TableRecord& table, const char* name) {
  if (name == nullptr) return {status_of(ErrorCode::column_not_found), nullptr};
  for (uint16_t c = 0; c < table.column_count; ++c) {
    if (name_equal(table.columns[c].name, name)) return {status_ok(), &table.columns[c]};
  }
  return {status_of(ErrorCode::column_not_found), nullptr};
}

Outcome<uint32_t> get_column_name_impl(const DatabaseHandle& handle, const char* table, int32_t position, char* buffer,
                                       int32_t capacity) {
  Outcome<const TableRecord*> t = catalog_table(handle, table);
  if (!t.status.ok()) return {t.status, 0};
  if (position < 0 || position >= t.value->column_count || capacity <= 0) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  const ColumnRecord& column = t.value->columns[position];
  return copy_catalog_text(column.name, sizeof column.name, buffer, static_cast<uint64_t>(capacity));
}

Outcome<uint32_t> get_column_tag_impl(const DatabaseHandle& handle, const char* table, const char* column, char* buffer,
                                      int32_t capacity) {
  Outcome<const TableRecord*> t = catalog_table(handle, table);
  if (!t.status.ok()) return {t.status, 0};
  Outcome<const ColumnRecord*> c = catalog_column(*t.value, column);
  if (!c.status.ok()) return {c.status, 0};
  if (capacity <= 0) return {status_of(ErrorCode::invalid_argument), 0};
  return copy_catalog_text(c.value->tag, sizeof c.value->tag, buffer, static_cast<uint64_t>(capacity));
}

Outcome<uint64_t> table_row_count(DatabaseHandle& handle, const char* table) {
  Outcome<const TableRecord*> t = catalog_table(handle, table);
  if (!t.status.ok()) return {t.status, 0};
  Outcome<TableRowMap*> rowmap = database_load_rowmap(handle.database, t.value->id);
  if (!rowmap.status.ok()) return {rowmap.status, 0};
  // A table that never stored a row has no map: it has handed out no row numbers.
  if (rowmap.value == nullptr) {
    const ErrorCode damaged = refuse_damaged_table(handle.database, t.value->id);
    if (damaged != ErrorCode::none) return {status_of(damaged), 0};
    return {status_ok(), 0};
  }
  const RowMapVersion* version = rowmap.value->version;
  return {status_ok(), version == nullptr ? 0 : version->covered};
}

}  // namespace zeq
