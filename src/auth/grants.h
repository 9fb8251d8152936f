// Grants: a group's rights on one table of one database, given, revoked,
// suspended and resumed, and kept in step with changes of the tables they
// name. The row work is the structure layer's (mutation/grants_upkeep.h),
// which the engine's own renames, drops and copies call too; this module
// checks the host's arguments and reaches it for the host functions.
//
// Threads: under the handle's write token, inside the registry's write.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// 10001 for a database over 64 bytes or a table none, empty or over 64
// bytes (a database that is none counts as ""); 11301; 10002 without the
// group; 10003 when the group holds a grant on that database and table
// (letter case folded, suspended grants included). The new grant's id.
Outcome<uint64_t> grant_rights(Database& database, uint64_t group_id, const char* database_name, const char* table,
                               bool read, bool write, bool schema);

// 11301; 10002 without the row.
Status revoke_grant(Database& database, uint64_t grant_id);
Status suspend_grant(Database& database, uint64_t grant_id, bool suspended, const char* reason);

// The rewrite of a table change: operation 0 rename, 1 drop, 2 copy, 3
// suspend; the number of grants changed.
Outcome<uint64_t> table_changed(Database& database, const char* database_name, const char* table, uint32_t operation,
                                const char* text);

}  // namespace zeq
