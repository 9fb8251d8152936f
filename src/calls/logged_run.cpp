#include "calls/logged_run.h"

#include <cstring>

#include "core/error_code.h"
#include "calls/exec_keys_run.h"
#include "calls/history_add.h"
#include "core/text_fold.h"
#include "exec/statement_prepare.h"
#include "exec/statement_worker.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"

namespace zeq {
namespace {

struct ZEQ_SCOPED_CAPABILITY LockedRun {
  DatabaseHandle& handle;
  explicit LockedRun(DatabaseHandle& h) ZEQ_ACQUIRE(h.lock) : handle(h) {
    settle_pending_batch(handle);
    exclusive_enter(handle);
    set_thread_minute_offset(handle);
  }
  ~LockedRun() ZEQ_RELEASE() { handle_lock_release(handle); }
};

constexpr const char* kReadOnlyText =
    "handle is read-only (zeq_open_readonly): mutations are rejected; open the database with zeq_open to write";

int32_t code_or_bug(const DatabaseHandle& h) {
  return h.last_error > 0 ? h.last_error : static_cast<int32_t>(ErrorCode::internal_error);
}

// The entry as logged: the statement text cut to what the log keeps when
// the host gave no statement of its own.
struct LoggedEntry {
  HistoryRow row;
  char text[kHistoryTextMax + 1];
  LoggedEntry(const HistoryRow& given, const char* statement, int32_t length) : row(given) {
    const uint64_t n = length < 0 ? std::strlen(statement) : static_cast<uint64_t>(length);
    const uint32_t kept = history_cut_length(statement, n);
    std::memcpy(text, statement, kept);
    text[kept] = 0;
    if (row.statement == nullptr) row.statement = text;
  }
};

// Whether the text may begin with a table/fill, which runs under the gate
// rather than a transaction: only a text that spells "fill" somewhere, in
// any case, is parsed to find out.
bool may_be_table_fill(const char* text, int32_t length) {
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (ascii_fold_equal(text + i, 4, "fill", 4)) {
      return dsl_text_is_table_fill(text, length);
    }
  }
  return false;
}

int32_t refuse_in_batch(DatabaseHandle& h) {
  return store_error(&h, ErrorCode::invalid_argument, "%s",
                     "a logged run commits its own transaction: call it outside the batch");
}

// The transaction (or, for a table/fill, the gate) the statement runs under.
int32_t open_run(DatabaseHandle& h, bool fill) {
  if (!fill) {
    const int32_t begun = begin_txn(&h);
    return begun < 0 ? -code_or_bug(h) : 0;
  }
  return pass_write_gate(&h) == GateResult::refused ? -code_or_bug(h) : 0;
}

// After the statement succeeded: its entry, its key when given, the commit.
int64_t finish_run(DatabaseHandle& h, const HistoryRow& entry, const char* key, int32_t result) {
  const int64_t logged = history_write_ok(h, entry, "ok");
  if (logged < 0) {
    history_rollback_keeping(h);
    return logged;
  }
  if (key != nullptr) {
    const Status recorded = exec_key_record(h, key, result);
    if (!recorded.ok()) {
      h.last_error = static_cast<int32_t>(recorded.code);
      history_rollback_keeping(h);
      return -static_cast<int64_t>(recorded.code);
    }
  }
  // A commit refused by a check of the statement's own rows (a duplicate
  // found at commit) is the statement's failure, logged as one.
  if (commit_with_callback(&h) < 0) {
    h.last_error = code_or_bug(h);
    return -history_write_error(h, entry);
  }
  return result;
}

int64_t run_logged(DatabaseHandle& h, const char* text, int32_t length, const HistoryRow& given, const char* key,
                   int32_t* replayed) {
  LockedRun locked(h);
  if (h.write.txn.open != 0) return refuse_in_batch(h);
  LoggedEntry entry(given, text, length);
  const bool fill = may_be_table_fill(text, length);
  const bool gate_before = h.write.gate_held != 0;
  const int32_t opened = open_run(h, fill);
  if (opened < 0) return opened;
  if (key != nullptr) {
    // Looked up under the gate, so a run of the same key elsewhere has
    // either committed (and is seen) or not begun.
    int64_t stored = 0;
    const int32_t found = exec_key_lookup(h, key, &stored);
    if (found != 0) {
      if (found < 0) h.last_error = code_or_bug(h);
      if (!fill) {
        history_rollback_keeping(h);
      } else if (!gate_before) {
        release_write_gate(h);
      }
      if (found < 0) return -h.last_error;
      if (replayed != nullptr) *replayed = 1;
      if (stored < 0) {
        const int64_t magnitude = -stored;
        h.last_error = magnitude <= INT32_MAX ? static_cast<int32_t>(magnitude) : 0;
      }
      return stored;
    }
  }
  const int32_t result = dsl_exec_worker(&h, text, length, nullptr, 0, 0);
  if (result < 0) {
    if (h.last_error == 0) h.last_error = -result;
    return -history_write_error(h, entry.row);
  }
  return finish_run(h, entry.row, key, result);
}

}  // namespace

int64_t logged_exec_impl(DatabaseHandle* handle, const char* text, int32_t length, const HistoryRow* entry) {
  if (!handle_valid(handle)) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  if (text == nullptr || entry == nullptr) return store_error(handle, ErrorCode::invalid_argument, nullptr);
  return run_logged(*handle, text, length, *entry, nullptr, nullptr);
}

int64_t logged_exec_keyed_impl(DatabaseHandle* handle, const char* text, int32_t length, const HistoryRow* entry,
                               const char* key, int32_t* replayed) {
  if (replayed != nullptr) *replayed = 0;
  if (key == nullptr || key[0] == '\0') return logged_exec_impl(handle, text, length, entry);
  if (!handle_valid(handle)) return -static_cast<int64_t>(ErrorCode::invalid_argument);
  if (text == nullptr || entry == nullptr) return store_error(handle, ErrorCode::invalid_argument, nullptr);
  if (handle->read_only != 0) return store_error(handle, ErrorCode::read_only, "%s", kReadOnlyText);
  return run_logged(*handle, text, length, *entry, key, replayed);
}

}  // namespace zeq
