// The watches' follow-ups of the structure changes: a dropped table takes
// its watches with it, a renamed table or column is renamed in the stored
// watches and the registry. The watch layer, far above this one, installs
// its bodies once before the first handle opens; without them every
// follow-up succeeds doing nothing.
//
// Each runs after the schema itself changed, inside the same transaction,
// and its failure fails the structure change.
//
// Threads: the table is set once and read by any thread; the bodies run
// under the handle's write token.
#pragma once

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

struct WatchUpkeepBodies {
  Status (*drop_table)(DatabaseHandle& handle, const char* table) = nullptr;
  Status (*rename_table)(DatabaseHandle& handle, const char* old_name, const char* new_name) = nullptr;
  Status (*rename_column)(DatabaseHandle& handle, const char* table, const char* old_name,
                          const char* new_name) = nullptr;
};

void set_watch_upkeep_bodies(const WatchUpkeepBodies* bodies);

Status watch_upkeep_drop_table(DatabaseHandle& handle, const char* table);
Status watch_upkeep_rename_table(DatabaseHandle& handle, const char* old_name, const char* new_name);
Status watch_upkeep_rename_column(DatabaseHandle& handle, const char* table, const char* old_name,
                                  const char* new_name);

}  // namespace zeq
