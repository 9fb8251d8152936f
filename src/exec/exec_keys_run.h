// Exec keys on a handle: the lookup and the record step that a keyed run
// stands on. The record lands in the caller's open transaction, so a key and
// the effects of its statement commit together or not at all. A lookup never
// creates _exec_keys: a missing table is a missing key.
//
// Threads: any; both take the handle's lock exclusively (re-entrant) for the
// call and set the thread's zone.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

inline constexpr uint32_t kExecKeyMaxBytes = 128;

// 1 with *result when the key is recorded, 0 when not, else -code (stored).
int32_t exec_key_lookup(DatabaseHandle& handle, const char* key, int64_t* result);
// Inside the caller's transaction; creates _exec_keys when missing. The
// failing code is stored in the handle.
Status exec_key_record(DatabaseHandle& handle, const char* key, int64_t result);

}  // namespace zeq
