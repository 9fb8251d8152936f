// Query spill tables: the result of a read query written into a fresh table
// "tmpq-N" that the host can query, join or export like any table, dropped
// by the host or when the handle that made it closes.
//
// A spill belongs to the handle that made it: the handle holds the owner
// byte of its number (storage/file_layer.h) from the moment it picks the
// name until it drops the table or closes. Another handle's read-write open
// drops only the spill tables whose byte nobody holds, so a live spill is
// never taken from its owner; a crashed owner's descriptor lets go of the
// byte and the next open clears its tables.
//
// Threads: the caller's; the spill takes the handle's lock through the
// statement worker, the drop runs under the exclusive export frame.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// Rows written, or the negated code (recorded in the handle). cap 0 or less:
// no cap; truncated (may be null) set to 1 when rows were left past it.
int64_t spill_query_impl(DatabaseHandle& handle, const char* text, int32_t length, int64_t cap, char* name_out,
                         int32_t capacity, int32_t* truncated);
// 10001 for a null name or one that does not begin with "tmpq-"; the drop's
// codes. Outside a transaction the drop is committed. It is also the
// handle's spill service (handle/handle_services.h) that open and close call.
Status spill_drop_impl(DatabaseHandle& handle, const char* name);

}  // namespace zeq
