// The engine's own index manager: the hook table that create and open put
// in every handle and that zeq_set_index_manager(NULL) puts back.
//
// Until per-column statistics exist it narrows nothing: can_use says which
// columns statistics would serve (never the id column, whose where the
// engine answers from its own id ranges), and every seek offers no stream,
// so each where reads its whole table and results are those of a plain
// scan. Its context is the handle.
//
// Threads: the hooks run on a query's thread under the handle's lock and
// only read the handle's schema.
#pragma once

#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// False (out untouched) when the handle has no context for the hooks.
bool default_index_manager(DatabaseHandle& handle, ZeqIndexManager* out);
// The default table in the handle, or no table when there is none.
void install_default_index_manager(DatabaseHandle& handle);

}  // namespace zeq
