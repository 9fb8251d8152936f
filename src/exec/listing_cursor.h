// Listing cursors: the schema statements that list things (table/list,
// table/all, table/system, table/info, database/zone in its reading form,
// and the saved-definition listings) read as a cursor. The rows are built
// when the cursor opens and held in it, so they stay readable after the
// handle closes; such a cursor is never stale and never evicted.
//
// Threads: opened under the handle's lock that the cursor open holds.
#pragma once

#include <cstdint>

#include "exec/result_cursor.h"
#include "handle/handle.h"

namespace zeq {

// A listing cursor; null with *attempted false for a text that is no
// listing statement, or true with the code in the handle (10001 for trailing
// tokens or a statement that does not resolve, 40002, the refusals of the
// saved-definition listings as zeq_dsl_exec answers them, 80001 for
// watch/list until the watches exist).
ResultCursor* listing_cursor_open(DatabaseHandle& handle, const char* text, int32_t length, bool* attempted);

}  // namespace zeq
