// The ensure steps of the system tables over an open Database: each runs a
// table's definer in the database's Schema, lets go of the definer's fresh
// row map and answers the table id, the database's cached row map being the
// one the callers then use. Also the registry creators, which chain the
// tables a link column needs.
//
// Every step refuses a database that is not open (10007). The changes land
// in the caller's transaction: a failure leaves whatever the step made in the
// schema, for the caller's rollback.
//
// Threads: under the handle's write token.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "systables/system_cells.h"
#include "systables/system_layouts.h"

namespace zeq {

inline SystemTableStore system_store(Database& database) {
  return SystemTableStore{database.file, database.header, database.catalog, database.schema};
}

// The database's cached row map of a table: 40002 when it cannot be made,
// 70001 for a table whose row map was found damaged, 10007 when not open.
Outcome<TableRowMap*> system_rowmap(Database& database, uint16_t table_id);

// Releases a definer's fresh row map, then fetches the cached one; the table
// id, or the definer's failure unchanged.
Outcome<uint16_t> settle_defined_table(Database& database, DefinedTable defined);

Outcome<uint16_t> ensure_groups_table(Database& database);
Outcome<uint16_t> ensure_colors_table(Database& database);
Outcome<uint16_t> ensure_captions_table(Database& database);
Outcome<uint16_t> ensure_routines_table(Database& database);
Outcome<uint16_t> ensure_views_table(Database& database);
Outcome<uint16_t> ensure_reports_table(Database& database);
Outcome<uint16_t> ensure_exec_keys_table(Database& database);
// Also brings a _watches of nine columns up to date: event_types is added
// and every page of the table rewritten to hold its cell.
Outcome<uint16_t> ensure_watches_table(Database& database);

// The registry creators: each first ensures the tables it links to (their
// row maps settled) and answers its own table's fresh row map and whether it
// was made. _credentials gets the tag "bin:cred" on `material` when made.
DefinedTable ensure_users_table(Database& database, Schema& schema);
DefinedTable ensure_credentials_table(Database& database, Schema& schema);
DefinedTable ensure_signins_table(Database& database, Schema& schema);
DefinedTable ensure_grants_table(Database& database, Schema& schema);

}  // namespace zeq
