// Appending a finished entry to the _history log under a handle's write
// token: the body behind the host's history add and the console tool's
// entries of its runs.
//
// Threads: the handle's; the call takes the write token itself. The entry
// lands with the handle's next commit (the caller's transaction, when one is
// open).
#pragma once

#include <cstdint>

#include "database/history_log.h"
#include "handle/handle.h"

namespace zeq {

// The sequence number of the new entry (>= 1) or a negated code: 10001 for a
// null status, the status "running" or an entry that breaks the log's rules,
// 20004 on a read-only handle, the gate's and the row operations' codes.
int64_t history_add_impl(DatabaseHandle* handle, const HistoryRow& entry, const char* status);

}  // namespace zeq
