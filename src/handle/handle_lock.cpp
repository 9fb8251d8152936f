/*
 * Guards one handle's state and decides when its loaded view of the file must be replaced. A write
 * settles the pending row batch, enters the exclusive lock and then passes the gate: first the
 * semaphore of the open file entry, then the writer byte in the file, given back in the reverse
 * order. Reads share the lock, counted per thread, and may refresh a stale view just before they
 * enter. Both roads reach install_view, which swaps a freshly opened Database into the handle
 * while the callers here hold the exclusive lock.
 */
#include "handle/handle_lock.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/invariant.h"
#include "core/memory.h"
#include "database/version_pins.h"
#include "handle/cursor_list.h"
#include "handle/watch_calls.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "storage/file_header.h"
#include "storage/shadow_commit.h"

namespace zeq {

namespace {

// One thread's nested reads of one handle. A count of 0 marks the slot as free, whatever the
// pointer holds.
struct ReadHold {
  const DatabaseHandle* handle = nullptr;
  int32_t count = 0;
};

// Eight fixed slots and a growable overflow; a read that finds no slot
// because memory was refused still holds the lock and is released normally.
struct ReadHoldTable {
  ReadHold fixed[kReadHoldFixedSlots];
  ReadHold* extra = nullptr;
  uint32_t extra_capacity = 0;
  // Runs when the thread ends, since the table is thread-local and owns its overflow array.
  ~ReadHoldTable() { mem_free(extra); }

