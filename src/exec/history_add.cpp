/*
 * Writes entries of the history log under a handle's write token. The public calls check their
 * arguments, pack them into a small struct and hand it with a step function to write_now, which
 * takes the lock and either joins the open transaction or begins and commits one around the step.
 * history_write_ok runs the same adding step without lock, begin or commit, so its caller supplies
 * them. history_write_error drops the failed work, logs the error in a fresh transaction and
 * leaves the handle reporting the first error.
 */
#include "exec/history_add.h"

#include <cstring>

#include "core/error_code.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"

namespace zeq {
namespace {

struct AddArgs {
  const HistoryRow* entry;
  const char* status;
};

// The same step serves entries added finished and entries begun as running; they differ in the
// status text alone. The open transaction's batch is passed on, or null when no transaction is
// open.
Outcome<uint64_t> add_under_token(void* argument, DatabaseHandle& token) {
  const auto* args = static_cast<const AddArgs*>(argument);
  if (args->entry == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  WriteBatch* keep = token.txn.open != 0 ? &token.txn.batch : nullptr;
  Outcome<uint64_t> sequence = history_begin(token.database, *args->entry, args->status, keep);
  if (!sequence.status.ok()) return sequence;
  token.last_error = 0;
  token.schema_changed = 1;
  return sequence;
}

struct FinishArgs {
  uint64_t sequence;
  const char* status;
  const char* summary;
  const char* reason;
};

// The answer's value is 0 on success, since finishing an entry makes no new sequence number.
Outcome<uint64_t> finish_under_token(void* argument, DatabaseHandle& token) {
  const auto* args = static_cast<const FinishArgs*>(argument);
  const Status s = history_finish(token.database, args->sequence, args->status, args->summary, args->reason);
  if (!s.ok()) return {s, 0};
  token.last_error = 0;
  return {status_ok(), 0};
}

// Holds the handle's lock for a scope, so each return in write_now releases it. The pending batch
// is settled before the exclusive lock is entered.
struct ZEQ_SCOPED_CAPABILITY LockedCall {
  DatabaseHandle& handle;
  explicit LockedCall(DatabaseHandle& h) ZEQ_ACQUIRE(h.lock) : handle(h) {
    settle_pending_batch(handle);
    exclusive_enter(handle);
    set_thread_minute_offset(handle);
  }
  ~LockedCall() ZEQ_RELEASE() { handle_lock_release(handle); }
};

// Guarantees a positive code: a last_error of 0 or below becomes internal_error, so a caller that
// returns the negated code cannot report success by accident.
int32_t stored_code(const DatabaseHandle& h) {
  return h.last_error > 0 ? h.last_error : static_cast<int32_t>(ErrorCode::internal_error);
}

// The write inside the caller's batch, else in a transaction of its own that
// commits before the call returns.
int64_t write_now(DatabaseHandle& h, void* args, Outcome<uint64_t> (*step)(void* argument, DatabaseHandle& token)) {
  if (h.read_only != 0) return run_under_write_token(&h, args, step);  // its refusal
  LockedCall locked(h);
  // Inside the caller's transaction the step runs alone: neither its success nor its failure
  // commits or rolls back here.
  if (h.txn.open != 0) return run_under_write_token(&h, args, step);
  const int32_t begun = begin_txn(&h);
  if (begun < 0) return begun;
  const int64_t result = run_under_write_token(&h, args, step);
  if (result < 0) {
    history_rollback_keeping(h);
    return result;
  }
  const int32_t committed = commit_with_callback(&h);
  if (committed < 0) {
    // The commit's code is read before the rollback and put back after it, so that the rollback
    // cannot change what the caller is told.
    const int32_t code = stored_code(h);
    history_rollback_keeping(h);
    h.last_error = code;
    return -code;
  }
  return result;
}

}  // namespace

// Does nothing unless there is something to undo: an open transaction, a failed commit or a gate
// still held.
void history_rollback_keeping(DatabaseHandle& h) {
  if (h.txn.open != 0 || h.scope.commit_failed != 0 || h.gate_held != 0) rollback_keeping_error(h);
}

int64_t history_add_impl(DatabaseHandle* handle, const HistoryRow& entry, const char* status) {
  if (!handle_valid(handle)) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  if (status == nullptr || std::strcmp(status, "running") == 0) {
    return store_error(handle, ErrorCode::invalid_argument, "%s",
                       "a history entry is added finished: its status is ok, error or refused");
  }
  AddArgs args{&entry, status};
  return write_now(*handle, &args, &add_under_token);
}

int64_t history_begin_impl(DatabaseHandle* handle, const HistoryRow& entry) {
  if (!handle_valid(handle)) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  AddArgs args{&entry, "running"};
  return write_now(*handle, &args, &add_under_token);
}

int32_t history_finish_impl(DatabaseHandle* handle, int64_t sequence, const char* status, const char* summary,
                            const char* reason) {
  if (!handle_valid(handle)) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  // The test comes before the cast to unsigned below, which would turn -1 into a huge sequence
  // number.
  if (sequence < 1) {
    return store_error(handle, ErrorCode::invalid_argument, "%s",
                       "a history entry's sequence number is 1 or more: use the one zeq_history_begin answered");
  }
  if (status == nullptr || std::strcmp(status, "running") == 0) {
    return store_error(handle, ErrorCode::invalid_argument, "%s",
                       "a history entry is finished as ok, error or refused");
  }
  FinishArgs args{static_cast<uint64_t>(sequence), status, summary, reason};
  const int64_t r = write_now(*handle, &args, &finish_under_token);
  // The missing entry gets a text that names its number only when the handle's message is still
  // empty; a message already written stays.
  if (r < 0 && handle->last_error == static_cast<int32_t>(ErrorCode::not_found) && handle->message[0] == 0) {
    store_error(handle, ErrorCode::not_found, "no history entry has the sequence number %lld",
                static_cast<long long>(sequence));
  }
  return r < 0 ? static_cast<int32_t>(r) : 0;
}

int64_t history_write_ok(DatabaseHandle& handle, const HistoryRow& entry, const char* status) {
  AddArgs args{&entry, status};
  return run_under_write_token(&handle, &args, &add_under_token);
}

int32_t history_write_error(DatabaseHandle& h, HistoryRow entry) {
  // Code, message and reason are copied first, because the rollback and the new write below use
  // the same handle. The entry is taken by value, so changing its kind and reason leaves the
  // caller's entry as it was.
  const int32_t code = stored_code(h);
  char saved[kHandleMessageBytes];
  std::memcpy(saved, h.message, sizeof saved);
  char reason[kHistoryTextMax + 1];
  const char* full = last_error_message_impl(&h);
  const uint32_t n = history_cut_length(full, std::strlen(full));
  std::memcpy(reason, full, n);
  reason[n] = 0;

  history_rollback_keeping(h);
  entry.kind = "error";
  if (reason[0] != 0) entry.reason = reason;
  if (h.read_only == 0 && begin_txn(&h) >= 0) {
    // A failure to log is rolled back and not reported: the caller still gets the code of the
    // failure that was to be logged.
    if (history_write_ok(h, entry, "error") < 0 || commit_with_callback(&h) < 0) history_rollback_keeping(h);
  }
  h.last_error = code;
  std::memcpy(h.message, saved, sizeof saved);
  return code;
}

}  // namespace zeq
