// The database handle: the one record a host holds for an open database,
// and the handle's error state.
//
// The record begins with the open Database and keeps beside it what is the
// handle's own: the last error, the lock, the session identity, the file
// entry and path, and whether it is open and read-only. The rest of the
// per-handle state is held in records of the layers that own it, each in a
// header of its own that says who may touch it and what guards it:
//   settings    HandleSettings  settings_state.h   the host's choices
//   results     ResultList      result_list.h      the open results' list
//   reader      ReaderState     reader_state.h     row reads and the current row
//   view        ViewState       view_state.h       how current the view is
//   statements  StatementState  statement_state.h  the statement road
//   figures     RunFigures      run_figures.h      the last archive and import
//   batch       BatchState      batch_state.h      the row builder and its batch
//   write       WriteState      write_state.h      transaction, gate, failed commit
//   op          OpState         op_state.h         the host operation under way
// It is one accounted block made by handle_alloc and freed by handle_free;
// two handles of one file share only the process-wide OpenFileEntry.
//
// Invariants:
//  1. A handle is valid exactly when the pointer is not null and `open` is 1;
//     close clears `open` before the block is freed.
//  2. A transaction is open exactly when write.txn.open is 1. The sticky
//     abort is set only while a transaction is open and no implicit row batch
//     is pending, and only rollback_txn clears it.
//  3. The handle owns the reader page buffer, the path copy, the HandleLock
//     and the commit hook (through the Database record); close frees them.
//
// Threads: the handle's own fields are guarded by the handle's lock
// (handle_lock.h); each record's header says what guards it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "core/error_code.h"
#include "core/memory.h"
#include "handle/batch_state.h"
#include "handle/handle_services.h"
#include "handle/op_state.h"
#include "handle/reader_state.h"
#include "handle/result_list.h"
#include "handle/run_figures.h"
#include "handle/settings_state.h"
#include "handle/statement_state.h"
#include "handle/thread_safety.h"
#include "handle/view_state.h"
#include "handle/write_state.h"
#include "core/status.h"
#include "database/commit_unique_check.h"
#include "database/database.h"
#include "database/txn_records.h"
#include "storage/file_layer.h"
#include "storage/shared_page_cache.h"
#include "storage/snapshot.h"
#include "schema/row_cell_plan.h"
#include "table/page_minmax.h"
#include "table/page_source.h"
#include "table/unique_keys.h"
#include "zeq.h"

namespace zeq {

inline constexpr uint32_t kHandleMessageBytes = 256;

// The per-handle reader-writer lock that its owner thread may re-enter.
// Writers queue at the turnstile, and readers pass it on their way in, so a
// stream of readers cannot starve a writer.
struct ZEQ_CAPABILITY("handle lock") HandleLock {
  std::mutex turnstile;
  std::shared_mutex srw;
  std::atomic<uint32_t> owner{0};  // thread id of the exclusive holder; 0 none
  // Re-entries of the owner: touched only inside the exclusive hold.
  int32_t depth ZEQ_GUARDED_BY(this) = 0;
};

// Frees the builder's cells and leaves it with no row and no table.
void builder_clear(RowBuilder& builder);

struct DatabaseHandle {
  Database database;
  int32_t last_error = 0;
  char message[kHandleMessageBytes] = {};
  HandleLock* lock = nullptr;
  uint64_t session_id = 0;
  uint32_t session_slot = 0;
  OpenFileEntry* open_file = nullptr;
  char* path = nullptr;  // accounted copy
  uint8_t open = 0;
  uint8_t read_only = 0;
  HandleServices services;  // handle_services.h: who fills it, who calls it
  OpState op;
  HandleSettings settings;
  ResultList results;
  ReaderState reader;
  ViewState view;
  StatementState statements;
  RunFigures figures;
  BatchState batch;
  WriteState write;
};

// Gives back the cached page the current row may lie in; the view falls back
// to the handle's own buffer. Under the reader mutex, or with the handle no
// longer shared.
inline void release_reader_view(DatabaseHandle& h) {
  shared_page_release(&h.reader.lease);
  h.reader.view = h.reader.page;
}

// Memory relief for a call on the handle: when it consumes the raised
// pressure, the handle's statistics give back what their budget asks.
// True when it did.
inline bool handle_memory_relief(DatabaseHandle& h) {
  if (!memory_relief()) return false;
  if (h.services.stats_relieve != nullptr) h.services.stats_relieve(h.services.stats_manager);
  return true;
}

// ---- The reopen reserve ------------------------------------------------------------
//
// The rollback of a failed commit loads a fresh view of the file, and a
// rollback must not be refused for memory the write took meanwhile. So the
// bytes a fresh view costs are charged to the budget (charged only: nothing
// is allocated) when the write gate is taken, and given back just before the
// reload and whenever the gate goes.

// Notes what the view just loaded (not yet installed, or the handle's own)
// cost: the bytes charged since `before`, read before the load.
void note_view_cost(DatabaseHandle& handle, const Database& view, uint64_t before);
inline uint64_t view_cost_mark() { return memory_budget().in_use.load(std::memory_order_relaxed); }
// Charges the reserve unless it is held; false when the budget refuses it.
bool hold_reopen_reserve(DatabaseHandle& handle);
void give_back_reopen_reserve(DatabaseHandle& handle);

// ---- Allocation ----------------------------------------------------------------

// A zeroed handle with its allocation values; null when memory is refused.
DatabaseHandle* handle_alloc();
// Frees the block (the caller closed what it owns); nothing for null.
void handle_free(DatabaseHandle* handle);
inline bool handle_valid(const DatabaseHandle* handle) { return handle != nullptr && handle->open == 1; }

// Frees the key sets, buffer and id ranges of the builder streak's lookups
// and zeroes the state.
void free_insert_lookups(InsertLookupState& state);
// The builder streak's implicit batch ends (committed or rolled back): no
// batch pending, no streak, its lookups freed.
void end_insert_streak(DatabaseHandle& handle);

// The handle's process or session lease owner.
uint32_t handle_lease_owner(const DatabaseHandle& handle);
// The effective zone: the override when set, else the database's.
int32_t handle_zone_minutes(const DatabaseHandle& handle);

// ---- Errors --------------------------------------------------------------------

// Stores a code and a printf message (cut to 255 bytes; null or "" empty) and
// applies the sticky abort; nothing for an invalid handle. Answers -code.
int32_t store_error(DatabaseHandle* handle, ErrorCode code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The body of zeq_set_last_error: -code without storing for an invalid
// handle, -10001 for a negative or unknown code.
int32_t set_last_error(DatabaseHandle* handle, int32_t code, const char* message);
// Sets the sticky abort when the rule holds for the code.
void apply_sticky_abort(DatabaseHandle& handle, int32_t code);
bool is_aborting_code(int32_t code);
// The message to show: the handle's text, else the thread's for its code,
// else the catalogue's, else "an error code ZEQ does not know".
const char* last_error_text(const DatabaseHandle* handle, int32_t code);
// The full order of sources of zeq_last_error_message, the out-of-memory
// text formatted into the handle's message.
const char* last_error_message_impl(DatabaseHandle* handle);

// ---- Process-wide ---------------------------------------------------------------

void set_write_gate_timeout_ms(int32_t ms);
uint32_t write_gate_timeout_ms();
void set_last_open_error(int32_t code);
int32_t last_open_error();
// The out-of-memory text of the budget now, into the buffer (256 bytes).
void format_out_of_memory(char* buffer, uint32_t capacity);
const char* last_open_error_message_impl();

}  // namespace zeq