  ReadHold* find(const DatabaseHandle* handle) {
    for (ReadHold& slot : fixed) {
      if (slot.count > 0 && slot.handle == handle) return &slot;
    }
    for (uint32_t i = 0; i < extra_capacity; ++i) {
      if (extra[i].count > 0 && extra[i].handle == handle) return &extra[i];
    }
    return nullptr;
  }
  // May move the overflow array, so a pointer that find gave earlier must not be used after this
  // call.
  ReadHold* free_slot() {
    for (ReadHold& slot : fixed) {
      if (slot.count == 0) return &slot;
    }
    for (uint32_t i = 0; i < extra_capacity; ++i) {
      if (extra[i].count == 0) return &extra[i];
    }
    // The overflow grows 0, 8, 16, 32 and so on. The slot handed out is the first new one: growing
    // from 8 to 16 answers extra[8].
    const uint32_t grown = extra_capacity == 0 ? 8 : extra_capacity * 2;
    // The result goes into a local first, so a refusal leaves the array pointer and its capacity
    // as they were.
    auto* bigger = static_cast<ReadHold*>(mem_realloc(extra, uint64_t{grown} * sizeof(ReadHold)));
    if (bigger == nullptr) return nullptr;
    // The new tail must read as count 0 before find or free_slot walks it.
    for (uint32_t i = extra_capacity; i < grown; ++i) bigger[i] = ReadHold{};
    extra = bigger;
    ReadHold* slot = &extra[extra_capacity];
    extra_capacity = grown;
    return slot;
  }
};

// Needs no lock, being the thread's own. It also means that a read must end on the thread that
// began it, where its count is kept.
thread_local ReadHoldTable t_reads;

constexpr const char* kWriteInsideRead =
    "a write inside a read of the same handle (a scan's callback, an open read): it would wait for itself; finish "
    "the read first, then write";
constexpr const char* kReadOnlyMessage =
    "handle is read-only (zeq_open_readonly): mutations, DDL and transactions are rejected; open the database with "
    "zeq_open to write";

// Gives up the handle's lock on its view's commit stamp when the handle falls idle after
// refresh_if_stale marked a refresh as due. A stamp kept by an idle handle would hold back the
// frames a writer may free, since acquire_file_writer_lock bounds that by the oldest reader.
// refresh_if_stale or resume_view takes the stamp again before the view is relied on.
void drop_idle_reader_lock(DatabaseHandle& handle) {
  if (handle.settings.snapshot_mode != 0 || handle.path == nullptr || handle.view.refresh_due == 0 ||
      handle.view.reader_lock_dropped != 0 || handle.database.open == 0) {
    return;
  }
  // Tries and does not wait, because this runs at the end of a read. When it fails, refresh_due
  // stays set and a later read's end tries again.
  if (!exclusive_try_enter(handle)) return;
  // Each of these states still depends on the present view, so its frames must stay protected
  // while one of them holds.
  const bool idle = handle.write.gate_held == 0 && handle.write.scope.snapshot.active == 0 &&
                    handle.write.txn.open == 0 && handle.results.head == nullptr && handle.batch.pending_batch == 0 &&
                    handle.write.schema_changed == 0 && handle.write.scope.commit_failed == 0;
  if (idle) {
    unlock_reader_stamp(handle.database.file, handle.database.header.commit_stamp);
    handle.view.reader_lock_dropped = 1;
    handle.view.refresh_due = 0;
  }
  handle_lock_release(handle);
}

bool same_page(const CatalogEntry* a, const CatalogEntry* b) {
  return a->owner == b->owner && a->kind == b->kind && a->frame_page == b->frame_page && a->slot == b->slot &&
         a->crc == b->crc && a->stored_length == b->stored_length && a->rows == b->rows && a->dead == b->dead;
}

// True when a locked table's pages differ between the two catalogs: its
// owner, frame, checksum or length changed, or a page came or went.
bool locked_tables_changed(const CatalogHolder& before, const CatalogHolder& after, const uint16_t* tables,
                           uint32_t count) {
  if (count == 0) return false;
  const uint32_t a = catalog_entry_count(before);
  const uint32_t b = catalog_entry_count(after);
  // The longer catalog sets the range, so pages added or lost at the end are compared too: with 3
  // pages before and 5 after, pages 3 and 4 are also looked at.
  const uint32_t n = a > b ? a : b;
  for (uint32_t page = 0; page < n; ++page) {
    const CatalogEntry* old_entry = cat_get(before, page);
    const CatalogEntry* new_entry = cat_get(after, page);
    // Either side may name a locked table. If page 4 went from locked table 7 to table 9, only the
    // old entry shows that it matters.
    const bool old_ours = old_entry != nullptr && std::find(tables, tables + count, old_entry->owner) != tables + count;
    const bool new_ours = new_entry != nullptr && std::find(tables, tables + count, new_entry->owner) != tables + count;
    if (!old_ours && !new_ours) continue;
    if (old_entry == nullptr || new_entry == nullptr || !same_page(old_entry, new_entry)) return true;
  }
  return false;
}

// Ends the semaphore's part of the gate; the writer byte must be given back before, or never have
// been taken. The semaphore itself is opened last, when this handle's flag and reserve are already
// settled.
void gate_semaphore_release(DatabaseHandle& handle) {
  ZEQ_INVARIANT(handle.write.gate_held != 0,
                "handle_lock 3: only the handle that holds the gate gives its semaphore back");
  handle.write.gate_held = 0;
  give_back_reopen_reserve(handle);
  if (handle.open_file != nullptr) write_gate_release(handle.open_file);
}

}  // namespace

// The settling of literals and the evaluator read the core's session
// offset: one zone for both.
void set_thread_minute_offset(const DatabaseHandle& handle) {
  (void)set_thread_session_offset(handle_zone_minutes(handle));
}

// Answers 0 when no batch is pending or no service is installed, and otherwise what the service
// answers. acquire_writable and run_locked read a negative answer as -code.
int32_t settle_pending_batch(DatabaseHandle& handle) {
  if (handle.batch.pending_batch == 0) return 0;
  const SettleBatch settle = handle.services.settle_batch;
  return settle != nullptr ? settle(handle) : 0;
}

// ---- The lock -------------------------------------------------------------------------

HandleLock* handle_lock_new() {
  void* block = mem_alloc(sizeof(HandleLock));
  if (block == nullptr) return nullptr;
  // Built in place in an accounted block, so handle_lock_delete must run the destructor by hand
  // and free the block through mem_free; a plain delete would not match.
  return new (block) HandleLock();
}

void handle_lock_delete(HandleLock* lock) {
  if (lock == nullptr) return;
  lock->~HandleLock();
  mem_free(lock);
}

bool owns_exclusive(const DatabaseHandle& handle) {
  // A relaxed load is enough: a thread finds its own id here only if it stored it itself, and any
  // other value, however old, means that it is not the owner.
  return handle.lock != nullptr && handle.lock->owner.load(std::memory_order_relaxed) == platform::current_thread_id();
}

// The analysis sees neither the std::shared_mutex behind the capability nor
// the owner's re-entry: this body is the acquire it is told about.
void exclusive_enter(DatabaseHandle& handle) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  HandleLock* lock = handle.lock;
  if (lock != nullptr) {
    const uint32_t me = platform::current_thread_id();
    if (lock->owner.load(std::memory_order_relaxed) == me) {
      ZEQ_INVARIANT(lock->depth >= 1, "handle_lock 2: the owner's hold counts the level it took");
      ++lock->depth;
    } else {
      ZEQ_INVARIANT(t_reads.find(&handle) == nullptr,
                    "handle_lock 1: a thread that holds a read of the handle never waits for its exclusive lock "
                    "(it would wait for itself)");
      // Turnstile first, then srw, the same order as in read_lock. The turnstile is kept while
      // waiting for the running reads to end, so later readers queue behind this writer.
      std::lock_guard<std::mutex> queue(lock->turnstile);
      lock->srw.lock();
      // Stored after srw is taken and cleared before it is released, so the id stands only while
      // the exclusive hold does.
      lock->owner.store(me, std::memory_order_relaxed);
      lock->depth = 1;
    }
  }
  set_thread_minute_offset(handle);
}

