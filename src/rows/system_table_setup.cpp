#include "rows/system_table_setup.h"

#include <cstring>

#include "database/history_log.h"
#include "database/system_tables.h"
#include "mutation/system_table_steps.h"

namespace zeq {

namespace {

using RegistryCreator = DefinedTable (*)(Database&, Schema&);

Outcome<uint16_t> checked_step(Database& database, DefinedTable (*definer)(Schema*)) {
  if (!database.open) return {status_of(ErrorCode::wrong_state), 0};
  return settle_defined_table(database, definer(&database.schema));
}

Outcome<uint16_t> registry_step(Database& database, RegistryCreator creator) {
  if (!database.open) return {status_of(ErrorCode::wrong_state), 0};
  return settle_defined_table(database, creator(database, database.schema));
}

Outcome<uint16_t> ensure_queries(Database& d) { return checked_step(d, define_queries_table); }
Outcome<uint16_t> ensure_workspace(Database& d) { return checked_step(d, define_workspace_table); }
Outcome<uint16_t> ensure_users(Database& d) { return registry_step(d, ensure_users_table); }
Outcome<uint16_t> ensure_credentials(Database& d) { return registry_step(d, ensure_credentials_table); }
Outcome<uint16_t> ensure_grants(Database& d) { return registry_step(d, ensure_grants_table); }
Outcome<uint16_t> ensure_signins(Database& d) { return registry_step(d, ensure_signins_table); }

struct NamedStep {
  const char* name;
  Outcome<uint16_t> (*step)(Database&);
};

constexpr NamedStep kSteps[] = {
    {"_users", ensure_users},
    {"_credentials", ensure_credentials},
    {"_groups", ensure_groups_table},
    {"_grants", ensure_grants},
    {"_signins", ensure_signins},
    {"_queries", ensure_queries},
    {"_workspace", ensure_workspace},
    {"_colors", ensure_colors_table},
    {"_captions", ensure_captions_table},
    {"_routines", ensure_routines_table},
    {"_views", ensure_views_table},
    {"_computed", create_computed_table},
    {"_reports", ensure_reports_table},
    {"_indexes", create_indexes_table},
    {"_watches", ensure_watches_table},
    {"_exec_keys", ensure_exec_keys_table},
    {"_history", ensure_history_table},
};

}  // namespace

Status ensure_auth_tables(Database& database) {
  Outcome<uint16_t> groups = ensure_groups_table(database);
  if (!groups.status.ok()) return groups.status;
  if (!database.open) return status_of(ErrorCode::wrong_state);
  const RegistryCreator creators[] = {ensure_users_table, ensure_credentials_table, ensure_grants_table,
                                      ensure_signins_table};
  for (RegistryCreator creator : creators) {
    Outcome<uint16_t> id = registry_step(database, creator);
    if (!id.status.ok()) return id.status;
  }
  return status_ok();
}

Outcome<uint16_t> ensure_system_table(Database& database, const char* name) {
  if (name == nullptr) return {status_of(ErrorCode::unsupported), 0};
  for (const NamedStep& step : kSteps) {
    if (std::strcmp(step.name, name) == 0) return step.step(database);
  }
  return {status_of(ErrorCode::unsupported), 0};
}

Status ensure_all_system_tables(Database& database, bool with_registry) {
  Status first;
  auto note = [&first](Status s) {
    if (first.ok() && !s.ok()) first = s;
  };
  auto step = [&](Outcome<uint16_t> (*f)(Database&)) {
    if (!database.open) {
      note(status_of(ErrorCode::wrong_state));
      return;
    }
    note(f(database).status);
  };
  step(ensure_queries);
  step(ensure_colors_table);
  step(ensure_workspace);
  step(ensure_captions_table);
  step(ensure_routines_table);
  step(ensure_views_table);
  step(create_computed_table);
  step(ensure_watches_table);
  step(create_indexes_table);
  step(ensure_history_table);
  if (with_registry) note(database.open ? ensure_auth_tables(database) : status_of(ErrorCode::wrong_state));
  step(ensure_reports_table);
  return first;
}

Status ensure_handle_system_tables(DatabaseHandle& handle) { return ensure_all_system_tables(handle.database); }

}  // namespace zeq
