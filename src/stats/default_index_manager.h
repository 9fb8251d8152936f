// The engine's own index manager: the hook table that create and open put
// in every handle and that zeq_set_index_manager(NULL) puts back. It prunes
// pages by the handle's statistics (pruning_hooks.h); its context is the
// handle's statistics manager, made here on first install.
//
// Without a manager (memory refused at open) the handle has no table: every
// where then reads its whole table.
//
// Threads: install runs while the handle is being made or under its lock.
#pragma once

#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// False (out untouched) when the handle has no statistics manager.
bool default_index_manager(DatabaseHandle& handle, ZeqIndexManager* out);
// Makes the manager when missing and puts the default table in the handle,
// or no table when there is no manager.
void install_default_index_manager(DatabaseHandle& handle);

}  // namespace zeq
