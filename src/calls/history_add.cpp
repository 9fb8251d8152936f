#include "calls/history_add.h"

#include <cstring>

#include "core/error_code.h"
#include "database/system_tables.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "handle/write_batch.h"
#include "rows/row_write_core.h"
#include "table/row_access.h"

namespace zeq {
namespace {

struct AddArgs {
  const HistoryRow* entry;
  const char* status;
};

// The pages of the log this transaction holds go to the file, so that the
// reads of its rows there (the search of a full log, a finish) see them.
Status flush_log_pages(TxnState& txn, uint16_t table_id) {
  WriteBatch& batch = txn.batch;
  for (uint32_t i = batch.slot_count; i-- > 0;) {
    if (batch.slot_tables[i] != table_id) continue;
    Status status = batch_flush_page(txn, batch.slot_page_numbers[i]);
    if (!status.ok()) return status;
  }
  return status_ok();
}

// Inside a transaction a new entry's row goes into the write batch, like any
// inserted row: its page is written once, at the commit that also lands the
// statement, and stays decoded for the next entry. A full log takes an old
// entry's place in the file's pages. There only an entry that made _history
// changes the schema: the commit finds the moved next id and row-map length
// against the transaction's snapshot, and watches need not compile again.
// Without a transaction (a table/fill's run) nothing else tells the commit.
Outcome<uint64_t> append_entry(DatabaseHandle& h, const HistoryRow& entry, const char* status) {
  if (h.write.txn.open == 0) {
    Outcome<uint64_t> sequence = history_begin(h.database, entry, status);
    if (sequence.status.ok()) h.write.schema_changed = 1;
    return sequence;
  }
  HistoryEntryCells cells;
  Status stored = history_entry_cells(h.database, entry, status, cells);
  if (!stored.ok()) return {stored, 0};
  if (cells.created) h.write.schema_changed = 1;
  Outcome<TableRowMap*> map = system_rowmap(h.database, cells.table_id);
  if (!map.status.ok()) return {map.status, 0};
  TableRowMap& rowmap = *map.value;
  uint64_t replaced = kHistoryAppend;
  if (history_log_full(*h.write.txn.holder, cells.table_id, rowmap)) {
    // The entry tried first is nearly always the one replaced: its page comes
    // into the batch before the search, which then reads it there.
    const RowMapEntry* first = rowmap_get(rowmap, cells.sequence % rowmap_entry_count(rowmap));
    if (first != nullptr && first->page != kRowMapNoPage)
      (void)batch_load_page(h.write.txn, cells.table_id, first->page);
    Outcome<uint64_t> found = history_row_to_replace(h.database, cells, rowmap, &h.write.overlay);
    if (!found.status.ok()) return {found.status, 0};
    replaced = found.value;
  }
  if (replaced == kHistoryAppend) {
    stored =
        write_row_to_batch(h.write.txn, rowmap, cells.table_id, cells.values, cells.states, cells.count, true).status;
  } else {
    Outcome<bool> rewritten = rewrite_row_in_batch(h.write.txn, rowmap, cells.table_id, replaced, cells.values,
                                                   cells.states, cells.count);
    stored = rewritten.status;
    if (stored.ok() && !rewritten.value) {
      // A wider text than the page holds: the stored row is updated in the
      // file, after the batch's pages of the log.
      stored = flush_log_pages(h.write.txn, cells.table_id);
      if (stored.ok()) {
        stored = update_row(h.database.file, h.database.header, h.database.catalog, h.database.schema, rowmap,
                            cells.table_id, replaced, cells.values, cells.states, cells.count, true);
      }
    }
  }
  if (!stored.ok()) return {stored, 0};
  history_entry_written(h.database, cells);
  return {status_ok(), cells.sequence};
}

Outcome<uint64_t> add_under_token(void* argument, DatabaseHandle& token) {
  const auto* args = static_cast<const AddArgs*>(argument);
  if (args->entry == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  Outcome<uint64_t> sequence = append_entry(token, *args->entry, args->status);
  if (!sequence.status.ok()) return sequence;
  token.last_error = 0;
  return sequence;
}

struct FinishArgs {
  uint64_t sequence;
  const char* status;
  const char* summary;
  const char* reason;
};

Outcome<uint64_t> finish_under_token(void* argument, DatabaseHandle& token) {
  const auto* args = static_cast<const FinishArgs*>(argument);
  if (token.write.txn.open != 0) {
    const TableLookup found = lookup_table_by_name(token.database.schema, "_history");
    if (found.found) {
      const Status flushed = flush_log_pages(token.write.txn, found.table->id);
      if (!flushed.ok()) return {flushed, 0};
    }
  }
  const Status s = history_finish(token.database, args->sequence, args->status, args->summary, args->reason);
  if (!s.ok()) return {s, 0};
  token.last_error = 0;
  return {status_ok(), 0};
}

struct ZEQ_SCOPED_CAPABILITY LockedCall {
  DatabaseHandle& handle;
  explicit LockedCall(DatabaseHandle& h) ZEQ_ACQUIRE(h.lock) : handle(h) {
    settle_pending_batch(handle);
    exclusive_enter(handle);
    set_thread_minute_offset(handle);
  }
  ~LockedCall() ZEQ_RELEASE() { handle_lock_release(handle); }
};

int32_t stored_code(const DatabaseHandle& h) {
  return h.last_error > 0 ? h.last_error : static_cast<int32_t>(ErrorCode::internal_error);
}

// The write inside the caller's batch, else in a transaction of its own that
// commits before the call returns.
int64_t write_now(DatabaseHandle& h, void* args, Outcome<uint64_t> (*step)(void* argument, DatabaseHandle& token)) {
  if (h.read_only != 0) return run_under_write_token(&h, args, step);  // its refusal
  LockedCall locked(h);
  if (h.write.txn.open != 0) return run_under_write_token(&h, args, step);
  const int32_t begun = begin_txn(&h);
  if (begun < 0) return begun;
  const int64_t result = run_under_write_token(&h, args, step);
  if (result < 0) {
    history_rollback_keeping(h);
    return result;
  }
  const int32_t committed = commit_with_callback(&h);
  if (committed < 0) {
    const int32_t code = stored_code(h);
    history_rollback_keeping(h);
    h.last_error = code;
    return -code;
  }
  return result;
}

}  // namespace

void history_rollback_keeping(DatabaseHandle& h) {
  if (h.write.txn.open != 0 || h.write.scope.commit_failed != 0 || h.write.gate_held != 0) rollback_keeping_error(h);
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
    if (history_write_ok(h, entry, "error") < 0 || commit_with_callback(&h) < 0) history_rollback_keeping(h);
  }
  h.last_error = code;
  std::memcpy(h.message, saved, sizeof saved);
  return code;
}

}  // namespace zeq
