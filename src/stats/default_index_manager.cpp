#include "stats/default_index_manager.h"

#include "stats/pruning_hooks.h"
#include "stats/stats_build.h"
#include "stats/stats_manager.h"
#include "stats/stats_persist.h"
#include "stats/unique_index_store.h"

namespace zeq {
namespace {

void forget_column(void* manager, uint16_t table, uint16_t column) {
  column_stats_forget(static_cast<StatsManager*>(manager), table, column);
}

void refresh_table(void* manager, uint16_t table) {
  (void)stats_refresh_table(static_cast<StatsManager*>(manager), table);
}

void close_manager(void* manager) {
  StatsManager* m = static_cast<StatsManager*>(manager);
  if (m != nullptr) stats_detach_key_indexes(m, &m->handle->write.unique_keys);
  stats_close_saving(m);
}
void on_query_run(void* manager, const FormTokenSet* form, uint64_t visited, uint64_t returned, uint64_t ms,
                  const SelectivitySummary* filter) {
  if (form != nullptr) record_query_run(static_cast<StatsManager*>(manager), *form, visited, returned, ms, filter);
}

void relieve(void* manager) {
  StatsManager* m = static_cast<StatsManager*>(manager);
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  stats_enforce_budget(m, 0);
}

}  // namespace

bool default_index_manager(DatabaseHandle& handle, ZeqIndexManager* out) {
  StatsManager* m = handle_stats(handle);
  if (out == nullptr || m == nullptr) return false;
  stats_hook_table(m, out);
  return true;
}

void fill_stats_services(DatabaseHandle& handle) {
  if (handle.services.stats_manager == nullptr) {
    StatsManager* m = stats_open(handle);
    if (m != nullptr) {
      stats_attach_sidecar(m, handle.path, handle.database.header.file_id);
      handle.services.stats_manager_free = &close_manager;
      m->page_read.user = m;
      m->page_read.callback = &on_page_read;
      m->predicate = stats_predicate_hook(m);
      handle.services.stats_predicate_hook = &m->predicate;
      m->run_hook.user = m;
      m->run_hook.callback = &on_query_run;
      handle.services.stats_query_run_hook = &m->run_hook;
      handle.services.stats_forget_column = &forget_column;
      handle.services.stats_refresh_table = &refresh_table;
      handle.services.stats_relieve = &relieve;
      stats_attach_key_indexes(m, &handle.write.unique_keys);
    }
  }
  handle.services.index_manager_installed = default_index_manager(handle, &handle.services.index_manager) ? 1 : 0;
  if (handle.services.index_manager_installed == 0) handle.services.index_manager = ZeqIndexManager{};
}

}  // namespace zeq
