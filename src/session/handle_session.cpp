#include "session/handle_session.h"

#include "exec/query_spill.h"
#include "handle/handle_open.h"
#include "rows/system_table_setup.h"
#include "stats/default_index_manager.h"
#include "watch/watch_services.h"

namespace zeq {

const HandleServices* session_services() {
  static const HandleServices services = [] {
    HandleServices s;
    s.watch = watch_services();
    s.spill_drop = &spill_drop_impl;
    return s;
  }();
  return &services;
}

DatabaseHandle* session_adopt(DatabaseHandle* made) {
  if (made != nullptr) fill_stats_services(*made);
  return made;
}

DatabaseHandle* session_create(const char* path) {
  return session_adopt(create_impl(path, &ensure_handle_system_tables, session_services()));
}

DatabaseHandle* session_open(const char* path) { return session_adopt(open_impl(path, session_services())); }

DatabaseHandle* session_open_readonly(const char* path) {
  return session_adopt(open_readonly_impl(path, session_services()));
}

}  // namespace zeq
