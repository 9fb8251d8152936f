/*
 * Routes a handle's registry load, commit and rollback to one process-wide table of functions held
 * in an atomic pointer. A null table or a null entry makes the call a no-op, and the load then
 * answers a default Status.
 */
#include "handle/watch_hooks.h"

#include <atomic>

#include "handle/handle.h"

namespace zeq {
namespace {
std::atomic<const WatchHooks*> g_watch_hooks{nullptr};
}  // namespace

// Only the pointer is stored, so the table must outlive its use. The release store pairs with the
// acquire load in watch_hooks, so a reader that sees the pointer also sees the entries filled in
// before it.
void set_watch_hooks(const WatchHooks* hooks) { g_watch_hooks.store(hooks, std::memory_order_release); }

const WatchHooks* watch_hooks() { return g_watch_hooks.load(std::memory_order_acquire); }

Status watch_load_registry(DatabaseHandle& handle, bool only_with_hook) {
  const WatchHooks* hooks = watch_hooks();
  if (hooks == nullptr || hooks->load_registry == nullptr) return {};
  const CommitHook* hook = handle.database.commit_hook;
  if (only_with_hook && hook == nullptr) return {};
  return hooks->load_registry(handle, hook != nullptr ? hook->zone_minutes : handle_zone_minutes(handle));
}

void watch_run_at_commit(DatabaseHandle& handle, bool schema_changed) {
  const WatchHooks* hooks = watch_hooks();
  if (hooks != nullptr && hooks->run_at_commit != nullptr) hooks->run_at_commit(handle, schema_changed);
}

void watch_after_rollback(DatabaseHandle& handle) {
  const WatchHooks* hooks = watch_hooks();
  if (hooks != nullptr && hooks->after_rollback != nullptr) hooks->after_rollback(handle);
}

}  // namespace zeq
