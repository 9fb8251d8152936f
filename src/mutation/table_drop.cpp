/*
 * Removes a table together with what hangs on it. Links from other tables are dealt with first,
 * then the pages and the table's own junctions go, then its entries in the system tables, and the
 * schema record last. The two loops that remove links and junctions search the schema from the
 * start after each removal, because a removal changes the list they walk. Names are copied out of
 * the schema records before anything changes them.
 */
#include "mutation/table_drop.h"

#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "mutation/colors_upkeep.h"
#include "mutation/grants_upkeep.h"
#include "mutation/index_marks.h"
#include "mutation/link_column_drop.h"
#include "mutation/table_state.h"
#include "schema/schema.h"
#include "systables/colors_captions.h"
#include "systables/computed_table.h"

namespace zeq {
namespace {

// A field of 64 bytes may be full and have no terminator; the 65th byte, zeroed here, ends the
// copy.
void copy_name(char (&out)[65], const char* field) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, field, fixed_field_length(field, 64));
}

// A link column of another table that points at the table, or false.
struct LinkToTable {
  // The other two fields count only when this is true. table_index is a position in schema.tables,
  // not a table id, and holds only until the schema changes.
  bool found = false;
  uint16_t table_index = 0;
  uint16_t column = 0;
};

LinkToTable find_link_to(const Schema& schema, uint16_t target_id) {
  for (uint16_t t = 0; t < schema.table_count; ++t) {
    const TableRecord& u = schema.tables[t];
    // A table's links to itself do not count, so they never block a plain drop. Junction tables
    // are passed over, so their columns are not taken for links of another table.
    if (u.id == target_id || u.kind == kTableKindJunction) continue;
    for (uint16_t c = 0; c < u.column_count; ++c) {
      if (u.columns[c].type == 0 && u.columns[c].link_target == target_id) return {true, t, c};
    }
  }
  return {};
}

Status drop_links_to(Database& database, uint16_t target_id) {
  // Each pass drops one link column or returns, so the loop ends. Two columns pointing at the
  // table take two passes, and a third finds none.
  for (;;) {
    const LinkToTable link = find_link_to(database.schema, target_id);
    if (!link.found) return status_ok();
    const TableRecord& u = database.schema.tables[link.table_index];
    // drop_link_column goes by names, so a record without one cannot be handed to it.
    if (u.name[0] == '\0' || u.columns[link.column].name[0] == '\0') return status_of(ErrorCode::corrupted);
    char table[65];
    char column[65];
    copy_name(table, u.name);
    copy_name(column, u.columns[link.column].name);
    Outcome<TableRowMap*> rowmap = database_rowmap(database, u.id);
    if (!rowmap.status.ok() || rowmap.value == nullptr) return status_of(ErrorCode::out_of_memory);
    Status dropped = drop_link_column(database, *rowmap.value, table, column);
    if (!dropped.ok()) return dropped;
  }
}

Status drop_own_junctions(Database& database, uint16_t owner_id) {
  for (;;) {
    // 0 stands for no junction left, which relies on no junction table having the id 0.
    uint16_t junction = 0;
    char name[65] = {};
    for (uint16_t t = 0; t < database.schema.table_count; ++t) {
      const TableRecord& j = database.schema.tables[t];
      if (j.kind == kTableKindJunction && j.junction_owner == owner_id) {
        junction = j.id;
        copy_name(name, j.name);
        break;
      }
    }
    if (junction == 0) return status_ok();
    // The pages go while the junction still has its schema record, and its cached state goes after
    // the record. Only the copied id and name are used from here on.
    Status s = free_table_pages(database, junction);
    if (!s.ok()) return s;
    s = schema_remove_table(&database.schema, name);
    if (!s.ok()) return s;
    table_state_forget(database, junction);
  }
}

// A system table the database may not have (an archive runs no ensure
// step): its id, or 0.
uint16_t system_table_id(Database& database, const char* name) {
  const TableRecord* table = schema_table_by_name(database.schema, name);
  return table != nullptr && table->kind == kTableKindSystem ? table->id : 0;
}

Status drop_captions(Database& database, const char* table_name) {
  const uint16_t id = system_table_id(database, "_captions");
  // Without the system table there are no captions to drop, which is a success.
  if (id == 0) return status_ok();
  Outcome<TableRowMap*> rowmap = system_rowmap(database, id);
  if (!rowmap.status.ok()) return rowmap.status;
  return captions_drop_table(system_store(database), *rowmap.value, id, table_name).status;
}

Status drop_formulas(Database& database, uint16_t owner) {
  // This lookup has a status of its own, so a failed search is reported and not mistaken for a
  // missing table.
  TableLookup computed = lookup_table_by_name(database.schema, "_computed");
  if (!computed.status.ok()) return computed.status;
  if (!computed.found || computed.table->kind != kTableKindSystem) return status_ok();
  const uint16_t id = computed.table->id;
  Outcome<TableRowMap*> rowmap = system_rowmap(database, id);
  if (!rowmap.status.ok()) return rowmap.status;
  return computed_drop_table(system_store(database), *rowmap.value, id, owner).status;
}

}  // namespace

Status ddl_table_drop(Database& database, const DdlPayload& payload, bool cascade) {
  const TableRecord* table = schema_table_by_name(database.schema, payload.name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  char name[65];
  copy_name(name, table->name);
  const uint16_t table_id = table->id;
  if (table->kind == kTableKindJunction) {
    set_thread_last_error(ErrorCode::invalid_argument,
                          "table/drop: %s holds the pairs of a link column - drop that column with table/remove", name);
    return status_of(ErrorCode::invalid_argument);
  }
  if (cascade) {
    Status s = drop_links_to(database, table_id);
    if (!s.ok()) return s;
  } else if (find_link_to(database.schema, table_id).found) {
    // Dropping it would leave those links pointing at a table id that a
    // later table may take.
    return status_of(ErrorCode::table_referenced);
  }
  // The table's name and id were copied above, and the steps use only these. Grants, captions,
  // colours and index marks are reached by name, formulas by id. The record is removed after them,
  // and the cached state is forgotten only when all of it succeeded.
  Status s = free_table_pages(database, table_id);
  if (s.ok()) s = drop_own_junctions(database, table_id);
  if (s.ok()) s = grants_rename_table(database, "", name, GrantsMode::drop, nullptr).status;
  if (s.ok()) s = drop_captions(database, name);
  if (s.ok()) s = colors_rename_table(database, name, nullptr);
  if (s.ok()) s = drop_formulas(database, table_id);
  if (s.ok()) s = index_marks_drop_table(database, name);
  if (s.ok()) s = schema_remove_table(&database.schema, name);
  if (s.ok()) table_state_forget(database, table_id);
  return s;
}

}  // namespace zeq
