/*
 * Forwards table drops and renames, and column renames, to the watch functions held in the
 * handle's services, handing their status straight back to the caller.
 */
#include "mutation/watch_upkeep.h"

namespace zeq {

Status watch_upkeep_drop_table(DatabaseHandle& handle, const char* table) {
  // The services pointer and the single entry are tested separately, so a services table may
  // supply some follow-ups and leave others null.
  const WatchServices* b = handle.services.watch;
  return b == nullptr || b->drop_table == nullptr ? status_ok() : b->drop_table(handle, table);
}

Status watch_upkeep_rename_table(DatabaseHandle& handle, const char* old_name, const char* new_name) {
  const WatchServices* b = handle.services.watch;
  return b == nullptr || b->rename_table == nullptr ? status_ok() : b->rename_table(handle, old_name, new_name);
}

Status watch_upkeep_rename_column(DatabaseHandle& handle, const char* table, const char* old_name,
                                  const char* new_name) {
  const WatchServices* b = handle.services.watch;
  return b == nullptr || b->rename_column == nullptr ? status_ok()
                                                     : b->rename_column(handle, table, old_name, new_name);
}

}  // namespace zeq
