// The system-table set-up: the rights registry in its order, the ensure step
// of one system table by its exact name (for restore), and the whole
// sequence that a new database runs and that zeq_ensure_system_tables
// wraps.
//
// Order of the whole sequence: _queries, _colors, _workspace, _captions,
// _routines, _views, _computed, _watches, _indexes, _history, the registry
// (_groups, _users, _credentials, _grants, _signins) and _reports. The order
// fixes table ids and so the junction names "_jct_<id>_<column>": it never
// changes. _exec_keys is made on first use only.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "handle/handle.h"

namespace zeq {

// _groups, _users, _credentials, _grants, _signins; the first failure stops
// it. 10007 when the database is not open.
Status ensure_auth_tables(Database& database);

// By exact name (byte comparison): 80001 for a name that is no system
// table's, 10007 when the database is not open, the step's failure; the id.
Outcome<uint16_t> ensure_system_table(Database& database, const char* name);

// Every step is tried whatever the earlier ones gave; the first failure is
// the answer (10007 when the database is not open). Without the registry the
// five registry tables are neither made nor required.
Status ensure_all_system_tables(Database& database, bool with_registry = true);
// The same for a new handle's database: the set-up that create_impl takes.
Status ensure_handle_system_tables(DatabaseHandle& handle);

}  // namespace zeq
