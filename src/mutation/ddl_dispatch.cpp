/*
 * Routes a schema operation by its op byte to the function that carries it out. Table renames,
 * table drops and column renames pass through wrappers that note the stored names, run the change
 * and then bring the watches in line. The names must be read first, because afterwards the schema
 * no longer has the old ones. A failure is returned at once, with nothing undone here.
 */
#include "mutation/ddl_dispatch.h"

#include <cstring>

#include "mutation/column_rename.h"
#include "mutation/index_marks.h"
#include "mutation/table_create.h"
#include "mutation/table_extend.h"
#include "mutation/table_drop.h"
#include "mutation/table_rename.h"
#include "mutation/table_remove.h"
#include "mutation/watch_upkeep.h"

namespace zeq {
namespace {

// The stored spelling of a table's name (and of one of its columns): the
// watches name them byte for byte. Empty when there is none.
struct StoredNames {
  // One byte more than the 64-byte name field: the zeroed array keeps a terminator even after a
  // name of full length.
  char table[65] = {};
  char column[65] = {};
};

// Returns copies, not pointers into the schema, since the operation that follows changes the
// records.
StoredNames stored_names(const Schema& schema, const char* table_name, const char* column_name) {
  StoredNames out;
  const TableRecord* table = schema_table_by_name(schema, table_name);
  if (table == nullptr) return out;
  std::memcpy(out.table, table->name, fixed_field_length(table->name, 64));
  if (column_name != nullptr) {
    const ColumnLookup found = find_column_by_name(*table, column_name);
    if (found.found)
      std::memcpy(out.column, table->columns[found.index].name,
                  fixed_field_length(table->columns[found.index].name, 64));
  }
  return out;
}

Status drop_table_with_watches(DatabaseHandle& handle, const DdlPayload& payload, bool cascade) {
  const StoredNames before = stored_names(handle.database.schema, payload.name, nullptr);
  Status s = ddl_table_drop(handle.database, payload, cascade);
  // The watches are touched only once the drop has succeeded, and only if the table was found
  // before it.
  if (s.ok() && before.table[0] != '\0') s = watch_upkeep_drop_table(handle, before.table);
  return s;
}

Status rename_table_with_watches(DatabaseHandle& handle, const DdlPayload& payload) {
  const StoredNames before = stored_names(handle.database.schema, payload.name, nullptr);
  Status s = ddl_table_rename(handle.database, payload);
  if (!s.ok() || before.table[0] == '\0') return s;
  // Read back from the schema, so that the watches get the name as it is now stored, not as the
  // statement spelled it.
  const StoredNames after = stored_names(handle.database.schema, payload.name2, nullptr);
  return watch_upkeep_rename_table(handle, before.table, after.table);
}

Status rename_column_with_watches(DatabaseHandle& handle, const DdlPayload& payload) {
  const StoredNames before = stored_names(handle.database.schema, payload.name, payload.column);
  Status s = ddl_column_rename(handle.database, payload);
  // An empty name means that the table or the column was not found beforehand; the watches are
  // then left alone.
  if (!s.ok() || before.column[0] == '\0') return s;
  const StoredNames after = stored_names(handle.database.schema, payload.name, payload.new_column);
  return watch_upkeep_rename_column(handle, after.table, before.column, after.column);
}

}  // namespace

Status dispatch_ddl_op(DatabaseHandle& handle, DdlPayload& payload) {
  const uint8_t op = payload.op;
  // Tested on the raw byte, before it is cast to DdlOp.
  if (op == 7 || op >= kDdlOpCount) {
    set_thread_last_error(ErrorCode::internal_error, "schema operation %u does not exist", op);
    return status_of(ErrorCode::internal_error);
  }
  Database& database = handle.database;
  switch (static_cast<DdlOp>(op)) {
    case DdlOp::table_create: return ddl_table_create(database, payload);
    case DdlOp::table_extend: return ddl_table_extend(database, payload);
    case DdlOp::table_remove: return ddl_table_remove(database, payload);
    case DdlOp::table_rename: return rename_table_with_watches(handle, payload);
    case DdlOp::table_rename_column: return rename_column_with_watches(handle, payload);
    case DdlOp::table_drop: return drop_table_with_watches(handle, payload, false);
    case DdlOp::table_drop_cascade: return drop_table_with_watches(handle, payload, true);
    case DdlOp::table_list:
    case DdlOp::table_info:
    case DdlOp::table_all:
    case DdlOp::table_system: return status_ok();
    case DdlOp::index_create:
      return index_marks_apply(database, payload.name, payload, static_cast<uint8_t>(IndexMarkMode::create));
    case DdlOp::index_drop:
      return index_marks_apply(database, payload.name, payload, static_cast<uint8_t>(IndexMarkMode::drop));
    // Valid op numbers that are not carried out here end up in this branch.
    default:
      set_thread_last_error(ErrorCode::not_ddl, "%s",
                            "table/copy, table/fill, database/zone and the view and watch statements run through "
                            "zeq_dsl_exec");
      return status_of(ErrorCode::not_ddl);
  }
}

}  // namespace zeq
