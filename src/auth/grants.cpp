#include "auth/grants.h"

#include <cstring>

#include "auth/row_edit.h"
#include "mutation/grants_upkeep.h"
#include "schema/schema.h"

namespace zeq {

namespace {

bool registry_tables_present(const Database& database) {
  return schema_table_by_name(database.schema, "_grants") != nullptr &&
         schema_table_by_name(database.schema, "_groups") != nullptr;
}

}  // namespace

Outcome<uint64_t> grant_rights(Database& database, uint64_t group_id, const char* database_name, const char* table,
                               bool read, bool write, bool schema) {
  const char* const db_name = database_name == nullptr ? "" : database_name;
  const size_t table_length = table == nullptr ? 0 : strnlen(table, 65);
  if (strnlen(db_name, 65) > 64 || table_length == 0 || table_length > 64) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  if (!registry_tables_present(database)) return {status_of(ErrorCode::table_not_found), 0};
  GrantValues values;
  values.database = db_name;
  values.table = table;
  values.read = read;
  values.write = write;
  values.schema = schema;
  return grant_add(database, group_id, values, registry_now(), note_registry_change);
}

Status revoke_grant(Database& database, uint64_t grant_id) {
  return grant_remove(database, grant_id, false, note_registry_change);
}

Status suspend_grant(Database& database, uint64_t grant_id, bool suspended, const char* reason) {
  return grant_set_suspended(database, grant_id, suspended, reason, note_registry_change);
}

Outcome<uint64_t> table_changed(Database& database, const char* database_name, const char* table, uint32_t operation,
                                const char* text) {
  if (operation > 3) return {status_of(ErrorCode::invalid_argument), 0};
  return grants_rename_table(database, database_name, table, static_cast<GrantsMode>(operation), text,
                             note_registry_change);
}

}  // namespace zeq
