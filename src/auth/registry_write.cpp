/*
 * Wraps registry bodies in locking, error recording and a transaction. The write frame checks the
 * handle, takes the write token and calls run_registry_write, which joins or opens a transaction,
 * flushes the batch, ensures the tables, narrows the file mode and then runs the body. Two
 * counters read before that work, the thread's registry change count and the catalog's written
 * count, show afterwards whether anything changed, and this decides between commit, rollback and
 * sticky abort. The read frame opens no transaction and runs its body under a read lock.
 */
#include "auth/registry_write.h"

#include <new>

#include "auth/registry_tables.h"
#include "auth/row_edit.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "platform/file.h"
#include "rows/batch_flush.h"
#include "rows/own_transaction.h"

namespace zeq {

namespace {

// What a frame saves at entry and puts back after success.
struct SavedError {
  char message_byte = 0;
  uint32_t thread_code = 0;
};

// One byte is enough: a zero there makes the message an empty string while the rest of the text
// stays in the buffer, and put_back makes it readable again.
SavedError save_and_clear(DatabaseHandle& h) {
  SavedError saved{h.message[0], thread_last_error().code};
  h.message[0] = 0;
  thread_last_error().code = 0;
  return saved;
}

// An error raised during the call wins: a saved value returns only where the call left a zero.
void put_back(DatabaseHandle& h, const SavedError& saved) {
  if (h.message[0] == 0) h.message[0] = saved.message_byte;
  ThreadLastError& thread = thread_last_error();
  if (thread.code == 0) thread.code = saved.thread_code;
}

int64_t record(DatabaseHandle& h, ErrorCode code) {
  const int32_t value = static_cast<int32_t>(code);
  if (h.open != 0) {
    h.last_error = value;
    apply_sticky_abort(h, value);
  }
  return -int64_t{value};
}

// Turns an allocation failure thrown by the body into a status, so that the caller still reaches
// its unlock or rollback.
Outcome<int64_t> guarded(void* argument, DatabaseHandle& h, RegistryBody body) {
  try {
    return body(argument, h);
  } catch (const std::bad_alloc&) {
    return {status_of(ErrorCode::out_of_memory), 0};
  }
}

// The registry's password records and key digests are its owner's alone:
// the file loses every other reader's bits before a registry write, so
// before it first holds them.
Status make_owner_only(const FileRecord& file) {
  if (file.open == 0 || file.fd < 0) return status_ok();
  uint32_t mode = 0;
  int error = platform::file_mode(file.fd, &mode);
  // Mode 0644 has bits in 077 and becomes 0600; a file already at 0600 is left alone.
  if (error == 0 && (mode & 077u) != 0) error = platform::file_set_mode(file.fd, mode & 0700u);
  return error == 0 ? status_ok() : status_of(ErrorCode::io_error);
}

}  // namespace

Outcome<int64_t> run_registry_write(DatabaseHandle& h, void* argument, RegistryBody body) {
  const bool own = h.write.txn.open == 0;
  // Read before the tables are ensured, so that a table made here counts as a change even when the
  // body then fails.
  const uint64_t changes_before = registry_change_count();
  const uint32_t written_before = h.database.catalog.written.count;
  if (own) {
    const int32_t begun = begin_txn(&h);
    if (begun < 0) return {status_of(static_cast<ErrorCode>(-begun)), 0};
  } else if (pass_write_gate(&h) == GateResult::refused) {
    return {status_of(h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::wrong_state), 0};
  }
  // The row routines write through the file: the batch's pending pages first.
  Outcome<int64_t> result{batch_flush_all(h.write.txn), 0};
  if (result.status.ok()) {
    const uint16_t tables_before = h.database.schema.table_count;
    Status ensured = ensure_registry_tables(h.database);
    // Ensuring can make some tables and then fail at a later one, so the count is compared before
    // the status is looked at.
    if (h.database.schema.table_count != tables_before) {
      note_registry_change();
      h.write.schema_changed = 1;
    }
    if (ensured.ok()) ensured = make_owner_only(h.database.file);
    result = ensured.ok() ? guarded(argument, h, body) : Outcome<int64_t>{ensured, 0};
  }
  const bool changed = registry_change_count() != changes_before || h.database.catalog.written.count != written_before;
  if (!own) {
    // Inside the host's batch nothing can be undone here: a failure that
    // left changes behind makes the batch fit only for a rollback.
    if (!result.status.ok() && changed && h.write.txn.open != 0 && h.batch.pending_batch == 0 && h.write.aborted == 0) {
      // Reached only while the batch is not yet aborted, which keeps the code of the first
      // failure.
      h.write.aborted = 1;
      h.write.aborting_code = static_cast<int32_t>(result.status.code);
    }
  } else if (!result.status.ok() || !changed) {
    // A unit that changed nothing has nothing to commit.
    const int32_t code = h.last_error;
    rollback_txn(&h, 0);
    // Put back so that the rollback cannot replace the code the work left.
    h.last_error = code;
  } else {
    const int32_t committed = commit_with_callback(&h);
    if (committed < 0) {
      rollback_txn(&h, 0);
      return {status_of(static_cast<ErrorCode>(-committed)), 0};
    }
  }
  if (!result.status.ok()) return {result.status, 0};
  h.last_error = 0;
  // The frames answer failures as negative numbers, so a negative value from a successful body
  // becomes 0.
  return {status_ok(), result.value < 0 ? 0 : result.value};
}

int64_t registry_write_frame(DatabaseHandle* handle, bool arguments_ok, void* argument, RegistryBody body) {
  if (!handle_valid(handle)) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  const SavedError saved = save_and_clear(h);
  if (h.read_only != 0) return store_error(&h, ErrorCode::read_only, "%s", kReadOnlyWriteText);
  Writable writable = acquire_writable(&h);
  if (!writable.status.ok()) return record(h, writable.status.code);
  Outcome<int64_t> result{status_of(ErrorCode::invalid_argument), 0};
  // With bad arguments neither the table check nor the body runs, and the preset invalid_argument
  // stands; the token is released either way.
  if (arguments_ok) result = run_registry_write(*writable.token, argument, body);
  release_writable(writable);
  if (!result.status.ok()) return record(h, result.status.code);
  put_back(h, saved);
  return result.value;
}

int64_t registry_read_frame(DatabaseHandle* handle, bool arguments_ok, bool quiet_not_found, void* argument,
                            RegistryBody body) {
  if (!handle_valid(handle)) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  const SavedError saved = save_and_clear(h);
  // Settling comes before the read lock is taken, and a thread that already holds a read skips it.
  // A failure here is returned as it came, without going through record.
  if (h.batch.pending_batch != 0 && !read_held_on_thread(&h)) {
    const int32_t settled = settle_pending_batch(h);
    if (settled < 0) return settled;
  }
  Outcome<int64_t> result{status_of(ErrorCode::invalid_argument), 0};
  // One read covers the checks and the body.
  read_lock(&h);
  if (arguments_ok) result = guarded(argument, h, body);
  read_unlock(&h);
  if (!result.status.ok()) {
    if (quiet_not_found && result.status.code == ErrorCode::not_found) {
      put_back(h, saved);
      return -static_cast<int64_t>(ErrorCode::not_found);
    }
    return record(h, result.status.code);
  }
  // Unlike a successful write, this frame does not reset the handle's last_error.
  put_back(h, saved);
  return result.value;
}

}  // namespace zeq
