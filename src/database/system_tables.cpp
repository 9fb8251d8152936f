/*
 * Finds or makes the system tables, in two styles. The steps that take only the Database refuse a
 * closed one, run a definer and pass its result to settle_defined_table, which trades the
 * definer's row map for the cached one. The creators that also take a Schema settle just the
 * tables they depend on and hand back their own result unsettled, so its row map is still the
 * caller's to settle or release. Order matters: registry_table reads the ids of _groups and _users
 * from the schema as it runs, so those tables are made before the ones that link to them.
 */
#include "database/system_tables.h"

#include <cstring>

#include "core/text_fold.h"
#include "database/column_add.h"

namespace zeq {

namespace {

Outcome<uint16_t> not_open() { return {status_of(ErrorCode::wrong_state), 0}; }

DefinedTable defined_failure(Status status) {
  DefinedTable out;
  out.status = status;
  return out;
}

// The ids of _groups and _users are looked up by name and handed to the layout, 0 standing for a
// table that does not exist: making _groups in an empty schema passes 0 and 0. The layout has to
// fit the twelve specs held here.
DefinedTable registry_table(Database& database, Schema& schema, const char* name) {
  SystemColumnSpec columns[12];
  uint16_t count = 0;
  uint16_t groups = 0;
  uint16_t users = 0;
  TableLookup g = lookup_table_by_name(schema, "_groups");
  if (g.found) groups = g.table->id;
  TableLookup u = lookup_table_by_name(schema, "_users");
  if (u.found) users = u.table->id;
  (void)database;
  if (!registry_layout(name, groups, users, columns, &count)) return defined_failure(status_of(ErrorCode::unsupported));
  return system_table_add_link(&schema, name, count, columns);
}

// Ensures a prerequisite registry table and settles its row map.
Status prerequisite(Database& database, DefinedTable defined) {
  return settle_defined_table(database, std::move(defined)).status;
}

}  // namespace

Outcome<TableRowMap*> system_rowmap(Database& database, uint16_t table_id) {
  Outcome<TableRowMap*> map = database_rowmap(database, table_id);
  if (!map.status.ok() || map.value == nullptr) {
    ErrorCode code = map.status.code;
    // An ok status with a null map ends up here too and becomes out_of_memory, so a caller that
    // sees ok can use the pointer without a null check.
    if (code != ErrorCode::corrupted && code != ErrorCode::wrong_state) code = ErrorCode::out_of_memory;
    return {status_of(code), nullptr};
  }
  return map;
}

Outcome<uint16_t> settle_defined_table(Database& database, DefinedTable defined) {
  if (!defined.status.ok()) {
    // The row map is released on failure as well as on success: this call takes it over either
    // way, and the caller must not release it again.
    release_rowmap(defined.rowmap);
    return {defined.status, 0};
  }
  release_rowmap(defined.rowmap);
  Outcome<TableRowMap*> map = system_rowmap(database, defined.table_id);
  if (!map.status.ok()) return {map.status, 0};
  return {status_ok(), defined.table_id};
}

Outcome<uint16_t> ensure_groups_table(Database& database) {
  if (!database.open) return not_open();
  return settle_defined_table(database, registry_table(database, database.schema, "_groups"));
}
Outcome<uint16_t> ensure_colors_table(Database& database) {
  if (!database.open) return not_open();
  return settle_defined_table(database, define_colors_table(&database.schema));
}
Outcome<uint16_t> ensure_captions_table(Database& database) {
  if (!database.open) return not_open();
  return settle_defined_table(database, define_captions_table(&database.schema));
}
Outcome<uint16_t> ensure_routines_table(Database& database) {
  if (!database.open) return not_open();
  return settle_defined_table(database, define_routines_table(&database.schema));
}
Outcome<uint16_t> ensure_views_table(Database& database) {
  if (!database.open) return not_open();
  return settle_defined_table(database, define_views_table(&database.schema));
}
Outcome<uint16_t> ensure_reports_table(Database& database) {
  if (!database.open) return not_open();
  return settle_defined_table(database, define_reports_table(&database.schema));
}
Outcome<uint16_t> ensure_exec_keys_table(Database& database) {
  if (!database.open) return not_open();
  return settle_defined_table(database, define_exec_keys_table(&database.schema));
}

Outcome<uint16_t> ensure_watches_table(Database& database) {
  if (!database.open) return not_open();
  Outcome<uint16_t> id = settle_defined_table(database, define_watches_table(&database.schema));
  if (!id.status.ok()) return id;
  const TableRecord* table = schema_table_by_id(database.schema, id.value);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  // A table of nine columns gets event_types as its tenth, so the next call counts 10 and skips
  // this step.
  if (table->column_count <= 9) {
    Outcome<TableRowMap*> map = system_rowmap(database, id.value);
    if (!map.status.ok()) return {map.status, 0};
    Status s = add_column(database, *map.value, "_watches", "event_types", code_of(ColumnType::text128), 0, nullptr,
                          nullptr);
    if (!s.ok()) return {s, 0};
  }
  return id;
}

DefinedTable ensure_users_table(Database& database, Schema& schema) {
  // Without this step registry_table could find no _groups and would build the _users layout with
  // 0 for its id.
  Status s = prerequisite(database, registry_table(database, schema, "_groups"));
  if (!s.ok()) return defined_failure(s);
  return registry_table(database, schema, "_users");
}

DefinedTable ensure_credentials_table(Database& database, Schema& schema) {
  // ensure_users_table settles _groups on its way, so this one call readies both tables.
  Status s = prerequisite(database, ensure_users_table(database, schema));
  if (!s.ok()) return defined_failure(s);
  DefinedTable made = registry_table(database, schema, "_credentials");
  // The tag is set only on a table made by this call; one that already existed keeps the tag it
  // has.
  if (made.status.ok() && made.created) {
    TableRecord* table = schema_table_by_id(schema, made.table_id);
    ColumnLookup material = table == nullptr ? ColumnLookup{} : find_column_by_name(*table, "material");
    if (material.found) {
      ColumnRecord& c = table->columns[material.index];
      // The copy below writes eight characters and no terminator, so clearing first leaves zeros
      // in whatever follows them.
      std::memset(c.tag, 0, sizeof c.tag);
      std::memcpy(c.tag, "bin:cred", 8);
    }
  }
  return made;
}

DefinedTable ensure_signins_table(Database& database, Schema& schema) {
  Status s = prerequisite(database, ensure_users_table(database, schema));
  if (!s.ok()) return defined_failure(s);
  return registry_table(database, schema, "_signins");
}

DefinedTable ensure_grants_table(Database& database, Schema& schema) {
  Status s = prerequisite(database, registry_table(database, schema, "_groups"));
  if (!s.ok()) return defined_failure(s);
  return registry_table(database, schema, "_grants");
}

}  // namespace zeq
