#include "auth/access.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "auth/row_edit.h"
#include "auth/users_groups.h"
#include "database/system_tables.h"
#include "core/memory.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"

namespace zeq {

namespace {

enum GrantColumn : uint16_t {
  kGrantGroup = 0,
  kGrantDatabase = 1,
  kGrantTable = 2,
  kGrantRead = 3,
  kGrantWrite = 4,
  kGrantSchema = 5,
  kGrantSuspended = 6,
};

uint16_t junction_of(const Database& database, uint16_t table_id, uint16_t column) {
  for (uint16_t t = 0; t < database.schema.table_count; ++t) {
    const TableRecord& j = database.schema.tables[t];
    if (j.kind == kTableKindJunction && j.junction_owner == table_id && j.junction_column == column) return j.id;
  }
  return 0;
}

struct GroupList {
  uint64_t* rows = nullptr;
  uint32_t count = 0;
  ~GroupList() { mem_free(rows); }
};

// (grant row, group) of the grants held by the user's groups.
struct HeldGrant {
  uint64_t grant = 0;
  uint64_t group = 0;
};
struct HeldGrants {
  HeldGrant* items = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  bool refused = false;
  ~HeldGrants() { mem_free(items); }
};

bool note_held(void* user, uint64_t key, uint64_t other) {
  auto* held = static_cast<HeldGrants*>(user);
  if (held->count == held->capacity) {
    const uint64_t grown = held->capacity == 0 ? 64 : held->capacity * 2;
    auto* bigger = static_cast<HeldGrant*>(mem_realloc(held->items, grown * sizeof(HeldGrant)));
    if (bigger == nullptr) {
      held->refused = true;
      return false;
    }
    held->items = bigger;
    held->capacity = grown;
  }
  held->items[held->count++] = HeldGrant{other, key};
  return true;
}

Status tally_grants(Database& database, std::span<const uint64_t> groups, AccessTally& tally, uint8_t* page) {
  const RegistryTable grants = registry_table(database, "_grants");
  if (registry_table_missing(grants)) return status_ok();
  if (!grants.status.ok()) return grants.status;
  const TableRecord* record = grants.record();
  const uint16_t junction = junction_of(database, grants.id, kGrantGroup);
  if (record == nullptr || junction == 0 || groups.empty()) return status_ok();
  GroupList keys;
  keys.rows = static_cast<uint64_t*>(mem_alloc(groups.size() * sizeof(uint64_t)));
  if (keys.rows == nullptr) return status_of(ErrorCode::out_of_memory);
  std::copy(groups.begin(), groups.end(), keys.rows);
  std::sort(keys.rows, keys.rows + groups.size());
  keys.count = static_cast<uint32_t>(std::unique(keys.rows, keys.rows + groups.size()) - keys.rows);
  HeldGrants held;
  const Status visited = junction_visit_keys(database.file, database.catalog, junction, keys.rows, keys.count, 0,
                                             nullptr, note_held, &held);
  if (held.refused) return status_of(ErrorCode::out_of_memory);
  if (!visited.ok()) return visited;
  std::sort(held.items, held.items + held.count,
            [](const HeldGrant& a, const HeldGrant& b) { return a.grant < b.grant; });
  // In row order, so that the rows of one page are read from it once.
  const SystemTableStore store = system_store(database);
  WalkPage walk;
  for (uint64_t i = 0; i < held.count; ++i) {
    // A grant pairs with one group; a second pair of the same row is not read twice.
    if (i > 0 && held.items[i].grant == held.items[i - 1].grant) continue;
    const SystemRow row = read_walk_row(store, *grants.rowmap, grants.id, held.items[i].grant, page, &walk);
    if (row.status.code == ErrorCode::not_found || (row.status.ok() && row.length == 0)) continue;
    if (!row.status.ok()) return row.status;
    char database_name[65];
    char table_name[65];
    read_text_cell(row, *record, kGrantDatabase, sizeof database_name, database_name);
    read_text_cell(row, *record, kGrantTable, sizeof table_name, table_name);
    GrantFacts facts;
    facts.group_id = static_cast<int64_t>(held.items[i].group);
    facts.database = database_name;
    facts.table_name = table_name;
    facts.can_read = read_bool_cell(row, *record, kGrantRead);
    facts.can_write = read_bool_cell(row, *record, kGrantWrite);
    facts.can_schema = read_bool_cell(row, *record, kGrantSchema);
    facts.suspended = read_bool_cell(row, *record, kGrantSuspended);
    tally.add(facts);
  }
  return status_ok();
}

}  // namespace

Outcome<int64_t> auth_find_by_name(Database& database, const char* table_name, const char* name) {
  if (name == nullptr) return {status_ok(), -1};
  if (table_name == nullptr) return {status_of(ErrorCode::invalid_argument), -1};
  const RegistryTable table = registry_table(database, table_name);
  if (registry_table_missing(table)) return {status_ok(), -1};
  if (!table.status.ok()) return {table.status, -1};
  const TableRecord* record = table.record();
  if (record == nullptr) return {status_ok(), -1};
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), -1};
  const uint32_t wanted = static_cast<uint32_t>(std::strlen(name));
  const uint64_t n = registry_row_count(table);
  for (uint64_t r = 0; r < n; ++r) {
    const SystemRow row = read_grant_row(table, r, page.data());
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return {row.status, -1};
    char stored[65];
    read_text_cell(row, *record, kUserName, sizeof stored, stored);
    if (registry_names_equal(stored, static_cast<uint32_t>(std::strlen(stored)), name, wanted)) {
      return {status_ok(), static_cast<int64_t>(r)};
    }
  }
  return {status_ok(), -1};
}

