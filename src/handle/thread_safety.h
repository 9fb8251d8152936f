// The annotations live in core/ so that the layers below the handle (the
// shared page cache, the statistics) can use them too. The handle lock
// (HandleLock, handle.h) is the capability of the handle's state: the lock
// calls of handle_lock.h acquire and release it, the guards that hold it for
// a scope are scoped capabilities, and a function that must run under it
// says so with ZEQ_REQUIRES. The analysis knows neither the owner's re-entry
// nor a handle without a lock: it checks that every path takes and leaves
// the lock in pairs, and the lock calls themselves keep the rest.
#pragma once

#include "core/thread_safety.h"