// The try-acquire behind the capability, as exclusive_enter.
bool exclusive_try_enter(DatabaseHandle& handle) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  HandleLock* lock = handle.lock;
  // A handle without a lock counts as entered, and the matching handle_lock_release does nothing
  // for it.
  if (lock == nullptr) return true;
  const uint32_t me = platform::current_thread_id();
  if (lock->owner.load(std::memory_order_relaxed) == me) {
    ++lock->depth;
    return true;
  }
  // A busy turnstile means that someone is entering or waiting, so the try gives way. Callers must
  // take false as "not now" and skip the work.
  if (!lock->turnstile.try_lock()) return false;
  const bool taken = lock->srw.try_lock();
  lock->turnstile.unlock();
  if (!taken) return false;
  lock->owner.store(me, std::memory_order_relaxed);
  lock->depth = 1;
  return true;
}

// The release behind the capability (one level of the owner's re-entry).
void handle_lock_release(DatabaseHandle& handle) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  HandleLock* lock = handle.lock;
  // Does nothing when the calling thread is not the owner.
  if (lock == nullptr || lock->owner.load(std::memory_order_relaxed) != platform::current_thread_id()) return;
  // After two enters depth is 2: the first release leaves 1 and returns, the second reaches 0 and
  // unlocks.
  if (--lock->depth > 0) return;
  ZEQ_INVARIANT(lock->depth == 0, "handle_lock 2: the owner leaves no more levels than it took");
  lock->depth = 0;
  lock->owner.store(0, std::memory_order_relaxed);
  lock->srw.unlock();
}

// The shared acquire behind the capability: counted per thread, nothing
// taken inside the owner's hold or on a handle without a lock.
void read_lock(DatabaseHandle* handle) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  if (handle == nullptr) return;
  if (handle->lock == nullptr) {
    settle_pending_batch(*handle);
    set_thread_minute_offset(*handle);
    return;
  }
  // The exclusive hold already covers the read, so nothing is taken or counted. read_unlock makes
  // the same test, so such a read must end before the exclusive hold does.
  if (owns_exclusive(*handle)) {
    set_thread_minute_offset(*handle);
    return;
  }
  // A nested read must not go to the turnstile: a writer may be holding it while waiting for this
  // thread's first read to end, and both would wait for ever. Raising the count is enough, as the
  // shared lock is already held.
  if (ReadHold* held = t_reads.find(handle)) {
    ++held->count;
    set_thread_minute_offset(*handle);
    return;
  }
  // Refreshing and settling come before the shared lock is taken. Refreshing needs the exclusive
  // lock, which a thread already reading this handle could not get.
  refresh_if_stale(*handle);
  settle_pending_batch(*handle);
  {
    // Held only until the shared lock is taken. Keeping it for the whole read would let in one
    // reader at a time.
    std::lock_guard<std::mutex> queue(handle->lock->turnstile);
    handle->lock->srw.lock_shared();
  }
  if (ReadHold* slot = t_reads.free_slot()) *slot = ReadHold{handle, 1};
  set_thread_minute_offset(*handle);
}

// The shared release behind the capability, the last of the thread's count.
void read_unlock(DatabaseHandle* handle) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  // The same cases in which read_lock took no shared lock, so there is none to give back.
  if (handle == nullptr || handle->lock == nullptr || owns_exclusive(*handle)) return;
  if (ReadHold* held = t_reads.find(handle)) {
    if (--held->count > 0) return;
    *held = ReadHold{};
  }
  // Also reached when no slot is found: that read took the lock, but memory for its count was
  // refused.
  handle->lock->srw.unlock_shared();
  drop_idle_reader_lock(*handle);
}

// Counts only what read_lock recorded; a read made inside the owner's exclusive hold adds nothing
// here.
int32_t read_hold_count(const DatabaseHandle* handle) {
  ReadHold* held = t_reads.find(handle);
  return held != nullptr ? held->count : 0;
}

// Turns a certain self-wait into a wrong_state error. acquire_writable asks it before
// exclusive_enter, which would stop on its invariant. The exclusive owner is exempt because its
// reads hold no shared lock.
bool read_held_on_thread(DatabaseHandle* handle) {
  if (handle == nullptr || handle->lock == nullptr || owns_exclusive(*handle)) return false;
  if (t_reads.find(handle) == nullptr) return false;
  if (handle->open != 0) store_error(handle, ErrorCode::wrong_state, "%s", kWriteInsideRead);
  return true;
}

// ---- The gate ----------------------------------------------------------------------------

bool write_gate_passes_at_once(const DatabaseHandle& handle) {
  // False covers two cases: the gate is not held yet, or the write must be refused even though it
  // is held. pass_write_gate then tells them apart and stores the message that fits.
  const bool in_callback = handle.database.commit_hook != nullptr && handle.database.commit_hook->inside_callback != 0;
  if (in_callback || handle.write.aborted != 0 || handle.read_only != 0 || handle.write.gate_held == 0) return false;
  ZEQ_INVARIANT(handle.path == nullptr || handle.write.writer_byte_held != 0,
                "handle_lock 4: a handle that holds the gate and keeps a path holds the writer byte");
  return true;
}