Status compute_access(Database& database, uint64_t user_id, const char* database_name, const char* table,
                      AccessAnswer* answer) {
  *answer = access_for_missing();
  const UserFlags user = read_user_flags(database, user_id);
  if (!user.status.ok()) return user.status;
  if (!user.found || user.disabled) return status_ok();
  if (user.is_root) {
    *answer = access_for_root();
    return status_ok();
  }
  answer->active = 1;
  const RegistryTable users = registry_table(database, "_users");
  if (!users.status.ok()) {
    *answer = access_for_missing();
    return users.status;
  }
  const RegistryTable groups_table = registry_table(database, "_groups");
  const uint16_t membership = junction_of(database, users.id, kUserGroupLink);
  if (registry_table_missing(groups_table) || membership == 0) return status_ok();
  if (!groups_table.status.ok()) {
    *answer = access_for_missing();
    return groups_table.status;
  }
  const TableRecord* group_record = groups_table.record();
  PageBuffer page;
  if (!page.ok() || group_record == nullptr) {
    *answer = access_for_missing();
    return status_of(ErrorCode::out_of_memory);
  }
  TargetList groups = junction_collect_targets(database.file, database.catalog, membership, user_id, 1, nullptr);
  if (!groups.status.ok()) {
    *answer = access_for_missing();
    return groups.status;
  }
  const std::span<const uint64_t> group_span(groups.rows, groups.count);
  const std::string_view asked_table = table == nullptr ? std::string_view() : std::string_view(table);
  AccessTally tally(group_span, database_name == nullptr ? "" : database_name,
                    table == nullptr ? nullptr : &asked_table);
  Status s = tally_grants(database, group_span, tally, page.data());
  if (s.ok()) {
    const SystemTableStore store = system_store(database);
    WalkPage walk;
    s = tally.settle_create_right([&](uint64_t group) -> int64_t {
      const SystemRow row = read_walk_row(store, *groups_table.rowmap, groups_table.id, group, page.data(), &walk);
      if (row.status.code == ErrorCode::not_found || (row.status.ok() && row.length == 0)) return 0;
      if (!row.status.ok()) return -static_cast<int64_t>(row.status.code);
      return read_bool_cell(row, *group_record, kGroupCanCreate) ? 1 : 0;
    });
  }
  target_list_free(&groups);
  *answer = s.ok() ? tally.answer() : access_for_missing();
  return s;
}

}  // namespace zeq
