// What a table leaves behind when it goes, for table/drop and the drop of a
// link column: its pages handed back to the free pages, and its cached row
// map forgotten.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// Every catalog entry the table owns is handed to the free pages (noted as
// freed by the transaction) and zeroed. 40002 when the catalog could not be
// copied for the change.
Status free_table_pages(Database& database, uint16_t table_id);

// Releases the table's cached row map and removes it from the cache (and
// from the transaction's row-map list); true when there was one. Table ids
// are given out again, so a dropped table's map must not outlive it.
bool table_state_forget(Database& database, uint16_t table_id);

}  // namespace zeq