namespace {

// A watch registry whose load or compile was refused memory is loaded again
// before the write changes a row, so that the write's commit judges it; a
// write that cannot have it is refused (the gate given back when this pass
// took it).
GateResult with_current_watches(DatabaseHandle& h, GateResult result, bool took_gate) {
  const CommitHook* hook = h.database.commit_hook;
  if (result == GateResult::refused || hook == nullptr || hook->reload_due == 0) return result;
  const Status loaded = watch_load_registry(h, true);
  // The flag is read again because a load can answer ok and still leave a watch uncompiled; that
  // case is reported as out_of_memory.
  if (loaded.ok() && hook->reload_due == 0) return result;
  // A gate held from an earlier pass belongs to the write already under way and must outlive this
  // refusal.
  if (took_gate) release_write_gate(h);
  store_error(&h, loaded.ok() ? ErrorCode::out_of_memory : loaded.code,
              "write refused: this handle's watches could not be loaded for want of memory; nothing was written");
  return GateResult::refused;
}

}  // namespace

// Refusals that need no waiting come first, then the memory reserve, then the semaphore, and last
// the writer byte. Each step that fails undoes the ones before it, so a refused pass that began
// without the gate ends without it.
GateResult pass_write_gate(DatabaseHandle* handle) {
  if (handle == nullptr) return GateResult::passed;
  if (write_gate_passes_at_once(*handle)) return with_current_watches(*handle, GateResult::passed, false);
  if (handle->database.commit_hook != nullptr && handle->database.commit_hook->inside_callback != 0) {
    store_error(handle, ErrorCode::wrong_state,
                "inside the commit callback (zeq_on_commit) this handle reads only: queries and zeq_watch_events; a "
                "write goes after the callback returns");
    return GateResult::refused;
  }
  if (handle->write.aborted != 0) {
    const int32_t code = handle->write.aborting_code;
    // The sign is tested before the cast, since a negative code would become a large unsigned
    // number.
    const char* name = code > 0 && is_known_error_code(static_cast<uint32_t>(code))
                           ? error_name(static_cast<ErrorCode>(code))
                           : "unknown";
    char text[200];
    std::snprintf(text, sizeof text,
                  "the transaction is aborted: a write inside it ran into %s; roll it back (zeq_rollback) before "
                  "writing on — the statements before are not committed",
                  name);
    store_error(handle, ErrorCode::wrong_state, "%s", text);
    return GateResult::refused;
  }
  if (handle->read_only != 0) {
    store_error(handle, ErrorCode::read_only, "%s", kReadOnlyMessage);
    return GateResult::refused;
  }
  // A held gate passed above unless a refusal applies.
  if (handle->open_file == nullptr && handle->path == nullptr) return GateResult::passed;
  // A writer about to wait under memory pressure also gives up every old
  // snapshot that no cursor is reading at this moment.
  if (handle_memory_relief(*handle)) {
    // The budget is set to 1 for this one call because evict_snapshots reads 0 as "no limit". One
    // byte makes it give up as much as it can, and the host's own figure is put back afterwards.
    const uint64_t budget = handle->settings.snapshot_budget;
    handle->settings.snapshot_budget = 1;
    evict_snapshots(*handle);
    handle->settings.snapshot_budget = budget;
  }
  // Before the write: what a rollback will need to load the view again.
  if (!hold_reopen_reserve(*handle)) {
    // A null format stores an empty text, so the shown message comes from the next source that
    // last_error_text knows.
    store_error(handle, ErrorCode::out_of_memory, nullptr);
    return GateResult::refused;
  }
  if (handle->open_file != nullptr) {
    const GateWait waited = write_gate_wait(handle->open_file, write_gate_timeout_ms());
    // Only the reserve has been taken so far. gate_semaphore_release cannot undo it here, as it
    // requires gate_held, which is still 0.
    if (waited != GateWait::taken) give_back_reopen_reserve(*handle);
    switch (waited) {
      case GateWait::taken: break;
      // This wait could never end: the holder that would have to let go is the waiting thread
      // itself.
      case GateWait::held_by_this_thread:
        store_error(handle, ErrorCode::lock_timeout,
                    "write blocked: another handle on this thread holds this database's write transaction (an open "
                    "batch or a run of row inserts); commit or roll it back on that handle first");
        return GateResult::refused;
      case GateWait::timed_out:
        store_error(handle, ErrorCode::lock_timeout,
                    "write blocked: another handle of this database held its write transaction past the gate "
                    "timeout (commit or rollback it; see zeq_set_write_gate_timeout_ms)");
        return GateResult::refused;
    }
  }
  // Set before the writer byte is tried, because a failure there goes through
  // gate_semaphore_release, which demands it.
  handle->write.gate_held = 1;
  if (handle->path == nullptr) return with_current_watches(*handle, GateResult::passed, true);
  const GateResult result = acquire_file_writer_lock(*handle);
  ZEQ_INVARIANT(result != GateResult::refused || (handle->write.gate_held == 0 && handle->write.writer_byte_held == 0),
                "handle_lock 6: a refused gate gives back the semaphore and the writer byte it took");
  return with_current_watches(*handle, result, true);
}

