#include "mutation/link_column_drop.h"

#include <cstring>

#include "core/text_fold.h"
#include "mutation/standins.h"
#include "mutation/table_state.h"
#include "mutation/unique_junctions.h"
#include "schema/schema.h"

namespace zeq {

Status drop_link_column(Database& database, TableRowMap& rowmap, const char* table_name, const char* column_name) {
  (void)rowmap;  // the rewrite of the later columns' states saves it
  if (table_name == nullptr || table_name[0] == '\0') return status_of(ErrorCode::invalid_argument);
  Schema& schema = database.schema;
  TableRecord* table = schema_table_by_name(schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (column_name == nullptr || column_name[0] == '\0' || table->column_count == 0) {
    return status_of(ErrorCode::column_not_found);
  }
  const ColumnLookup column = find_column_by_name(*table, column_name);
  if (!column.found) return status_of(ErrorCode::column_not_found);
  if (table->columns[column.index].type != 0) return status_of(ErrorCode::type_mismatch);
  const uint16_t table_id = table->id;
  const uint16_t position = column.index;
  char stored_table[65] = {};
  char stored_column[65] = {};
  std::memcpy(stored_table, table->name, fixed_field_length(table->name, 64));
  std::memcpy(stored_column, table->columns[position].name, fixed_field_length(table->columns[position].name, 64));

  uint16_t junction_id = 0;
  char junction_name[65] = {};
  for (uint16_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& j = schema.tables[t];
    if (j.kind == kTableKindJunction && j.junction_owner == table_id && j.junction_column == position) {
      junction_id = j.id;
      std::memcpy(junction_name, j.name, fixed_field_length(j.name, 64));
      break;
    }
  }
  if (junction_id != 0) {
    Status freed = free_table_pages(database, junction_id);
    if (!freed.ok()) return freed;
    Status removed = schema_remove_table(&schema, junction_name);
    if (!removed.ok()) return removed;
    // The id goes back to the pool: a later table must not find this map.
    table_state_forget(database, junction_id);
  }

  Status removed = schema_remove_column(&schema, stored_table, stored_column);
  if (!removed.ok()) return removed;
  schema_shift_junction_columns(schema, table_id, position);
  table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  unique_mask_drop_bit(&table->unique_group, position);
  if (position == table->column_count) return status_ok();
  return standin_status(MutationStandin::link_column_rewrite, "dropping a link column that other columns follow");
}

}  // namespace zeq
