// The calls of the handle layer into the watches, through the handle's
// services record (handle_services.h): the registry's load at open and
// whenever the view of the file moves (reload, rollback, the writer lock),
// the evaluation inside every commit, the reload after a rollback.
//
// Threads: each runs on the thread that holds the handle's write token.
#pragma once

#include "core/status.h"

namespace zeq {

struct DatabaseHandle;

// The watch seams: each does nothing without the handle's watch services.
// The load also does nothing for a handle without a CommitHook when
// only_with_hook is set.
Status watch_load_registry(DatabaseHandle& handle, bool only_with_hook);
void watch_run_at_commit(DatabaseHandle& handle, bool schema_changed);
void watch_after_rollback(DatabaseHandle& handle);

}  // namespace zeq
