/*
 * Creates the registry tables that are missing, refuses those whose columns differ from the
 * expected layout, and keeps the header flag that turns access control on. Creating the tables
 * does not set the flag; registry_enable does that separately and does not look at the tables.
 */
#include "auth/registry_tables.h"

#include <cstring>

#include "auth/row_edit.h"
#include "rows/system_table_setup.h"
#include "storage/file_header.h"
#include "systables/system_layouts.h"

namespace zeq {

namespace {

// _groups and _users come first because the expected layouts are built from their table ids, which
// the tables linking to them need.
constexpr const char* kRegistryOrder[] = {"_groups", "_users", "_credentials", "_grants", "_signins"};

uint16_t table_id(const Schema& schema, const char* name) {
  const TableRecord* table = schema_table_by_name(schema, name);
  return table == nullptr ? 0 : table->id;
}

// The type check of the shared definer lets a table with two columns of one
// type swapped pass; the registry reads its columns by position.
Status check_layout(const Database& database, const char* name) {
  const TableRecord* table = schema_table_by_name(database.schema, name);
  // A missing table passes, because ensure_system_table handles it right after this check.
  if (table == nullptr) return status_ok();
  SystemColumnSpec columns[12];
  uint16_t count = 0;
  if (!registry_layout(name, table_id(database.schema, "_groups"), table_id(database.schema, "_users"), columns,
                       &count)) {
    return status_of(ErrorCode::unsupported);
  }
  bool same = table->kind == kTableKindSystem && table->column_count == count;
  for (uint16_t c = 0; same && c < count; ++c) {
    const ColumnRecord& have = table->columns[c];
    const SystemColumnSpec& want = columns[c];
    // strnlen bounds the read to the stored name's field. Comparing lengths first stops a name
    // that merely begins with the wanted one from matching.
    same = strnlen(have.name, sizeof have.name) == std::strlen(want.name) &&
           std::memcmp(have.name, want.name, std::strlen(want.name)) == 0 && have.type == want.type &&
           have.flags == want.flags &&
           (want.type != code_of(ColumnType::link) ||
            (have.link_target == want.link_target && have.max_links == want.max_links));
  }
  return same ? status_ok() : older_layout(name);
}

}  // namespace

Status ensure_registry_tables(Database& database) {
  if (!database.open) return status_of(ErrorCode::wrong_state);
  for (const char* name : kRegistryOrder) {
    Status checked = check_layout(database, name);
    if (!checked.ok()) return checked;
    Outcome<uint16_t> made = ensure_system_table(database, name);
    if (!made.status.ok()) return made.status;
  }
  return status_ok();
}

Status registry_enable(Database& database) {
  if (!database.open) return status_of(ErrorCode::wrong_state);
  // Enabling twice is harmless: the second call returns before noting a registry change.
  if ((database.header.feature_flags & kFeatureAccessControl) != 0) return status_ok();
  note_registry_change();
  database.header.feature_flags |= kFeatureAccessControl;
  return status_ok();
}

bool registry_is_enabled(const Database& database) {
  return (database.header.feature_flags & kFeatureAccessControl) != 0;
}

}  // namespace zeq
