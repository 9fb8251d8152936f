// The two questions a server asks of the registry: which row a user or
// group name stands for, and what a user may do on a table of a database
// (the rules are in access_rules.h).
//
// Threads: under at least a read of the handle.
#pragma once

#include <cstdint>

#include "auth/access_rules.h"
#include "core/status.h"
#include "database/database.h"

namespace zeq {

// The first row (in row-id order) of `_users` or `_groups` whose name equals
// `name` by the registry's folding; -1 when none, also without a name or
// without the table. 10001 without a table name; 40002.
Outcome<int64_t> auth_find_by_name(Database& database, const char* table_name, const char* name);

// Fills the answer: all clear for a user that does not exist or is
// disabled (result ok). `table` null asks about the database alone; a
// database that is none is this one (""). On failure the answer is clear.
Status compute_access(Database& database, uint64_t user_id, const char* database_name, const char* table,
                      AccessAnswer* answer);

}  // namespace zeq
