#include "database/txn_records.h"

#include "core/memory.h"

namespace zeq {
CommitHook* new_commit_hook() { return mem_new<CommitHook>(); }

void free_commit_hook(CommitHook* hook) {
  if (hook == nullptr) return;
  mem_free(hook->watch_entries);
  mem_free(hook->owned_extra);
  mem_delete(hook);
}

}  // namespace zeq
