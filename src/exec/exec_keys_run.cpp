/*
 * Looks up and records the result of a keyed run in the _exec_keys table. Both operations hold the
 * handle's lock through a scope object, check the database and the key, and pass a heap scratch
 * buffer to the table code. The result is an integer outside but a double in the table, so the
 * lookup converts it back.
 */
#include "exec/exec_keys_run.h"

#include <cmath>
#include <cstring>

#include "core/memory.h"
#include "database/system_tables.h"
#include "handle/handle_lock.h"
#include "table/exec_keys.h"

namespace zeq {
namespace {

constexpr uint64_t kScratchBytes = 256 * 1024;

// The stored double back as a signed 64-bit result, truncated.
int64_t stored_result(double value) {
  if (!std::isfinite(value)) return 0;
  if (value >= 9.2233720368547758e18) return INT64_MAX;
  if (value <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// Settles the pending batch, then takes the lock, then sets the thread's zone. The destructor
// releases the lock on every return path.
struct LockedEntry {
  DatabaseHandle& handle;
  explicit LockedEntry(DatabaseHandle& h) : handle(h) {
    settle_pending_batch(handle);
    exclusive_enter(handle);
    set_thread_minute_offset(handle);
  }
  ~LockedEntry() { handle_lock_release(handle); }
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
      // A failed row map skips the allocation, so both failures meet in the null test below and
      // are reported as out of memory.
      uint8_t* scratch = rowmap.status.ok() ? static_cast<uint8_t*>(mem_alloc(kScratchBytes)) : nullptr;
      if (scratch == nullptr) {
        s = status_of(ErrorCode::out_of_memory);
      } else {
        const DateTimeParts never{};
        s = exec_keys_record(system_store(db), *rowmap.value, table.value, reinterpret_cast<const uint8_t*>(key),
                             static_cast<uint32_t>(strnlen(key, kExecKeyMaxBytes + 1)),
                             static_cast<double>(result), never, scratch)
                .status;
        mem_free(scratch);
      }
    }
  }
  // All failures above only set s, so the code is stored in the handle at this one place.
  if (!s.ok()) store_error(&handle, s.code, nullptr);
  return s;
}

}  // namespace zeq
