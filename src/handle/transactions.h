// Transactions of a handle: begin, commit, rollback and the sticky abort.
//
// A transaction pins a snapshot of the catalog, header and schema and every
// cached row map; its writes land in the live view (copy on write) and in
// its write batch; the commit makes them durable at once; a rollback puts
// the snapshot back.
//
// Invariants (the checks in transactions.cpp carry their numbers):
//  1. At most one transaction per handle; txn.open is the only test, and the
//     gate is held while it is open (on a handle with a file: one with
//     neither a path nor a file entry has no gate to hold).
//  2. While txn.open is 1 the Database record's transaction row-map pointers
//     name txn.rowmaps, and the process-wide switch counts the transaction
//     once (counted_open, mirrored in the catalog's counts_open_txn), so no
//     entry freed since a snapshot is reused while another handle's snapshot
//     is open; the transaction's own frees wait in the freed bitmap.
//  3. A commit that fails once it has begun (a locked table changed, the
//     unique check, the batch's write, the catalog commit) leaves the handle
//     in the failed-commit state (scope.commit_failed) with its transaction
//     closed: its changes dropped, or marked for a reopen (needs_reopen). The
//     gate stays held, and every commit answers the stored code (10007 when
//     the sticky abort is set too, see 4), until rollback_txn, which reopens
//     the view when it must; a reopen that fails keeps the state for the next
//     rollback. A refusal before that (the gate,
//     an id column without a rule, a catalog out of memory inside a batch)
//     leaves the state as it was.
//  4. The sticky abort (handle.write.aborted) is set only inside an open
//     transaction, by its first aborting failure, and lives to rollback_txn;
//     the gate refuses writes, commits included, meanwhile. Outside a
//     transaction it is found only beside the failed-commit state: a commit
//     whose unique check fails with an aborting code (40002 from a refused
//     allocation, say) sets it, then closes the transaction and marks the
//     failed commit.
//
// States, and the call behind each transition (codes of refusals in
// brackets):
//
//   closed ──begin_txn──► open ──commit_handle ok──► closed
//                          │ begin_txn [10007]: stays open
//                          │
//                          ├─ an aborting failure (store_error, 4x/5x/7x/9x) ──► open+aborted
//                          │                          writes, begin_txn, commit_handle [10007]: stays
//                          │
//                          └─ commit_handle fails once begun ──► failed (closed, commit_failed)
//                                      commit_handle [stored code; 10007 if aborted too], begin_txn [10007]: stays
//
//   open, open+aborted, failed ──rollback_txn──► closed
//   closed ──rollback_txn with nothing pending──► closed [10001]
//
// Threads: every call takes the handle's lock exclusively itself.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "handle/progress.h"

namespace zeq {

int32_t begin_txn(DatabaseHandle* handle);
// Builds the state over the database: 40002 (or the snapshot's code) with an
// all-zero state.
Status txn_state_init(TxnState& out, Database& database);
void pin_all_tables(DatabaseHandle& handle);
int32_t commit_handle(DatabaseHandle* handle);
int32_t commit_with_callback(DatabaseHandle* handle);

// The builder streak's implicit transaction: begun by the first row of a
// streak outside any batch, committed when another call needs the handle
// (settle_pending_batch of the handle lock calls commit_pending_batch, which
// takes the lock itself: the two modules call each other, so the lock holds
// it as a pointer that begin_implicit_batch sets).
Status begin_implicit_batch(DatabaseHandle& handle);
// Commits the implicit batch when one is pending: 0, or the negated code
// (stored in the handle); the file then holds none of the batch's rows.
int32_t commit_pending_batch(DatabaseHandle& handle);
// host_rollback: 1 for zeq_rollback and the importers, 0 internally.
int32_t rollback_txn(DatabaseHandle* handle, uint8_t host_rollback);
// A rollback after a failure: the handle's code and message stay the
// failure's, not the rollback's.
void rollback_keeping_error(DatabaseHandle& handle);
bool wait_batch_flushed(DatabaseHandle& handle);

// The batch's pages written, the row maps saved; the snapshot moved into
// the scope (when given and not active) or freed. 10007 when not open; a
// failure releases the batch (the snapshot restored).
Status finish_batch(TxnState& txn, CatalogSnapshot* scope_snapshot);
// Drops the batch and puts the snapshot back. 10007 when not open.
Status discard_txn_state(TxnState& txn);
void restore_pinned_catalog(DatabaseHandle& handle);
void drop_txn_pin(DatabaseHandle& handle);
// The commit-time unique check over the handle's transaction; the
// violation's message is stored in the handle.
int32_t check_unique_at_commit(DatabaseHandle& handle);

}  // namespace zeq