// Polls for the writer byte and, once it has it, compares the file's commit stamp with the view's.
// With the view at 7 and the file at 9 it lets the byte go, loads the file again and starts over;
// the next round finds 9 on both sides and answers reloaded. A further commit in between costs
// another round. A refusal leaves neither byte nor semaphore held.
GateResult acquire_file_writer_lock(DatabaseHandle& handle) {
  // Taken once for all rounds, so a reload does not start the timeout afresh.
  const uint64_t started = platform::tick_ms();
  bool reloaded = false;
  for (;;) {
    FileRecord& file = handle.database.file;
    if (handle.database.open == 0 || file.open == 0 || file.fd < 0) {
      gate_semaphore_release(handle);
      store_error(&handle, ErrorCode::lock_timeout, "write blocked: the file's writer lock could not be taken");
      return GateResult::refused;
    }
    if (file.writer_byte_held != 0 || try_lock_writer_byte(file)) {
      handle.write.writer_byte_held = 1;
      Outcome<uint64_t> stamp = read_commit_stamp_held(file);
      if (!stamp.status.ok() || stamp.value == handle.view.seen_commit_stamp) {
        // The view is current: what no reader can see any more goes back.
        CatalogHolder& holder = handle.database.catalog;
        const int64_t oldest = oldest_reader_stamp(file, handle.database.header.commit_stamp);
        // Frames are freed only up to two bounds: the oldest generation pinned in this catalog and
        // the oldest reader's stamp. With the header at stamp 12, an oldest reader of 9 gives 9, a
        // negative answer gives 12, and 0 gives 0.
        const uint64_t reader_bound = oldest < 0 ? handle.database.header.commit_stamp : static_cast<uint64_t>(oldest);
        free_retired_frames(holder, oldest_pin_generation(holder), oldest == 0 ? 0 : reader_bound);
        // Pins the view for the length of the write, unless the scope already holds pins.
        // release_write_gate lets them go.
        if (handle.write.scope.pins.active == 0) {
          begin_snapshot(handle.database, handle.write.scope.pins);
          handle.database.scope_pins = &handle.write.scope.pins;
        }
        ZEQ_INVARIANT(handle.write.gate_held != 0 && file.writer_byte_held != 0,
                      "handle_lock 4: the write starts holding the gate and the writer byte");
        ZEQ_INVARIANT(handle.view.seen_commit_stamp == handle.database.header.commit_stamp,
                      "handle_lock 5: the writer byte is granted over the view whose stamp was compared");
        return reloaded ? GateResult::reloaded : GateResult::passed;
      }
      // Another writer committed since this view was loaded.
      unlock_writer_byte(file);
      // The byte was taken through the file record that install_view is about to close, so it is
      // let go first and taken again through the new one.
      handle.write.writer_byte_held = 0;
      settle_pending_batch(handle);
      exclusive_enter(handle);
      // Opened into a local, so a failed load leaves the handle on its old view.
      Database fresh;
      const uint64_t mark = view_cost_mark();
      Status status = open_database(handle.path, handle.read_only != 0, &fresh);
      if (status.ok()) note_view_cost(handle, fresh, mark);
      if (!status.ok()) {
        handle_lock_release(handle);
        gate_semaphore_release(handle);
        if (handle.open == 0 || !is_known_error_code(status.code)) return GateResult::refused;
        store_error(&handle, status.code,
                    "write blocked: another writer committed and this handle's view could not be reloaded from disk; "
                    "nothing was written");
        return GateResult::refused;
      }
      status = install_view(handle, fresh);
      // By now the fresh view is in place and only the watches failed to load. The write is still
      // refused, since its commit could not be judged by them.
      if (!status.ok()) {
        handle_lock_release(handle);
        gate_semaphore_release(handle);
        store_error(&handle, status.code,
                    "write blocked: another writer committed and this handle's watches could not be loaded again; "
                    "nothing was written");
        return GateResult::refused;
      }
      reloaded = true;
      handle_lock_release(handle);
      // The byte was free during the reload, so another writer may have committed again. Only the
      // next round's comparison, made with the byte held, can settle that.
      continue;
    }
    const uint32_t timeout = write_gate_timeout_ms();
    // A timeout of 0 waits without limit. With 5000, a wait begun at tick 1000 is refused from
    // tick 6000 on.
    if (timeout != 0 && platform::tick_ms() - started >= timeout) {
      gate_semaphore_release(handle);
      store_error(&handle, ErrorCode::lock_timeout,
                  "write blocked: another process held its write transaction past the gate timeout (it must commit "
                  "or roll back; see zeq_set_write_gate_timeout_ms)");
      return GateResult::refused;
    }
    platform::sleep_ms(kWriterBytePollMs);
  }
}

