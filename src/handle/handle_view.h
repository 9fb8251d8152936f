// The host's side of keeping a handle's view of the file current: the
// refresh (zeq_refresh) that takes in other writers' commits, the reload on a
// path (zeq_reload) and the reopen after a failed commit. The refresh under
// the lock itself, the automatic refresh at a read and the snapshot budget
// are the lock's (handle_lock.h), for its read entry and its gate use them.
//
// Threads: refresh_handle and reload_handle take the handle's lock
// exclusively themselves; reopen_handle_record runs under it.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// The body of zeq_refresh.
int32_t refresh_handle(DatabaseHandle* handle);
// The body of zeq_reload; 10007 while a transaction, builder batch, schema
// scope or failed commit is pending.
int32_t reload_handle(DatabaseHandle* handle, const char* path);
// After a failed commit: the view reopened from the file, the failure
// cleared. 90001 without a path. Lock held.
int32_t reopen_handle_record(DatabaseHandle& handle) ZEQ_REQUIRES(handle.lock);
// An accounted copy; null for null or refused memory.
char* dup_cstring(const char* text);

}  // namespace zeq
