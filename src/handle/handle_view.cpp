/*
 * Brings a handle's view in line with the file, either in place or by opening a fresh Database and
 * installing it over the old one. Reload and reopen share that second path: the fresh view is
 * opened first, and only when that succeeds are the builder and the old view given up. Refresh and
 * reload settle a pending row batch before they lock; the reopen expects the lock to be held.
 */
#include "handle/handle_view.h"

#include <cstring>

#include "core/memory.h"
#include "handle/handle_lock.h"

namespace zeq {

char* dup_cstring(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(mem_alloc(n + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n + 1);
  return copy;
}

int32_t refresh_handle(DatabaseHandle* handle) {
  if (!handle_valid(handle)) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  if (handle->path == nullptr) return 0;
  // Settling comes before exclusive_enter because the settle takes the handle's lock itself.
  if (const int32_t settled = settle_pending_batch(*handle); settled < 0) return settled;
  exclusive_enter(*handle);
  const int32_t result = refresh_if_changed(*handle);
  handle_lock_release(*handle);
  return result;
}

int32_t reload_handle(DatabaseHandle* handle, const char* path) {
  if (!handle_valid(handle) || path == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  DatabaseHandle& h = *handle;
  if (const int32_t settled = settle_pending_batch(h); settled < 0) return settled;
  exclusive_enter(h);
  int32_t result = 0;
  // Tested again under the lock, since the settle ran before it was taken and another thread may
  // have begun new work in between.
  if (h.write.txn.open != 0 || h.batch.pending_batch != 0 || h.write.scope.snapshot.active != 0 ||
      h.write.scope.commit_failed != 0) {
    result = store_error(&h, ErrorCode::wrong_state,
                         "reload refused: a batch, a row batch, a schema change or a failed commit is pending on "
                         "this handle; commit or roll it back first");
    handle_lock_release(h);
    return result;
  }
  // The path is copied before anything changes, so refused memory or a file that will not open
  // leaves the old view and path in use.
  char* copy = dup_cstring(path);
  Database fresh;
  const uint64_t mark = view_cost_mark();
  Status status = copy != nullptr ? open_database(path, h.read_only != 0, &fresh) : status_of(ErrorCode::out_of_memory);
  if (status.ok()) note_view_cost(h, fresh, mark);
  if (!status.ok()) {
    mem_free(copy);
    result = store_view_status(h, status);
    handle_lock_release(h);
    return result;
  }
  builder_clear(h.batch.builder);
  // The gate is released while the old file record still exists; install_view closes that record.
  release_write_gate(h);
  const Status loaded = install_view(h, fresh);
  release_open_file(h.open_file);
  h.open_file = register_open_file(h.database.file);
  mem_free(h.path);
  h.path = copy;
  h.write.gate_held = 0;
  h.write.schema_changed = 0;
  h.last_error = 0;
  h.message[0] = 0;
  clear_thread_last_error();
  // Stored after the errors were cleared, or the load's failure would be wiped. The handle already
  // stands on the new path by then.
  if (!loaded.ok()) result = store_view_status(h, loaded);
  handle_lock_release(h);
  return result;
}

int32_t reopen_handle_record(DatabaseHandle& handle) {
  if (handle.path == nullptr) return store_error(&handle, ErrorCode::internal_error, "%s", "");
  // The bytes held for this since the write began are what the load takes.
  give_back_reopen_reserve(handle);
  Database fresh;
  const uint64_t mark = view_cost_mark();
  Status status = open_database(handle.path, handle.read_only != 0, &fresh);
  if (status.ok()) note_view_cost(handle, fresh, mark);
  if (!status.ok()) {
    // Held again, when it can be, for the next try.
    if (handle.write.gate_held != 0) (void)hold_reopen_reserve(handle);
    // Only the first failure is recorded: if a commit failed and this reopen fails too, the
    // commit's code stays.
    if (handle.write.scope.commit_failed == 0) {
      handle.write.scope.commit_failed = 1;
      handle.write.scope.commit_failed_code = static_cast<int32_t>(status.code);
    }
    handle.write.needs_reopen = 1;
    return store_view_status(handle, status);
  }
  builder_clear(handle.batch.builder);
  // The writer byte belongs to the old file record, which install_view closes.
  handle.write.writer_byte_held = 0;
  const Status loaded = install_view(handle, fresh);
  // These marks describe the write that was given up with the old view, so they are reset even
  // when the load reports an error.
  handle.write.locked_table_count = 0;
  handle.write.locked_conflict = 0;
  handle.write.schema_changed = 0;
  handle.write.scope.commit_failed = 0;
  handle.write.scope.commit_failed_code = 0;
  handle.write.needs_reopen = 0;
  handle.write.failed_commit_restored = 0;
  return loaded.ok() ? 0 : store_view_status(handle, loaded);
}

}  // namespace zeq
