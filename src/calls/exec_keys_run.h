// Exec keys on a handle: the lookup and the record step that a keyed run
// stands on. The record lands in the caller's open transaction, so a key and
// the effects of its statement commit together or not at all. A lookup never
// creates _exec_keys: a missing table is a missing key.
//
// Threads: any; each takes the handle's lock exclusively (re-entrant) for the
// call and sets the thread's zone.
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

// The keyed run of zeq_dsl_exec_keyed: a missing or empty key runs the text
// plainly. Otherwise, under the handle's lock and in one transaction of its
// own (so the write gate keeps other handles of the file out): the key is
// looked up; on a hit the transaction is rolled back and the stored value
// answered as replayed (a negative one as the failure of its magnitude); on
// a miss the statement runs, the key is recorded with its result, and both
// commit together. 20004 on a read-only handle, 10007 inside an open batch.
int64_t exec_text_keyed(DatabaseHandle* handle, const char* text, int32_t length, const char* key, int32_t* replayed);

}  // namespace zeq
