/*
 * Remembers the number a statement answered under a caller's key, so that a repeat with the same
 * key gets that number back and the text does not run again. exec_text_keyed opens a transaction,
 * asks exec_key_lookup and, on a miss, runs the text and calls exec_key_record before it commits.
 * The three take the handle's lock through LockedEntry, and the nested holds keep lookup, run and
 * record together as one step. The number is stored as a double, and stored_result turns it back.
 */
#include "calls/exec_keys_run.h"

#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "exec/statement_worker.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "systables/exec_keys.h"

namespace zeq {
namespace {

constexpr uint64_t kScratchBytes = 256 * 1024;

// The stored double back as a signed 64-bit result, truncated.
int64_t stored_result(double value) {
  // The limits are 2^63 and its negative, tested first because casting a double outside the 64-bit
  // range is undefined. INT64_MAX itself has no exact double, hence >= against 2^63. Inside the
  // range 2.9 gives 2 and -2.9 gives -2; NaN and the infinities give 0.
  if (!std::isfinite(value)) return 0;
  if (value >= 9.2233720368547758e18) return INT64_MAX;
  if (value <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// The pending batch is settled before the exclusive lock is entered. The destructor gives back one
// hold of the lock and leaves the thread's zone as set.
struct ZEQ_SCOPED_CAPABILITY LockedEntry {
  DatabaseHandle& handle;
  explicit LockedEntry(DatabaseHandle& h) ZEQ_ACQUIRE(h.lock) : handle(h) {
    settle_pending_batch(handle);
    exclusive_enter(handle);
    set_thread_minute_offset(handle);
  }
  ~LockedEntry() ZEQ_RELEASE() { handle_lock_release(handle); }
};

}  // namespace

int32_t exec_key_lookup(DatabaseHandle& handle, const char* key, int64_t* result) {
  LockedEntry entry(handle);
  Database& db = handle.database;
  if (!db.open) return store_error(&handle, ErrorCode::wrong_state, nullptr);
  if (key == nullptr) return store_error(&handle, ErrorCode::invalid_argument, nullptr);
  const TableRecord* table = schema_table_by_name(static_cast<const Schema&>(db.schema), "_exec_keys");
  if (table == nullptr) return 0;
  const uint16_t table_id = table->id;
  Outcome<TableRowMap*> rowmap = system_rowmap(db, table_id);
  if (!rowmap.status.ok()) return store_error(&handle, ErrorCode::out_of_memory, nullptr);
  uint8_t* scratch = static_cast<uint8_t*>(mem_alloc(kScratchBytes));
  if (scratch == nullptr) return store_error(&handle, ErrorCode::out_of_memory, nullptr);
  // The key is measured up to 129 bytes, one past the limit, so an overlong key arrives as 129 and
  // is not mistaken for one of exactly 128.
  const ExecKeyFound found = exec_keys_find(system_store(db), *rowmap.value, table_id,
                                            reinterpret_cast<const uint8_t*>(key),
                                            static_cast<uint32_t>(strnlen(key, kExecKeyMaxBytes + 1)), scratch);
  mem_free(scratch);
  if (!found.status.ok()) return store_error(&handle, found.status.code, nullptr);
  if (!found.found) return 0;
  if (result != nullptr) *result = stored_result(found.value);
  return 1;
}

Status exec_key_record(DatabaseHandle& handle, const char* key, int64_t result) {
  LockedEntry entry(handle);
  Database& db = handle.database;
  Status s = status_ok();
  if (!db.open) {
    s = status_of(ErrorCode::wrong_state);
  } else if (key == nullptr) {
    s = status_of(ErrorCode::invalid_argument);
  } else {
    Outcome<uint16_t> table = ensure_exec_keys_table(db);
    if (!table.status.ok()) {
      s = table.status;
    } else {
      Outcome<TableRowMap*> rowmap = system_rowmap(db, table.value);
      // A failed row map leaves scratch null too, so both failures end as out_of_memory below.
      uint8_t* scratch = rowmap.status.ok() ? static_cast<uint8_t*>(mem_alloc(kScratchBytes)) : nullptr;
      if (scratch == nullptr) {
        s = status_of(ErrorCode::out_of_memory);
      } else {
        const DateTimeParts never{};
        // A double holds whole numbers exactly up to 2^53, so the 32-bit results that
        // exec_text_keyed records come back unchanged.
        s = exec_keys_record(system_store(db), *rowmap.value, table.value, reinterpret_cast<const uint8_t*>(key),
                             static_cast<uint32_t>(strnlen(key, kExecKeyMaxBytes + 1)), static_cast<double>(result),
                             never, scratch)
                .status;
        mem_free(scratch);
      }
    }
  }
  if (!s.ok()) store_error(&handle, s.code, nullptr);
  return s;
}

int64_t exec_text_keyed(DatabaseHandle* handle, const char* text, int32_t length, const char* key, int32_t* replayed) {
  if (replayed != nullptr) *replayed = 0;
  if (!handle_valid(handle)) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  if (text == nullptr) return store_error(&h, ErrorCode::invalid_argument, nullptr);
  if (key == nullptr || key[0] == '\0') return dsl_exec_worker(&h, text, length, nullptr, 0, 0);
  if (h.read_only != 0) {
    return store_error(&h, ErrorCode::read_only,
                       "handle is read-only (zeq_open_readonly): mutations are rejected; open the database with "
                       "zeq_open to write");
  }
  // Taken before the transaction test, so no other thread can open one between the test and
  // begin_txn.
  LockedEntry entry(h);
  if (h.write.txn.open != 0) {
    return store_error(&h, ErrorCode::wrong_state,
                       "a keyed run commits its own transaction: call it outside the batch");
  }
  const int32_t begun = begin_txn(&h);
  if (begun < 0) return begun;
  int64_t stored = 0;
  const int32_t found = exec_key_lookup(h, key, &stored);
  // A hit and a failed lookup both end the transaction here, before the text has run.
  if (found != 0) {
    rollback_keeping_error(h);
    if (found < 0) return found;
    if (replayed != nullptr) *replayed = 1;
    // A stored -10001 sets last_error to 10001; a magnitude that does not fit 32 bits sets 0.
    if (stored < 0) {
      const int64_t magnitude = -stored;
      h.last_error = magnitude <= INT32_MAX ? static_cast<int32_t>(magnitude) : 0;
    }
    return stored;
  }
  const int32_t result = dsl_exec_worker(&h, text, length, nullptr, 0, 0);
  // A failed run is not recorded, so the same key can be tried again.
  if (result < 0) {
    h.last_error = -result;
    rollback_keeping_error(h);
    return result;
  }
  const Status recorded = exec_key_record(h, key, result);
  if (!recorded.ok()) {
    h.last_error = static_cast<int32_t>(recorded.code);
    rollback_keeping_error(h);
    return -static_cast<int32_t>(recorded.code);
  }
  const int32_t committed = commit_with_callback(&h);
  if (committed < 0) {
    h.last_error = -committed;
    // A failed commit may already have closed the transaction, so it is rolled back only while
    // still open.
    if (h.write.txn.open != 0) rollback_keeping_error(h);
    return committed;
  }
  return result;
}

}  // namespace zeq
