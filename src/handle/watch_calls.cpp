/*
 * Passes a handle's registry load, commit and rollback on to the functions in its watch services;
 * a null record or a null entry makes the call a no-op, and the load then answers a default
 * Status.
 */
#include "handle/watch_calls.h"

#include "handle/handle.h"

namespace zeq {

Status watch_load_registry(DatabaseHandle& handle, bool only_with_hook) {
  const WatchServices* watch = handle.services.watch;
  if (watch == nullptr || watch->load_registry == nullptr) return {};
  const CommitHook* hook = handle.database.commit_hook;
  if (only_with_hook && hook == nullptr) return {};
  // A commit hook's own zone takes precedence; the handle's zone serves only when no hook is set.
  return watch->load_registry(handle, hook != nullptr ? hook->zone_minutes : handle_zone_minutes(handle));
}

void watch_run_at_commit(DatabaseHandle& handle, bool schema_changed) {
  const WatchServices* watch = handle.services.watch;
  if (watch != nullptr && watch->run_at_commit != nullptr) watch->run_at_commit(handle, schema_changed);
}

void watch_after_rollback(DatabaseHandle& handle) {
  const WatchServices* watch = handle.services.watch;
  if (watch != nullptr && watch->after_rollback != nullptr) watch->after_rollback(handle);
}

}  // namespace zeq
