// The watches' follow-ups of the structure changes: a dropped table takes
// its watches with it, a renamed table or column is renamed in the stored
// watches and the registry. The bodies live in the watch layer, far above
// this one, and are called through the handle's watch services
// (handle/handle_services.h); without them every follow-up succeeds doing
// nothing.
//
// Each runs after the schema itself changed, inside the same transaction,
// and its failure fails the structure change.
//
// Threads: the bodies run under the handle's write token.
#pragma once

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

Status watch_upkeep_drop_table(DatabaseHandle& handle, const char* table);
Status watch_upkeep_rename_table(DatabaseHandle& handle, const char* old_name, const char* new_name);
Status watch_upkeep_rename_column(DatabaseHandle& handle, const char* table, const char* old_name,
                                  const char* new_name);

}  // namespace zeq
