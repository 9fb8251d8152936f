// Programs of statements: one statement a line, grouped into transactions by
// ";;" lines. Outside a caller's batch each segment commits at its ";;" or
// at the end, and a failing statement rolls back its own segment only; the
// segments before it stay committed. Inside a caller's batch the program has
// no ";;" lines and all of it joins the batch.
//
// Invariants:
//  1. A segment begins its transaction at its first statement that is not a
//     read; a segment of reads opens none and passes no gate.
//  2. A table/fill commits on its own: it must begin its segment, outside a
//     caller's batch, and only reads may follow it up to the next ";;".
//  3. The handle's figures of the last program count only what committed.
//  4. A table into which the program's committed statements inserted
//     kBulkWriteRows rows or more has its statistics renewed at the end, as
//     after one statement of that many rows.
//
// Threads: any; the call holds the handle's lock exclusively for its length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handle/handle.h"

namespace zeq {

inline constexpr uint32_t kNoStatementIndex = 0xFFFFFFFFu;

// The number of statements when the whole program succeeded, else the
// negated code (also the handle's). The buffer gets a one-line account of a
// failure (nothing below a capacity of 2); the slot the failing statement's
// 0-based index, or kNoStatementIndex for a failure of the whole program.
int32_t dsl_exec_all_worker(DatabaseHandle* handle, const char* text, int32_t length, char* message,
                            size_t message_capacity, uint32_t* failing_index);

}  // namespace zeq
