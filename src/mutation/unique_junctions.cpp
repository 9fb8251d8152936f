/*
 * Checks and records the set of columns whose combined values must be unique, and appends link
 * columns together with the tables that hold their links. The unique set is a 64-bit mask in the
 * table's record, one bit for a column position, while a junction remembers its link column's
 * position in junction_column. Since both store positions, dropping a column calls for
 * unique_mask_drop_bit and schema_shift_junction_columns, or they would point at the wrong
 * columns.
 */
#include "mutation/unique_junctions.h"

#include <cstdio>
#include <cstring>

#include "database/system_tables.h"
#include "schema/schema.h"
#include "table/unique_constraints.h"

namespace zeq {

namespace {

constexpr uint8_t kExactFlag = 0x80;

bool group_type(uint8_t type) { return type == 1 || (type >= 3 && type <= 13); }
bool text_type(uint8_t type) { return type >= 4 && type <= 7; }

}  // namespace

Status set_unique_group(Database& database, const char* table_name, const char* const* names, uint32_t count,
                        bool row_check, const uint8_t* exact) {
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(database.schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (count == 0) {
    // Clearing resets the mask alone; exact flags on the columns stay as they are.
    table->unique_group = 0;
    return status_ok();
  }
  if (count > 64 || names == nullptr) return status_of(ErrorCode::invalid_argument);
  uint64_t mask = 0;
  uint16_t positions[64] = {};
  // Names and types are all checked before the first flag is written, so a bad entry leaves the
  // table untouched. A repeated name just sets the same bit again.
  for (uint32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr) return status_of(ErrorCode::invalid_argument);
    ColumnLookup c = find_column_by_name(*table, names[i]);
    if (!c.found) return status_of(ErrorCode::column_not_found);
    const uint8_t type = table->columns[c.index].type;
    if (!group_type(type)) return status_of(ErrorCode::invalid_argument);
    if (exact != nullptr && exact[i] != 0 && !text_type(type)) return status_of(ErrorCode::invalid_argument);
    positions[i] = c.index;
    mask |= uint64_t{1} << c.index;
  }
  uint8_t saved_flags[64] = {};
  for (uint16_t c = 0; c < table->column_count; ++c) saved_flags[c] = table->columns[c].flags;
  if (exact != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t& flags = table->columns[positions[i]].flags;
      flags = static_cast<uint8_t>(exact[i] != 0 ? (flags | kExactFlag) : (flags & ~kExactFlag));
    }
  }
  const uint64_t previous = table->unique_group;
  // Kept because the undo below finds the record by id instead of relying on the earlier pointer.
  const uint16_t table_id = table->id;
  Status s = schema_set_unique_group_bits(&database.schema, table_name, &mask);
  if (!s.ok() || !row_check) return s;
  Outcome<TableRowMap*> map = system_rowmap(database, table_id);
  if (map.status.ok()) {
    TableContext context{&database.file, &database.catalog, &database.schema, map.value};
    s = check_group_values_unique(context, table_id);
  } else {
    // Whatever kept the row map from being built, the caller sees out_of_memory, and the undo
    // below runs as for duplicate rows.
    s = status_of(ErrorCode::out_of_memory);
  }
  if (!s.ok()) {
    TableRecord* again = schema_table_by_id(database.schema, table_id);
    if (again != nullptr) {
      again->unique_group = previous;
      for (uint16_t c = 0; c < again->column_count && c < 64; ++c) again->columns[c].flags = saved_flags[c];
    }
  }
  return s;
}

Status schema_add_link_junction(Schema& schema, const char* table_name, const char* column_name,
                                uint16_t target_table_id, uint16_t max_links) {
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  if (schema_table_by_name(schema, table_name) == nullptr) return status_of(ErrorCode::table_not_found);
  Status s = schema_add_column(&schema, table_name, column_name, 0);
  if (!s.ok()) return s;
  TableRecord* table = schema_table_by_name(schema, table_name);
  if (table == nullptr || table->column_count == 0) return status_of(ErrorCode::internal_error);
  // The new column was appended, so it is the last one; the record was looked up again to see the
  // raised count.
  const uint16_t position = static_cast<uint16_t>(table->column_count - 1);
  ColumnRecord& link = table->columns[position];
  link.link_target = target_table_id;
  link.max_links = max_links;
  char junction[32];
  // Table id 7 and position 3 give "_jct_7_3".
  std::snprintf(junction, sizeof junction, "_jct_%u_%u", unsigned{table->id}, unsigned{position});
  return schema_add_junction_table(&schema, table->id, position, junction).status;
}

void unique_mask_drop_bit(uint64_t* mask, uint16_t dropped) {
  if (mask == nullptr || dropped >= 64) return;
  if ((*mask >> dropped) & 1) {
    *mask = 0;
    return;
  }
  const uint64_t below = *mask & ((uint64_t{1} << dropped) - 1);
  // With mask 10110 (binary) and dropped 3, below is 00110, above is 01000 and the result is
  // 01110. Position 63 has nothing above it, and a shift by 64 would be undefined.
  const uint64_t above = dropped == 63 ? 0 : (*mask >> (dropped + 1)) << dropped;
  *mask = below | above;
}

void schema_shift_junction_columns(Schema& schema, uint16_t table_id, uint16_t dropped) {
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    TableRecord& t = schema.tables[i];
    // Strictly greater: with dropped 2, a junction at 5 moves to 4, while one at 2 or below keeps
    // its number. Its name is not changed here.
    if (t.kind == kTableKindJunction && t.junction_owner == table_id && t.junction_column > dropped) {
      --t.junction_column;
    }
  }
}

}  // namespace zeq
