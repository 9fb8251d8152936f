// Keeping a handle's view of the file current: the refresh that takes in
// other writers' commits, the reload on a path, the reopen after a failed
// commit, and the snapshot budget.
//
// Threads: each call takes the handle's lock exclusively itself, except
// refresh_if_stale, which only tries it and skips a busy handle.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// 1 when another writer's commit was taken in, 0 when nothing changed (or a
// write is in progress on the handle), or the negated code. Lock held.
int32_t refresh_if_changed(DatabaseHandle& handle);
// The body of zeq_refresh.
int32_t refresh_handle(DatabaseHandle* handle);
// The body of zeq_reload; 10007 while a transaction, builder batch, schema
// scope or failed commit is pending.
int32_t reload_handle(DatabaseHandle* handle, const char* path);
// After a failed commit: the view reopened from the file, the failure
// cleared. 90001 without a path. Lock held.
int32_t reopen_handle_record(DatabaseHandle& handle);
// The automatic refresh at a thread's first read.
void refresh_if_stale(DatabaseHandle& handle);
// Versions over the snapshot budget given up.
void evict_snapshots(DatabaseHandle& handle);
// An accounted copy; null for null or refused memory.
char* dup_cstring(const char* text);

}  // namespace zeq
