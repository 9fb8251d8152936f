#include "watch/watch_services.h"

#include "handle/handle.h"
#include "table/change_capture.h"
#include "watch/watch_eval.h"
#include "watch/watch_registry.h"
#include "watch/watch_schema_upkeep.h"
#include "watch/watch_statements.h"

namespace zeq {
namespace {

Status load_registry(DatabaseHandle& h, int32_t zone_minutes) { return load_watch_registry(h, zone_minutes); }

// A rolled-back transaction reports nothing: the registry comes back from
// _watches and every capture is emptied.
void after_rollback(DatabaseHandle& h) {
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

// The statement road's check answers 0 or the negated code.
int32_t validate_create(DatabaseHandle& handle, const DdlPayload& payload) {
  WatchEntry entry{};
  const int32_t r = watch_create_validate(handle, payload, entry);
  free_compiled_condition(entry);
  return r;
}

constexpr WatchServices kWatchServices{
    &load_registry,   &run_watches_at_commit, &after_rollback,     &watch_create_exec,       &watch_drop_exec,
    &validate_create, &watch_list_text,       &drop_table_watches, &rename_table_in_watches, &rename_column_in_watches,
};

}  // namespace

const WatchServices* watch_services() { return &kWatchServices; }

}  // namespace zeq
