/*
 * Keeps one process-wide copy of the installed hooks, and creates commit hooks and frees them,
 * with what they own, through it.
 */
#include "storage/service_seams.h"

#include "core/memory.h"

namespace zeq {
namespace {

StorageServiceHooks g_hooks;

}  // namespace

void set_storage_service_hooks(const StorageServiceHooks& hooks) { g_hooks = hooks; }
const StorageServiceHooks& storage_service_hooks() { return g_hooks; }

CommitHook* new_commit_hook() { return mem_new<CommitHook>(); }

void free_commit_hook(CommitHook* hook) {
  if (hook == nullptr) return;
  if (hook->watch_entries != nullptr && g_hooks.free_watch_entry != nullptr) {
    // Each entry's own parts go before the array holding them; entry 2 starts at byte 2 * 1032 =
    // 2064.
    for (uint64_t i = 0; i < hook->watch_count; ++i) g_hooks.free_watch_entry(hook->watch_entries + i * kWatchEntryBytes);
  }
  mem_free(hook->watch_entries);
  mem_free(hook->owned_extra);
  mem_delete(hook);
}

}  // namespace zeq
