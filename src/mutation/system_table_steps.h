// The table steps of the computed columns and the index marks: making (or
// checking) _computed and _indexes in an open database and settling their
// cached row maps. The rest of those operations builds on them.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// 10007 when the database is not open; the definer's failure; 40002 when the
// row map cannot be had. The table id.
Outcome<uint16_t> create_computed_table(Database& database);
Outcome<uint16_t> create_indexes_table(Database& database);

}  // namespace zeq
