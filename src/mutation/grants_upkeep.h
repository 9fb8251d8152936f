// The _grants upkeep of table renames, drops and copies: the grant rows that
// name a table follow it to its new name, go with it, are copied to a copy
// of it, or are suspended.
//
// A row matches when its database and table name equal the ones given with
// the ASCII capitals taken as small letters (no other folding: the registry
// compares names so). A schema statement passes the empty database name, so
// grants of a registry kept for another database are never touched by it.
//
// Threads: under the handle's write token, inside its transaction; a failure
// leaves the rows changed before it for the caller's rollback.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

enum class GrantsMode : uint8_t { rename = 0, drop = 1, copy = 2, suspend = 3 };

// `text` is the new table name (rename, copy) or the reason (suspend; may be
// null). No table name, or no _grants: success with 0. 10001 for rename or
// copy without a new name of 1 to 64 bytes; 40002; the row writes' codes
// (10003 of a copy to a group that has a grant there already is passed
// over). The value is the number of matching rows.
Outcome<uint64_t> grants_rename_table(Database& database, const char* database_name, const char* table_name,
                                      GrantsMode mode, const char* text);

}  // namespace zeq
