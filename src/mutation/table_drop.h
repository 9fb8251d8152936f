// table/drop and table/drop-cascade: a table goes with its pages, its own
// links' junction tables, its grants, captions, colour rule, formulas and
// index marks; with cascade, the link columns of other tables that point at
// it go first.
//
// The operation undoes nothing: on failure the statement runner restores the
// schema, the catalog, the header and the row maps it pinned. A dropped
// table's pages stay in the file until the commit frees them.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// 11301 no such table; 10001 for a junction table (its link column is
// dropped instead); 11505 without cascade when a link of another table
// points at it; 70001 an empty name met during the cascade; 40002; the codes
// of the link-column drop and of the system-table upkeep.
Status ddl_table_drop(Database& database, const DdlPayload& payload, bool cascade);

}  // namespace zeq
