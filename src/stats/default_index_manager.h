// The statistics' part of a handle's services record (handle/handle_services.h)
// and the engine's own index manager: the hook table that every handle
// session/ opens starts with and that zeq_set_index_manager(NULL) puts back.
// It prunes pages by the handle's statistics (pruning_hooks.h); its context
// is the handle's statistics manager, made here on the first fill.
//
// Without a manager (memory refused at open) the handle has no table: every
// where then reads its whole table.
//
// Threads: the fill runs while the handle is being made or under its lock.
#pragma once

#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// False (out untouched) when the handle has no statistics manager.
bool default_index_manager(DatabaseHandle& handle, ZeqIndexManager* out);
// Makes the manager when missing, with the services it answers, and puts
// the default table in the handle, or no table when there is no manager.
void fill_stats_services(DatabaseHandle& handle);

}  // namespace zeq
