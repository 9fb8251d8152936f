// The seams through which the watches, which sit far above this layer, take
// part in a handle's life: the registry is loaded at open and whenever the
// handle's view of the file moves (reload, rollback, the writer lock), and
// evaluated inside every commit.
//
// The watch layer installs its table once, before the first handle opens;
// with none installed a handle has no watches and every seam is a no-op.
//
// Threads: the table is set once and read by any thread; each hook runs on
// the thread that holds the handle's write token.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace zeq {

struct DatabaseHandle;

struct WatchHooks {
  // Rebuilds the registry from _watches in the given zone.
  Status (*load_registry)(DatabaseHandle& handle, int32_t zone_minutes) = nullptr;
  // Turns the transaction's captured rows into the hook's events; called
  // after the pages are settled and before the catalog is written.
  void (*run_at_commit)(DatabaseHandle& handle, bool schema_changed) = nullptr;
  // After a rollback: the registry again from _watches, the captures empty.
  void (*after_rollback)(DatabaseHandle& handle) = nullptr;
};

void set_watch_hooks(const WatchHooks* hooks);
// The installed table, or null.
const WatchHooks* watch_hooks();

// The seams: each does nothing without an installed table. The load also
// does nothing for a handle without a CommitHook when only_with_hook is set.
Status watch_load_registry(DatabaseHandle& handle, bool only_with_hook);
void watch_run_at_commit(DatabaseHandle& handle, bool schema_changed);
void watch_after_rollback(DatabaseHandle& handle);

}  // namespace zeq
