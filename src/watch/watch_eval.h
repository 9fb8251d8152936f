// The watches' evaluation at commit: every captured row compared with its
// state as the transaction leaves it, one event per finding (inserted,
// entered, changed, left, deleted) for every watch of its table, or one
// "all" event for a watch past its mass limit or not usable row by row.
//
// Evaluation cannot fail the commit: refused memory shows as kind-6 events
// or the hook's events-overflowed flag, a failed condition as false.
//
// Threads: inside the commit, on the committing thread, under the handle's
// exclusive lock.
#pragma once

#include <cstdint>

#include "database/txn_records.h"
#include "watch/watch_entry.h"

namespace zeq {

struct DatabaseHandle;

// Clears the hook's events and fills them from the captures, which end
// empty. With schema_changed the watches are compiled again first.
void run_watches_at_commit(DatabaseHandle& handle, bool schema_changed);

// Appends one event unless the watch's mask excludes its kind (kind 6
// always passes); refused memory sets the overflow flag.
void append_watch_event(CommitHook& hook, const WatchEntry& entry, WatchEventKind kind, uint64_t id,
                        uint64_t changed_columns);

}  // namespace zeq