void release_write_gate(DatabaseHandle& handle) {
  // Makes a second release harmless, and covers databases with neither file entry nor path, which
  // pass the gate without holding it.
  if (handle.write.gate_held == 0) return;
  evict_snapshots(handle);
  // This handle's own commit moves the header's stamp, say from 7 to 8. Noting 8 as seen keeps the
  // next refresh from reloading what the handle wrote itself. The comparison must come before
  // seen_commit_stamp is overwritten.
  const uint64_t stamp = handle.database.header.commit_stamp;
  if (stamp != handle.view.seen_commit_stamp && handle.view.reader_lock_dropped != 0)
    handle.view.reader_lock_dropped = 0;
  handle.view.seen_commit_stamp = stamp;
  handle.write.id_staging_count = 0;
  release_pin_set(&handle.database, handle.view.snapshot_pins);
  // The pins the gate took for the write end with it, unless a scope keeps
  // its snapshot (a failed commit's, until the rollback).
  if (handle.write.scope.snapshot.active == 0) release_pin_set(&handle.database, handle.write.scope.pins);
  if (handle.write.writer_byte_held != 0) {
    // The byte goes back before the semaphore, so the next handle let through does not find it
    // still taken by this one.
    if (handle.database.file.writer_byte_held != 0) unlock_writer_byte(handle.database.file);
    handle.write.writer_byte_held = 0;
  }
  gate_semaphore_release(handle);
}

const char* read_only_message() { return kReadOnlyMessage; }

// ---- Writables -----------------------------------------------------------------------------

// The hold leaves in the returned Writable, set only when the gate passed:
// the analysis follows no lock through a returned record.
Writable acquire_writable(DatabaseHandle* handle) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  Writable out;
  expect_success(handle != nullptr ? ErrorCode::none : ErrorCode::internal_error);  // "an empty Writable"
  // Asked before anything is settled or locked, so this refusal changes nothing but the stored
  // error.
  if (read_held_on_thread(handle)) {
    out.status = status_of(ErrorCode::wrong_state);
    return out;
  }
  if (const int32_t settled = settle_pending_batch(*handle); settled < 0) {
    // The answer is -code, so the sign is turned: -5 becomes code 5.
    out.status = status_of(static_cast<ErrorCode>(-settled));
    return out;
  }
  exclusive_enter(*handle);
  const GateResult gate = pass_write_gate(handle);
  if (gate == GateResult::refused) {
    // A reload can be refused without an error being stored. The fallback to wrong_state keeps a
    // refused Writable from carrying an ok status.
    out.status = status_of(static_cast<ErrorCode>(
        handle->last_error != 0 ? handle->last_error : static_cast<int32_t>(ErrorCode::wrong_state)));
    handle_lock_release(*handle);
    return out;
  }
  out.token = handle;
  // The token is what the write works through; the hold is what release_writable unlocks and
  // clears, so releasing twice unlocks once.
  out.hold = handle;
  out.refreshed = gate == GateResult::reloaded ? 1 : 0;
  return out;
}

// Leaves the hold the Writable carries, which acquire_writable took.
void release_writable(Writable& writable) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  // Leaves only the lock. The write gate stays with the handle until release_write_gate, so later
  // writes of the same transaction pass at once.
  if (writable.hold != nullptr) handle_lock_release(*writable.hold);
  writable.hold = nullptr;
}

// Exclusive access without the write gate. The calling thread must hold no read of this handle, as
// exclusive_enter requires. The callback's status is returned and not stored in the handle.
Status run_locked(DatabaseHandle* handle, void* argument, Status (*callback)(void* argument, DatabaseHandle& token)) {
  if (handle == nullptr) return status_of(ErrorCode::invalid_argument);
  if (const int32_t settled = settle_pending_batch(*handle); settled < 0)
    return status_of(static_cast<ErrorCode>(-settled));
  exclusive_enter(*handle);
  Status status = callback(argument, *handle);
  handle_lock_release(*handle);
  return status;
}

// Answers the callback's value, or -code on failure. The lock is left before the result is judged;
// the gate is not given back here.
int64_t run_under_write_token(DatabaseHandle* handle, void* argument,
                              Outcome<uint64_t> (*callback)(void* argument, DatabaseHandle& token)) {
  if (handle == nullptr) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  if (handle->read_only != 0) {
    return store_error(handle, ErrorCode::read_only, "%s", kReadOnlyMessage);
  }
  Writable writable = acquire_writable(handle);
  if (!writable.status.ok()) {
    // Only the code is set, so the message stored with the refusal stays readable.
    if (handle->open != 0) handle->last_error = static_cast<int32_t>(writable.status.code);
    return -static_cast<int64_t>(writable.status.code);
  }
  Outcome<uint64_t> result = callback(argument, *writable.token);
  release_writable(writable);
  if (!result.status.ok()) {
    if (handle->open != 0) {
      handle->last_error = static_cast<int32_t>(result.status.code);
      // A failure inside a transaction can set the sticky abort, after which pass_write_gate
      // refuses writes until the rollback.
      apply_sticky_abort(*handle, handle->last_error);
    }
    return -static_cast<int64_t>(result.status.code);
  }
  return static_cast<int64_t>(result.value);
}

// ---- The view ---------------------------------------------------------------------------------

