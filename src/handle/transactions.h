// Transactions of a handle: begin, commit, rollback and the sticky abort.
//
// A transaction pins a snapshot of the catalog, header and schema and every
// cached row map; its writes land in the live view (copy on write) and in
// its write batch; the commit makes them durable at once; a rollback puts
// the snapshot back.
//
// Invariants:
//  1. At most one transaction per handle; txn.open is the only test, and the
//     gate is held while it is open.
//  2. While txn.open is 1 the Database record's transaction row-map pointers
//     name txn.rowmaps, and the process-wide switch counts the transaction
//     once (counted_open), so no entry freed since a snapshot is reused
//     while any snapshot is open.
//  3. A commit that failed leaves the handle in the failed-commit state
//     (scope.commit_failed): its changes are dropped or marked for a reopen,
//     the gate stays held, and every commit answers the stored code until
//     rollback_txn clears it.
//  4. The sticky abort (handle.aborted) lives from the first aborting failure
//     inside an open transaction to rollback_txn; the gate refuses writes,
//     commits included, meanwhile.
//
// States, by call (codes of refusals in brackets):
//
//   closed ──begin_txn──► open ──commit_handle ok──► closed
//     │ begin while open [10007]  │ failure of 4x/5x/7x/9x ──► open+aborted
//     │                           │                             │ writes, commit [10007]
//     │                           │ commit fails ──► failed ◄───┘ (commit refused)
//     │                           ▼                  │ commit [stored code]
//     └◄──────────────── rollback_txn ◄──────────────┘
//   closed ──rollback_txn with nothing pending──► closed [10001]
//
// Threads: every call takes the handle's lock exclusively itself.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

int32_t begin_txn(DatabaseHandle* handle);
// Builds the state over the database: 40002 (or the snapshot's code) with an
// all-zero state.
Status txn_state_init(TxnState& out, Database& database);
void pin_all_tables(DatabaseHandle& handle);
int32_t commit_handle(DatabaseHandle* handle);
int32_t commit_with_callback(DatabaseHandle* handle);
// host_rollback: 1 for zeq_rollback and the importers, 0 internally.
int32_t rollback_txn(DatabaseHandle* handle, uint8_t host_rollback);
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

// The commit's progress hook: publishes the stage and counts, asks the
// host's progress callback; 0 stops (60001).
int progress_may_continue(void* handle, const char* stage, uint32_t done, uint32_t total);
bool progress_should_stop(DatabaseHandle& handle);

}  // namespace zeq
