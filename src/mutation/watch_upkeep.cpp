#include "mutation/watch_upkeep.h"

#include <atomic>

namespace zeq {
namespace {

std::atomic<const WatchUpkeepBodies*> g_bodies{nullptr};

}  // namespace

void set_watch_upkeep_bodies(const WatchUpkeepBodies* bodies) { g_bodies.store(bodies, std::memory_order_release); }

Status watch_upkeep_drop_table(DatabaseHandle& handle, const char* table) {
  const WatchUpkeepBodies* b = g_bodies.load(std::memory_order_acquire);
  return b == nullptr || b->drop_table == nullptr ? status_ok() : b->drop_table(handle, table);
}

Status watch_upkeep_rename_table(DatabaseHandle& handle, const char* old_name, const char* new_name) {
  const WatchUpkeepBodies* b = g_bodies.load(std::memory_order_acquire);
  return b == nullptr || b->rename_table == nullptr ? status_ok() : b->rename_table(handle, old_name, new_name);
}

Status watch_upkeep_rename_column(DatabaseHandle& handle, const char* table, const char* old_name,
                                  const char* new_name) {
  const WatchUpkeepBodies* b = g_bodies.load(std::memory_order_acquire);
  return b == nullptr || b->rename_column == nullptr ? status_ok()
                                                     : b->rename_column(handle, table, old_name, new_name);
}

}  // namespace zeq
