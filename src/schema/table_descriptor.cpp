#include "schema/table_descriptor.h"

#include <cstring>

#include "core/text_fold.h"

namespace zeq {

ColumnLookup find_id_column(const TableRecord& table) { return find_column_by_name(table, "id"); }

ColumnLookup ruled_id_column(const TableRecord& table) {
  if ((table.id_rule != kIdRuleAuto && table.id_rule != kIdRuleManual) || table.columns == nullptr) return {};
  for (uint16_t i = 0; i < table.column_count; ++i) {
    const ColumnRecord& column = table.columns[i];
    if (column.type == code_of(ColumnType::number) && strnlen(column.name, sizeof column.name) == 2 &&
        std::memcmp(column.name, "id", 2) == 0) {
      return {true, i};
    }
  }
  return {};
}

ColumnLookup find_column_by_name(const TableRecord& table, const char* name) {
  if (name == nullptr || table.columns == nullptr) return {};
  for (uint16_t i = 0; i < table.column_count; ++i) {
    if (name_equal(table.columns[i].name, name)) return {true, i};
  }
  return {};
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
