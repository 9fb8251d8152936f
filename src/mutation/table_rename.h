// table/rename of a table, and the schema-only rename of the host API. A
// table keeps its id, its pages and its junction tables (under their names)
// through a rename; the statement also carries the new name into the grant
// rows of this database, the captions, the index marks and the colour rule.
//
// The new name is normalised before it is compared, so that "Old Orders"
// meets a table or a view called old_orders.
//
// Threads: under the handle's write token, inside its transaction; on
// failure the statement runner restores the schema and the catalog.
#pragma once

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// 10001 an old or new name beginning with "tmpq-"; 11301 no such table;
// 10001 for a junction or system table (their names are the engine's);
// 10004 a name the rules refuse; 10003 a table (itself included) or a view
// of the new name; the upkeep steps' codes.
Status ddl_table_rename(Database& database, const DdlPayload& payload);

// Only the table record's name: 11301 no such table; 10004; 10003 a table of
// the new name (itself included). A null new name changes nothing.
Status schema_rename_table(Schema& schema, const char* old_name, const char* new_name);

}  // namespace zeq
