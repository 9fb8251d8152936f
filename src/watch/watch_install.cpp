#include "watch/watch_install.h"

#include "handle/handle.h"
#include "handle/watch_hooks.h"
#include "table/change_capture.h"
#include "watch/watch_eval.h"
#include "watch/watch_registry.h"

namespace zeq {
namespace {

Status load_hook(DatabaseHandle& h, int32_t zone_minutes) { return load_watch_registry(h, zone_minutes); }

// A rolled-back transaction reports nothing: the registry comes back from
// _watches and every capture is emptied.
void rollback_hook(DatabaseHandle& h) {
  CommitHook* hook = h.database.commit_hook;
  if (hook == nullptr) return;
  // A registry the transaction left alone is what _watches holds.
  if (hook->changed != 0 || hook->reload_due != 0) (void)load_watch_registry(h, hook->zone_minutes);
  RowMapCache& cache = h.database.rowmaps;
  const uint64_t count = rowmap_cache_count(cache);
  for (uint64_t i = 0; i < count; ++i) {
    if (ChangeCapture* capture = change_capture_of(cache.rowmaps[i]); capture != nullptr) {
      empty_change_capture(*capture);
    }
  }
}

constexpr WatchHooks kHooks{&load_hook, &run_watches_at_commit, &rollback_hook};

}  // namespace

void install_watches() { set_watch_hooks(&kHooks); }

}  // namespace zeq