int32_t store_view_status(DatabaseHandle& handle, Status status) {
  // A closed handle stores nothing; the caller still gets -code.
  if (handle.open == 0) return -static_cast<int32_t>(status.code);
  if (!is_known_error_code(status.code)) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  return store_error(&handle, status.code, "%s", "");
}

// Must run while the old database is still in the handle, because the pins are released against
// it. install_view therefore calls it before close_database.
void release_handle_pins(DatabaseHandle& handle) {
  free_catalog_snapshot(handle.write.scope.snapshot);
  release_pin_set(&handle.database, handle.write.scope.pins);
  release_pin_set(&handle.database, handle.view.snapshot_pins);
}

// Takes over everything `fresh` owns and leaves it empty, so the caller has nothing to close. Call
// it with the exclusive lock held. A failed status concerns only the watches: the new view is
// installed by then.
Status install_view(DatabaseHandle& handle, Database& fresh) {
  {
    std::lock_guard<std::mutex> reader(handle.reader.lock);
    // The current row and the page key describe pages of the old view, and the lease may hold one
    // of them. All three go before that database is closed.
    handle.reader.current = CurrentRow{};
    handle.reader.key = ReaderPageKey{};
    release_reader_view(handle);
  }
  // Another writer's commit to a table this handle locked fails its next
  // commit: the commit's own conflict check cannot see it any more, since
  // it runs over the view taken in here.
  if (handle.write.locked_table_count != 0 && handle.database.open != 0 &&
      locked_tables_changed(handle.database.catalog, fresh.catalog, handle.write.locked_tables,
                            handle.write.locked_table_count)) {
    handle.write.locked_conflict = 1;
  }
  release_handle_pins(handle);
  // The host's hooks belong to the handle, not to the view.
  fresh.commit_hook = handle.database.commit_hook;
  // Cleared so that closing the old database does not free the hook the new one now carries.
  handle.database.commit_hook = nullptr;
  // A decoded schema starts its version afresh; what was cached against the
  // old view's version (resolved tables and columns) must not match it.
  const uint64_t seen_version = handle.database.schema.version;
  // One above the higher of the two: seen 5 and fresh 2 give 6, seen 5 and fresh 9 give 10. The
  // new version thus never equals the one cached entries were made for.
  fresh.schema.version = (fresh.schema.version > seen_version ? fresh.schema.version : seen_version) + 1;
  close_database(handle.database);
  handle.database = fresh;
  // Emptied because the copy above shares its pointers; two records owning them could free them
  // twice.
  fresh = Database{};
  database_fix_pointers(handle.database);
  // The view reads through the file's shared page cache as the first one
  // did: a record without its entry would decode every page it reads.
  (void)link_open_file(handle.database.file, handle.open_file);
  if (handle.write.txn.open != 0) {
    // The transaction's row maps live in the handle, and the old database's links to them went
    // with it. The count is passed by address, so the database sees maps added later.
    handle.database.txn_rowmaps = handle.write.txn.rowmaps;
    handle.database.txn_rowmap_count = &handle.write.txn.rowmap_count;
  }
  ++handle.view.change_count;
  handle.view.reader_lock_dropped = 0;
  handle.view.seen_commit_stamp = handle.database.header.commit_stamp;
  handle.view.seen_commit_time = handle.database.header.last_commit_time;
  // The watches are compiled against the schema just installed.
  return watch_load_registry(handle, true);
}

// Answers 1 when a new view was installed, -code on failure and 0 otherwise. 0 covers both an
// unchanged file and a handle that may not change its view now, as during a write or a
// transaction. Its callers here hold the exclusive lock.
int32_t refresh_if_changed(DatabaseHandle& handle) {
  if (handle.write.gate_held != 0 || handle.write.scope.snapshot.active != 0 || handle.write.schema_changed != 0 ||
      handle.write.txn.open != 0 || handle.path == nullptr) {
    return 0;
  }
  Outcome<uint64_t> stamp = read_commit_stamp(handle.database.file);
  if (!stamp.status.ok()) return store_view_status(handle, stamp.status);
  if (stamp.value == handle.view.seen_commit_stamp) return 0;
  Database fresh;
  const uint64_t mark = view_cost_mark();
  Status status = open_database(handle.path, handle.read_only != 0, &fresh);
  if (!status.ok()) return store_view_status(handle, status);
  note_view_cost(handle, fresh, mark);
  // A row under construction belongs to a table of the old view, so it is dropped before the swap.
  // Waiting until the open has succeeded keeps the row when the load fails.
  builder_clear(handle.batch.builder);
  if (Status loaded = install_view(handle, fresh); !loaded.ok()) return store_view_status(handle, loaded);
  return 1;
}

