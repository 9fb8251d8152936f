/*
 * Creates and destroys database handles and holds what they share: the memory reserve for loading
 * the view again, the insert streak's cleanup and the error state. An error is stored as a code
 * plus optional text, and storing one may also mark the open transaction as aborted. Readers of
 * the error prefer the handle's own text, then the thread's text for the same code, then the
 * catalogue's. The last open error is one process-wide code, kept outside any handle because a
 * failed open leaves none to ask.
 */
#include "handle/handle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/page_codec.h"

namespace zeq {

namespace {

std::atomic<int32_t> g_last_open_error{0};
// Per thread, so the text one thread was handed is not overwritten by another thread's failed
// open.
thread_local char t_open_message[kHandleMessageBytes];

void copy_message(DatabaseHandle& handle, const char* text) {
  if (text == nullptr) {
    handle.message[0] = 0;
    return;
  }
  size_t n = std::strlen(text);
  if (n > kHandleMessageBytes - 1) n = kHandleMessageBytes - 1;
  // memmove, since the text may be the handle's own message, as last_error_text returns it.
  std::memmove(handle.message, text, n);
  handle.message[n] = 0;
}

// What a table and a catalog entry add to a loaded view, at most: the
// table's record, columns and row-map slot; the entry and its index.
constexpr uint64_t kReserveBytesPerTable = 16384;
constexpr uint64_t kReserveBytesPerEntry = 128;

}  // namespace

DatabaseHandle* handle_alloc() {
  init_memory_budget();
  void* block = mem_alloc(sizeof(DatabaseHandle));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(DatabaseHandle));
  // Built in place in an accounted block, so handle_free must run the destructor by hand and
  // return the block with mem_free.
  auto* handle = new (block) DatabaseHandle();
  handle->view.last_check.store(platform::tick_ms(), std::memory_order_relaxed);
  return handle;
}

void note_view_cost(DatabaseHandle& h, const Database& view, uint64_t before) {
  const uint64_t now = memory_budget().in_use.load(std::memory_order_relaxed);
  // Other threads allocate meanwhile: the figure is an estimate, and a
  // smaller one than the last is not believed.
  const uint64_t cost = now > before ? now - before : 0;
  // Only the byte figure keeps its maximum; the table and entry counts below always follow the
  // latest view, because hold_reopen_reserve measures growth from them.
  h.write.view_bytes = cost > h.write.view_bytes ? cost : h.write.view_bytes;
  h.write.view_tables = view.schema.table_count;
  h.write.view_entries = catalog_entry_count(view.catalog);
}

// Sets memory aside in the budget so that the view can be loaded again later. True also when a
// reserve is already held or the handle has no path; false when the budget refuses, and then
// nothing is recorded.
bool hold_reopen_reserve(DatabaseHandle& h) {
  if (h.write.reopen_reserve != 0 || h.path == nullptr) return true;
  // The view as measured, grown by what was added since, a quarter more for
  // what the measure missed, and the page buffers the load reads through.
  const uint32_t tables = h.database.schema.table_count;
  const uint32_t entries = catalog_entry_count(h.database.catalog);
  // With 1000000 bytes measured at 10 tables and 12 tables now, this gives 1250000 plus two pages,
  // and the next line adds 2 * 16384 = 32768. Growth is added only when the count rose, since the
  // unsigned difference would wrap.
  uint64_t bytes = h.write.view_bytes + h.write.view_bytes / 4 + 2 * kPageBytes;
  if (tables > h.write.view_tables) bytes += uint64_t{tables - h.write.view_tables} * kReserveBytesPerTable;
  if (entries > h.write.view_entries) bytes += uint64_t{entries - h.write.view_entries} * kReserveBytesPerEntry;
  if (!mem_reserve(bytes)) return false;
  h.write.reopen_reserve = bytes;
  return true;
}

void give_back_reopen_reserve(DatabaseHandle& h) {
  if (h.write.reopen_reserve == 0) return;
  mem_release(h.write.reopen_reserve);
  // Zeroed so that a second call releases nothing; handle_free calls this whether or not a reserve
  // is held.
  h.write.reopen_reserve = 0;
}

