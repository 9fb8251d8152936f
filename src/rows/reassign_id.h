// Giving one row of a table a new id, the body of the host's id
// reassignment: the row keeps its row number, so the link pairs that name it
// (as source or as target, in every junction) go on naming it and read the
// new id through it.
//
// Threads: the caller's, under the handle's exclusive lock. The write runs
// inside the caller's open batch, or in a transaction of its own that is
// committed before the body returns (rolled back after a failure).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// 10001 no table name or an id outside 1 to 2^53 - 1; 11301 no such table
// (compared case-insensitively); 11302 the table has no id column; 10002 no
// row holds the old id; 10003 a row already holds the new id; 40002; 20004
// a read-only handle; the page and commit codes. The code and a message
// are stored in the handle (0 on success).
Status reassign_id_body(DatabaseHandle& handle, const char* table, uint64_t old_id, uint64_t new_id);

}  // namespace zeq
