/*
 * Moves or deletes a target's row in the _colors system table through the shared system-table
 * store, with the copy always made before the delete.
 */
#include "mutation/colors_upkeep.h"

#include "database/system_tables.h"
#include "systables/colors_captions.h"

namespace zeq {

Status colors_rename_table(Database& database, const char* old_name, const char* new_name) {
  const TableRecord* colors = schema_table_by_name(database.schema, "_colors");
  if (colors == nullptr || colors->kind != kTableKindSystem) return status_ok();
  const uint16_t table_id = colors->id;
  Outcome<TableRowMap*> rowmap = system_rowmap(database, table_id);
  if (!rowmap.status.ok()) return rowmap.status;
  const SystemTableStore store = system_store(database);
  if (new_name == nullptr) return colors_delete(store, *rowmap.value, table_id, old_name);
  Outcome<uint32_t> copied = colors_copy(store, *rowmap.value, table_id, old_name, new_name);
  if (!copied.status.ok()) return copied.status;
  // Nothing was copied, so there is no old row to delete. A failed copy returns earlier and leaves
  // the old row undeleted.
  if (copied.value == 0) return status_ok();
  return colors_delete(store, *rowmap.value, table_id, old_name);
}

}  // namespace zeq