// Everything the handle owns through its fields goes first, while those fields can still be read;
// the destructor and the block itself come last.
void handle_free(DatabaseHandle* handle) {
  if (handle == nullptr) return;
  give_back_reopen_reserve(*handle);
  for (uint32_t i = 0; i < handle->statements.deferred_count; ++i) mem_free(handle->statements.deferred_frees[i]);
  mem_free(handle->statements.deferred_frees);
  if (handle->services.stats_manager_free != nullptr)
    handle->services.stats_manager_free(handle->services.stats_manager);
  unique_cache_free(&handle->write.unique_keys);
  handle->~DatabaseHandle();
  mem_free(handle);
}

// A session id of 0 means there is none, and the lease is then owned in the name of the process.
uint32_t handle_lease_owner(const DatabaseHandle& handle) {
  if (handle.session_id != 0) return lease_owner_for_session(handle.session_id);
  return lease_owner_for_process(platform::current_process_id());
}

// Goes through all the slots, not just the first lookup_count. The reset at the end drops the
// freed pointers, so the state can be filled or freed again.
void free_insert_lookups(InsertLookupState& state) {
  for (uint32_t i = 0; i < kInsertLookupColumns; ++i) unique_set_free(&state.lookups[i].keys);
  unique_set_free(&state.group_keys);
  mem_free(state.group_key_buffer);
  page_minmax_free(&state.id_probe.set);
  state = InsertLookupState{};
}

void end_insert_streak(DatabaseHandle& handle) {
  // From here on an aborting error marks an open transaction again; apply_sticky_abort holds back
  // while this is set.
  handle.batch.pending_batch = 0;
  handle.batch.insert_streak = 0;
  free_insert_lookups(handle.batch.lookups);
}

int32_t handle_zone_minutes(const DatabaseHandle& handle) {
  // The flag decides, not the value, because an override of 0 minutes is a zone like the others.
  if (handle.settings.zone_override_set != 0) return handle.settings.zone_override;
  return handle.database.header.zone_minutes;
}

// ---- Errors ------------------------------------------------------------------------

bool is_aborting_code(int32_t code) {
  // Takes the positive code. 90001 is aborting; 80001 falls between the ranges and leaves the
  // transaction usable.
  return (code >= 40000 && code <= 59999) || (code >= 70000 && code <= 79999) || (code >= 90000 && code <= 99999);
}

void apply_sticky_abort(DatabaseHandle& handle, int32_t code) {
  // Needs an open transaction that is not the implicit row batch. The first aborting code stays:
  // later errors change last_error but not aborting_code.
  if (code == 0 || handle.write.txn.open == 0 || handle.batch.pending_batch != 0 || handle.write.aborted != 0) return;
  if (!is_aborting_code(code)) return;
  handle.write.aborted = 1;
  handle.write.aborting_code = code;
}

int32_t store_error(DatabaseHandle* handle, ErrorCode code, const char* format, ...) {
  const int32_t value = static_cast<int32_t>(code);
  // The negated code comes back even for an invalid handle, so callers can return this call's
  // result directly.
  if (!handle_valid(handle)) return -value;
  handle->last_error = value;
  // Without a format the old text is cleared, or it would be shown with the new code.
  // last_error_message_impl then finds a text from the code alone.
  if (format == nullptr || format[0] == 0) {
    handle->message[0] = 0;
  } else {
    va_list args;
    va_start(args, format);
    std::vsnprintf(handle->message, kHandleMessageBytes, format, args);
    va_end(args);
  }
  apply_sticky_abort(*handle, value);
  return -value;
}

int32_t set_last_error(DatabaseHandle* handle, int32_t code, const char* message) {
  if (!handle_valid(handle)) return -code;
  // An unknown or negative code is turned away before anything is stored, so the handle's previous
  // error stays.
  if (code < 0 || !is_known_error_code(static_cast<uint32_t>(code)))
    return -static_cast<int32_t>(ErrorCode::invalid_argument);
  handle->last_error = code;
  copy_message(*handle, message);
  apply_sticky_abort(*handle, code);
  return -code;
}

