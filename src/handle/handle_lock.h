// The handle lock, the per-thread read holds, the write gate and the part of
// the view they keep current (the install of a fresh view, the refresh under
// the lock and at a read, the snapshot budget): how threads of one handle,
// handles of one file and processes writing one file are kept apart.
//
// Invariants (the checks in handle_lock.cpp carry their numbers):
//  1. A read takes the HandleLock shared, except inside the thread's own
//     exclusive hold or on a handle without a lock, and is counted per thread
//     in the thread's ReadHoldTable, which grows; so a thread that reads a
//     handle is seen by read_held_on_thread and its write is refused (10007)
//     instead of waiting for itself. Only a read whose slot memory was refused
//     goes unseen (it still holds the lock and is released normally).
//  2. The exclusive owner re-enters any number of times and reads inside its
//     own hold without taking anything; only the owner leaves a level, and the
//     lock is given up when the last level is left.
//  3. One handle of a file in this process holds the file's gate semaphore at
//     a time, from the write that passes the gate to the commit or rollback
//     that ends it (release_write_gate); only that handle gives it back, and
//     reads never pass the gate.
//  4. A handle that holds the gate and keeps a path holds the file's writer
//     byte (2^62) too, so no other handle or process commits in between.
//  5. The writer byte is granted only over a current view: when the stamp at
//     132 moved since this handle loaded its view, the gate reloads the view
//     before the write may start; the view granted is the one whose stamp was
//     compared (view.seen_commit_stamp is its header's). A stamp that cannot be
//     read lets the write start: the commit's own check refuses it then
//     (shadow_commit.h, 8).
//  6. A refused gate leaves the handle holding what it held before the call:
//     a gate taken by the call is given back (semaphore and writer byte), and
//     acquire_writable leaves the exclusive level it took.
//
// Gate states of a handle, and the function behind each transition:
//
//   free ──pass_write_gate: write_gate_wait──► (gate timeout: 31701, free)
//     │                          └─held by another handle on this thread──► (31701 at once, free)
//     │ semaphore taken, gate_held = 1 (a handle without a path stops here)
//     ▼
//   gated ──acquire_file_writer_lock: try_lock_writer_byte──busy──► sleep 5 ms, retry
//     │ taken                                    (gate timeout: 31701, free)
//     ▼
//   stamp at 132 (read_commit_stamp) == seen? ──no──► unlock_writer_byte,
//     │ yes, or unreadable                           open_database, install_view ─┐
//     │                                               (failed: free)  retry ◄─────┘
//     ▼
//   held (gate + writer byte) ──release_write_gate──► free
//
// Threads: any thread; the lock and gate calls are what make the rest of a
// handle's work safe. A bulk import keeps one exclusive level across a run of
// rows (bulk_rows.h) and gives it back between runs and around the host's
// callbacks, so another thread of the handle waits at most for one run.
// install_view and refresh_if_changed run under the exclusive lock
// (ZEQ_REQUIRES); refresh_if_stale only tries it and skips a busy handle.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "handle/thread_safety.h"

