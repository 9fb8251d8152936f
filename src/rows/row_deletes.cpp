/*
 * Deletes listed rows on behalf of a handle: the batch is written out, the ids go to the grouped
 * delete, and then the table's id counter and the handle's schema flag are settled. The text of a
 * refused delete is built from counts in the thread's last-error record, so no call that sets that
 * record may come in between.
 */
#include "rows/row_deletes.h"

#include <cstdio>

#include "rows/batch_flush.h"
#include "rows/row_change_calls.h"
#include "schema/schema.h"
#include "systables/system_cells.h"

namespace zeq {

TableRowMap* rowmap_for_table(DatabaseHandle& handle, uint16_t table_id) {
  Outcome<TableRowMap*> rowmap = database_rowmap(handle.database, table_id);
  return rowmap.status.ok() ? rowmap.value : nullptr;
}

Status delete_listed_rows(DatabaseHandle& handle, uint16_t table_id, const uint64_t* rows, uint64_t count,
                          uint8_t mode) {
  TableRowMap* rowmap = rowmap_for_table(handle, table_id);
  if (rowmap == nullptr) return status_of(ErrorCode::out_of_memory);
  Status s = batch_flush_all(handle.write.txn);
  if (!s.ok()) return s;
  uint64_t deleted = 0;
  s = delete_grouped_rows(handle.database, *rowmap, table_id, rows, count, mode, &deleted);
  TableRecord* table = schema_table_by_id(handle.database.schema, table_id);
  if (s.code == ErrorCode::reference_exists && table != nullptr) {
    refuse_statement_delete(&handle, *table);
    return s;
  }
  if (!s.ok()) return s;
  // A table left without live rows counts its ids from 1 again; a single remaining row keeps the
  // counter where it is.
  if (table != nullptr && rowmap_live_count(*rowmap) == 0 && table->next_id > 1) table->next_id = 1;
  handle.write.schema_changed = 1;
  return s;
}

int32_t refuse_statement_delete(DatabaseHandle* handle, const TableRecord& table) {
  const ThreadLastError& t = thread_last_error();
  const TableRecord* from = schema_table_by_id(handle->database.schema, t.refused_link_table);
  char others[48] = "";
  // With one linking table the text stays empty and adds nothing to the message. The longest form,
  // with a ten-digit count, takes 36 bytes including its NUL.
  if (t.refused_other_pairs > 0)
    std::snprintf(others, sizeof others, " (and %u from other tables)", t.refused_other_pairs);
  return store_error(
      handle, ErrorCode::reference_exists,
      "%u link(s) from table \"%.64s\"%s point at the rows of \"%.64s\" to delete — nothing was deleted: "
      "delete/detach removes the links, delete/cascade deletes the linking rows",
      t.refused_link_pairs, from == nullptr ? "?" : from->name, others, table.name);
}

}  // namespace zeq