const char* last_error_text(const DatabaseHandle* handle, int32_t code) {
  if (handle != nullptr && handle->message[0] != 0) return handle->message;
  const ThreadLastError& thread = thread_last_error();
  if (code != 0 && static_cast<uint32_t>(code) == thread.code) return thread.message;
  if (code >= 0 && is_known_error_code(static_cast<uint32_t>(code))) {
    return error_message(static_cast<ErrorCode>(code));
  }
  return "an error code ZEQ does not know";
}

// The figures are those of the moment of the call, not of the allocation that failed. A limit of 0
// means none is set, and the text then blames the machine.
void format_out_of_memory(char* buffer, uint32_t capacity) {
  const MemoryInfo info = memory_info();
  const char* source = memory_limit_source_name(static_cast<uint32_t>(info.limit_source));
  if (info.limit != 0) {
    std::snprintf(buffer, capacity,
                  "out of memory: %llu bytes in use of %llu (%s), %llu allocation(s) refused by the limit — close "
                  "cursors or roll back, retry with less, or raise the limit",
                  static_cast<unsigned long long>(info.in_use), static_cast<unsigned long long>(info.limit), source,
                  static_cast<unsigned long long>(info.refusals));
  } else {
    std::snprintf(buffer, capacity,
                  "out of memory: %llu bytes in use, %s — the machine refused; close cursors or roll back and retry "
                  "with less",
                  static_cast<unsigned long long>(info.in_use), source);
  }
}

const char* last_error_message_impl(DatabaseHandle* handle) {
  if (!handle_valid(handle)) return "invalid handle";
  if (handle->message[0] != 0) return handle->message;
  const ThreadLastError& thread = thread_last_error();
  const int32_t code = handle->last_error;
  // With no error on the handle, one left on the thread is shown; failing that, the empty message.
  if (code == 0) return thread.code != 0 ? thread.message : handle->message;
  if (static_cast<uint32_t>(code) == thread.code) return thread.message;
  if (code == static_cast<int32_t>(ErrorCode::out_of_memory)) {
    // Written into the handle's message, so asking again returns the same figures until another
    // error is stored.
    format_out_of_memory(handle->message, kHandleMessageBytes);
    return handle->message;
  }
  if (code > 0 && is_known_error_code(static_cast<uint32_t>(code))) return error_message(static_cast<ErrorCode>(code));
  return "an error code ZEQ does not know";
}

// ---- Process-wide -------------------------------------------------------------------

// The gate timeout bounds the file's lock waits as well: the storage layer
// keeps the one value.
void set_write_gate_timeout_ms(int32_t ms) { set_lock_wait_limit_ms(ms <= 0 ? 0 : static_cast<uint32_t>(ms)); }

uint32_t write_gate_timeout_ms() { return lock_wait_limit_ms(); }

void set_last_open_error(int32_t code) { g_last_open_error.store(code, std::memory_order_relaxed); }
int32_t last_open_error() { return g_last_open_error.load(std::memory_order_relaxed); }

const char* last_open_error_message_impl() {
  const int32_t code = last_open_error();
  if (code == 0) return "";
  const ThreadLastError& thread = thread_last_error();
  // The code is process-wide but the message is the thread's, so the text is used only when the
  // codes agree; the failed open may have been another thread's.
  if (static_cast<uint32_t>(code) == thread.code) return thread.message;
  if (code == static_cast<int32_t>(ErrorCode::out_of_memory)) {
    format_out_of_memory(t_open_message, kHandleMessageBytes);
    return t_open_message;
  }
  if (code > 0 && is_known_error_code(static_cast<uint32_t>(code))) return error_message(static_cast<ErrorCode>(code));
  return "an error code ZEQ does not know";
}

// Frees the cell buffers, which the builder owns; the value pointers are only dropped. table_slot
// keeps its number, as it is a hint that is checked before use.
void builder_clear(RowBuilder& builder) {
  for (uint32_t i = 0; i < kBuilderColumns; ++i) {
    mem_free(builder.cells[i]);
    builder.cells[i] = nullptr;
    builder.values[i] = nullptr;
    builder.states[i] = 2;
    builder.cell_sizes[i] = 0;
  }
  builder.column_count = 0;
  builder.table_id = 0;
  builder.rowmap = nullptr;
  builder.id_tested = 0;
  builder.id_column = -1;
}

}  // namespace zeq