// The best-effort refresh before a read: when the handle is busy or the check fails, the read goes
// on. resume_view is the form that reports failure.
void refresh_if_stale(DatabaseHandle& handle) {
  if (handle.settings.snapshot_mode == 1 || handle.path == nullptr || handle.lock == nullptr) return;
  const uint64_t now = platform::tick_ms();
  // Exchanging in one step lets one of several readers arriving together see the elapsed interval,
  // while the others see almost none. With an interval of 100 and a last check at 1000, the first
  // at 1150 sees 150 and is due.
  const uint64_t last = handle.view.last_check.exchange(now, std::memory_order_relaxed);
  // Two threads may store their ticks out of order. An unsigned subtraction would then wrap to a
  // huge gap and look due, so it counts as 0.
  const uint64_t elapsed = now >= last ? now - last : 0;
  const bool due = elapsed >= handle.settings.refresh_interval_ms;
  // A dropped reader lock must be taken again even when no check is due, since the view's frames
  // are unprotected without it.
  if (!due && handle.view.reader_lock_dropped == 0) return;
  if (!exclusive_try_enter(handle)) return;
  if (due) handle.view.refresh_due = 1;
  const bool idle = handle.write.gate_held == 0 && handle.write.scope.snapshot.active == 0 &&
                    handle.write.schema_changed == 0 && handle.write.scope.commit_failed == 0 &&
                    handle.write.txn.open == 0 && handle.results.head == nullptr && handle.batch.pending_batch == 0;
  if (idle) {
    if (handle.view.reader_lock_dropped != 0) {
      // The stamp is locked before the file's stamp is read, so a commit made while the handle
      // held no lock shows up in the comparison that follows.
      if (lock_reader_stamp(handle.database.file, handle.database.header.commit_stamp) == 1) {
        handle.view.reader_lock_dropped = 0;
      }
    }
    Outcome<uint64_t> stamp = read_commit_stamp(handle.database.file);
    if (stamp.status.ok() && stamp.value != handle.view.seen_commit_stamp) (void)refresh_if_changed(handle);
  }
  handle_lock_release(handle);
}

// Takes the dropped reader lock again and proves that the view is still current, or replaces it.
// Unlike refresh_if_stale it waits for the exclusive lock and answers a status. It does nothing
// when the lock was not dropped.
Status resume_view(DatabaseHandle& handle) {
  if (handle.view.reader_lock_dropped == 0 || handle.database.open == 0) return status_ok();
  exclusive_enter(handle);
  FileRecord& file = handle.database.file;
  const uint64_t view = handle.database.header.commit_stamp;
  Status status = status_ok();
  const int32_t taken = lock_reader_stamp(file, view);
  // 1 means taken, 0 is reported as busy, and other answers as an input/output error.
  if (taken != 1) {
    status = status_of(taken == 0 ? ErrorCode::lock_timeout : ErrorCode::io_error);
  } else {
    handle.view.reader_lock_dropped = 0;
    Outcome<uint64_t> stamp = read_commit_stamp(file);
    if (!stamp.status.ok()) {
      status = stamp.status;
    } else if (stamp.value != view) {
      // Frames the view names may be in use again: only a fresh view reads.
      const int32_t refreshed = refresh_if_changed(handle);
      if (refreshed < 0) {
        status = status_of(static_cast<ErrorCode>(-refreshed));
      } else if (refreshed == 0) {
        status = status_of(ErrorCode::lock_timeout);
      }
    }
    // Undone only while the old view is still installed. If the view went from 7 to 9 and only its
    // watches failed, the header says 9, and the lock on 7 is no longer this function's to
    // release.
    if (!status.ok() && handle.database.header.commit_stamp == view && handle.view.reader_lock_dropped == 0) {
      unlock_reader_stamp(file, view);
      handle.view.reader_lock_dropped = 1;
    }
  }
  handle_lock_release(handle);
  return status;
}

const char* resume_view_message(ErrorCode code) {
  return code == ErrorCode::lock_timeout
             ? "the database is busy: other processes committed since this handle last read, and a fresh view "
               "could not be had now; try again"
             : "the view of the database could not be renewed";
}

void evict_snapshots(DatabaseHandle& handle) {
  // Over the budget, the oldest pinned versions that are not current are
  // given up one at a time; the idle cursors reading them then let go.
  if (handle.settings.snapshot_budget == 0) return;
  CatalogHolder& holder = handle.database.catalog;
  CatalogPinBlock* block = holder.pin_block;
  if (block == nullptr) return;
  bool marked = false;
  // Each round marks one more version and measures again, so the loop ends when the rest fits the
  // budget or no candidate is left.
  while (catalog_versions_bytes(holder, nullptr, true) > handle.settings.snapshot_budget) {
    CatalogVersion* oldest = nullptr;
    {
      // Finding and marking happen under one hold of the spin lock, so two callers cannot choose
      // the same version. The first match from the head is taken as the oldest.
      SpinGuard guard(block->spin);
      for (CatalogVersion* v = block->head; v != nullptr && oldest == nullptr; v = v->next) {
        if (v != holder.current && v->expired == 0) oldest = v;
      }
      if (oldest != nullptr) oldest->expired = 1;
    }
    if (oldest == nullptr) break;
    marked = true;
  }
  // Marking alone frees nothing; the cursors are asked once, after the last version is marked.
  if (marked) evict_cursor_snapshots(handle);
}

}  // namespace zeq
