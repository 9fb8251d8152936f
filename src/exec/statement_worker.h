// The statement worker: one statement text on a handle, from the host's bytes
// to its result and, for a writing statement, its commit. It owns the order
// of the steps: lock, parse, the trailing-input refusal, the write gate (for
// writing statements only), preparation, the preview rules, the implicit
// transaction or the caller's batch, dispatch, commit or rollback, clean-up.
//
// Invariants:
//  1. Reads and listings never pass the write gate: they run under the
//     handle's lock alone, also on a read-only handle and in an aborted batch.
//  2. Outside a caller's batch every writing statement runs in a transaction
//     of its own that is committed (or rolled back) before the call returns;
//     a gate the call took is given back when it ends.
//  3. Inside a caller's batch a statement that fails after it wrote anything
//     sets the sticky abort, whatever its code.
//
// Threads: any; the call takes the handle's lock exclusively for its length.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

struct Statement;

// A count (rows written, rows read, what a preview rendered) or the negated
// code, which is also the handle's last code.
int32_t dsl_exec_worker(DatabaseHandle* handle, const char* text, int32_t length, char* out, uint32_t capacity,
                        int32_t preview);

// A mark that moves whenever the handle's open transaction writes (rows,
// pairs, pages, schema): a statement that moved it cannot leave its batch
// as if nothing was written.
uint64_t txn_write_mark(const DatabaseHandle& handle);
// Sets the sticky abort of the handle's open transaction for the code.
void force_sticky_abort(DatabaseHandle& handle, int32_t code);

// A statement that wrote this many rows into a table (or a program whose
// committed statements did) renews the table's statistics at once rather
// than at the next filter on it.
inline constexpr uint32_t kBulkWriteRows = 10000;
// The table an insert or into statement writes; 0 for other statements or
// a target the schema does not hold.
uint16_t bulk_write_table(const DatabaseHandle& handle, const Statement& statement);
// Renews the table's statistics when the handle keeps any.
void refresh_after_bulk_write(DatabaseHandle& handle, uint16_t table);

// Starts and ends a call on the handle the way the worker does: lock, zone,
// call depth, host operation; and back.
void statement_call_enter(DatabaseHandle& handle) ZEQ_ACQUIRE(handle.lock);
void statement_call_leave(DatabaseHandle& handle) ZEQ_RELEASE(handle.lock);

}  // namespace zeq
