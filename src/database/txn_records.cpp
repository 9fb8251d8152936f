#include "database/txn_records.h"

#include "core/memory.h"

namespace zeq {
CommitHook* new_commit_hook() { return mem_new<CommitHook>(); }

void free_commit_hook(CommitHook* hook) {
  if (hook == nullptr) return;
  if (hook->release_entries != nullptr) hook->release_entries(hook);
  mem_free(hook->entries);
  mem_free(hook->events);
  mem_delete(hook);
}

}  // namespace zeq
