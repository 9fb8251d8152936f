// The watches' part of a handle's services record (handle/handle_services.h):
// the registry's load, the evaluation at commit, the rollback's reload, the
// statements and the follow-ups of structure changes, for session/ to give
// every handle it opens.
//
// Threads: one constant table, read by any thread.
#pragma once

#include "handle/handle_services.h"

namespace zeq {

const WatchServices* watch_services();

}  // namespace zeq
