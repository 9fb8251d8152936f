// The two calling conventions of the registry's host functions.
//
// A write runs under the handle's write token as one unit: outside a batch
// in a transaction of its own, committed on success and rolled back whole on
// failure; inside the host's batch as part of it, where a failure that left
// any change behind sets the batch's sticky abort (so the batch can only be
// rolled back, never committed half-done). Every write first ensures the five
// registry tables. A read runs under a read of the handle.
//
// Both frames: -10001 for a null or closed handle before anything else and
// without recording; the handle's message byte and the thread's last code
// saved, cleared, and put back after success; a failure recorded as the
// handle's last code (with the sticky abort where its rule holds) and
// answered negated. Argument checks are made once the lock is held; their
// failure is 10001.
//
// Threads: any; the frames take the handle's locks themselves.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

using RegistryBody = Outcome<int64_t> (*)(void* argument, DatabaseHandle& handle);

// Under the write token: the unit above around ensure_auth_tables and the body.
Outcome<int64_t> run_registry_write(DatabaseHandle& handle, void* argument, RegistryBody body);

int64_t registry_write_frame(DatabaseHandle* handle, bool arguments_ok, void* argument, RegistryBody body);
// `quiet_not_found`: a 10002 of the body is answered without being recorded.
int64_t registry_read_frame(DatabaseHandle* handle, bool arguments_ok, bool quiet_not_found, void* argument,
                            RegistryBody body);

template <class Body>
Outcome<int64_t> registry_thunk(void* argument, DatabaseHandle& handle) {
  return (*static_cast<Body*>(argument))(handle);
}

// Body: Outcome<int64_t>(DatabaseHandle&).
template <class Body>
int64_t registry_write_call(DatabaseHandle* handle, bool arguments_ok, Body body) {
  return registry_write_frame(handle, arguments_ok, &body, registry_thunk<Body>);
}
template <class Body>
int64_t registry_read_call(DatabaseHandle* handle, bool arguments_ok, Body body, bool quiet_not_found = false) {
  return registry_read_frame(handle, arguments_ok, quiet_not_found, &body, registry_thunk<Body>);
}

}  // namespace zeq