namespace zeq {

inline constexpr uint32_t kReadHoldFixedSlots = 8;
inline constexpr uint32_t kWriterBytePollMs = 5;

// The thread's minute offset, set at every entry into a handle's lock.
void set_thread_minute_offset(const DatabaseHandle& handle);

// ---- The lock -----------------------------------------------------------------------

HandleLock* handle_lock_new();
void handle_lock_delete(HandleLock* lock);

void exclusive_enter(DatabaseHandle& handle) ZEQ_ACQUIRE(handle.lock);
// True when taken (or re-entered by its owner) without waiting.
bool exclusive_try_enter(DatabaseHandle& handle) ZEQ_TRY_ACQUIRE(true, handle.lock);
// Leaves one level; a thread that is not the owner changes nothing.
void handle_lock_release(DatabaseHandle& handle) ZEQ_RELEASE(handle.lock);
bool owns_exclusive(const DatabaseHandle& handle);

void read_lock(DatabaseHandle* handle) ZEQ_ACQUIRE_SHARED(handle->lock);
void read_unlock(DatabaseHandle* handle) ZEQ_RELEASE_SHARED(handle->lock);
// True (and 10007 stored) when this thread has a read of the handle open and
// does not own its lock.
bool read_held_on_thread(DatabaseHandle* handle);
// Reads this thread holds of the handle (for tests).
int32_t read_hold_count(const DatabaseHandle* handle);

// The short read-only message the write calls answer 20004 with.
const char* read_only_message();

// ---- The gate ------------------------------------------------------------------------

enum class GateResult : uint8_t { passed = 0, reloaded = 1, refused = 2 };

GateResult pass_write_gate(DatabaseHandle* handle);
// True when pass_write_gate would pass this moment without waiting, taking
// or storing anything: the handle already holds the gate and nothing refuses.
bool write_gate_passes_at_once(const DatabaseHandle& handle);
GateResult acquire_file_writer_lock(DatabaseHandle& handle);
// Gives the gate and the writer byte back; nothing unless the handle holds it.
void release_write_gate(DatabaseHandle& handle);

// Exclusive lock plus write gate.
struct Writable {
  Status status;
  DatabaseHandle* token = nullptr;
  DatabaseHandle* hold = nullptr;
  uint8_t refreshed = 0;
};

Writable acquire_writable(DatabaseHandle* handle);
void release_writable(Writable& writable);

// Runs the callback under the exclusive lock, no gate.
Status run_locked(DatabaseHandle* handle, void* argument, Status (*callback)(void* argument, DatabaseHandle& token));
// Runs a write: -10001 null, -20004 read-only, the gate's refusal, the
// callback's failure (stored), else the callback's value.
int64_t run_under_write_token(DatabaseHandle* handle, void* argument,
                              Outcome<uint64_t> (*callback)(void* argument, DatabaseHandle& token));

// ---- The view ----------------------------------------------------------------------

// Moves a freshly opened record into the handle in place of the old one:
// pins released, old record closed, change count raised, stamps taken.
// Also loads the watch registry again over the new view: its failure.
Status install_view(DatabaseHandle& handle, Database& fresh) ZEQ_REQUIRES(handle.lock);
// Drops the scope snapshot and both pin sets.
void release_handle_pins(DatabaseHandle& handle);
// 1 when another writer's commit was taken in, 0 when nothing changed (or a
// write is in progress on the handle), or the negated code. Lock held.
int32_t refresh_if_changed(DatabaseHandle& handle) ZEQ_REQUIRES(handle.lock);
// The automatic refresh at a thread's first read: tries the lock and skips a
// busy handle.
void refresh_if_stale(DatabaseHandle& handle);
// Makes the view safe for a whole-file read under the lock (a dump): an idle
// read may have let the view's reader stamp go, after which other writers
// may reuse the frames it names. The stamp is taken again; when other
// commits came in meanwhile, the view is replaced by the current one. 31701
// when the stamp or the fresh view cannot be had now (the view is then left
// for the next read to renew); the open's and the stamp read's codes.
Status resume_view(DatabaseHandle& handle);
// What a refusal of resume_view says, after the operation's name.
const char* resume_view_message(ErrorCode code);
// Versions over the snapshot budget given up.
void evict_snapshots(DatabaseHandle& handle);
// A failed open or stamp read of a view as the call's answer: the code stored
// with an empty message, negated; on a closed handle the negated code alone,
// for an unknown code -10001.
int32_t store_view_status(DatabaseHandle& handle, Status status);

// The builder's implicit row batch, settled at the next entry: 0, or the
// negated code of a failed settle (also the handle's last code). The body is
// commit_pending_batch (handle/transactions.h), which takes this lock and the
// write gate in turn, reached through the handle's services record that open
// fills.
int32_t settle_pending_batch(DatabaseHandle& handle);

}  // namespace zeq
