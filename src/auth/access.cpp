#include "auth/access.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "auth/registry_cells.h"
#include "core/memory.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"

namespace zeq {

namespace {

enum UserColumn : uint16_t { kUserRoot = 1, kUserDisabled = 2, kUserGroups = 4 };
enum GrantColumn : uint16_t {
  kGrantGroup = 0,
  kGrantDatabase = 1,
  kGrantTable = 2,
  kGrantRead = 3,
  kGrantWrite = 4,
  kGrantSchema = 5,
  kGrantSuspended = 6,
};
constexpr uint16_t kGroupCreates = 1;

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
  const RegistryTable grants = open_registry_table(database, "_grants");
  if (!grants.present) return status_ok();
  if (!grants.status.ok()) return grants.status;
  const uint16_t junction = registry_junction(database.schema, grants.id, kGrantGroup);
  if (junction == 0 || groups.empty()) return status_ok();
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
  for (uint64_t i = 0; i < held.count; ++i) {
    // A grant pairs with one group; a second pair of the same row is not read twice.
    if (i > 0 && held.items[i].grant == held.items[i - 1].grant) continue;
    const RegistryRow row = read_registry_row(database, grants, held.items[i].grant, page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return row.status;
    GrantFacts facts;
    facts.group_id = static_cast<int64_t>(held.items[i].group);
    facts.database = registry_text(row, kGrantDatabase, 128);
    facts.table_name = registry_text(row, kGrantTable, 128);
    facts.can_read = registry_flag(row, kGrantRead);
    facts.can_write = registry_flag(row, kGrantWrite);
    facts.can_schema = registry_flag(row, kGrantSchema);
    facts.suspended = registry_flag(row, kGrantSuspended);
    tally.add(facts);
  }
  return status_ok();
}

}  // namespace

Outcome<int64_t> auth_find_by_name(Database& database, const char* table_name, const char* name) {
  if (name == nullptr) return {status_ok(), -1};
  if (table_name == nullptr) return {status_of(ErrorCode::invalid_argument), -1};
  const RegistryTable table = open_registry_table(database, table_name);
  if (!table.present) return {status_ok(), -1};
  if (!table.status.ok()) return {table.status, -1};
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), -1};
  const std::string_view wanted(name, std::strlen(name));
  const uint64_t n = rowmap_entry_count(*table.rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    const RegistryRow row = read_registry_row(database, table, r, page.data());
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return {row.status, -1};
    if (registry_name_equal(registry_text(row, 0, 64), wanted)) return {status_ok(), static_cast<int64_t>(r)};
  }
  return {status_ok(), -1};
}

Status compute_access(Database& database, uint64_t user_id, const char* database_name, const char* table,
                      AccessAnswer* answer) {
  *answer = access_for_missing();
  const RegistryTable users = open_registry_table(database, "_users");
  if (!users.present) return status_ok();
  if (!users.status.ok()) return users.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const RegistryRow user = read_registry_row(database, users, user_id, page.data());
  if (user.status.code == ErrorCode::not_found) return status_ok();
  if (!user.status.ok()) return user.status;
  if (registry_flag(user, kUserDisabled)) return status_ok();
  if (registry_flag(user, kUserRoot)) {
    *answer = access_for_root();
    return status_ok();
  }
  answer->active = 1;
  const RegistryTable groups_table = open_registry_table(database, "_groups");
  const uint16_t membership = registry_junction(database.schema, users.id, kUserGroups);
  if (!groups_table.present || membership == 0) return status_ok();
  if (!groups_table.status.ok()) return groups_table.status;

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
    s = tally.settle_create_right([&](uint64_t group) -> int64_t {
      const RegistryRow row = read_registry_row(database, groups_table, group, page.data());
      if (row.status.code == ErrorCode::not_found) return 0;
      if (!row.status.ok()) return -static_cast<int64_t>(row.status.code);
      return registry_flag(row, kGroupCreates) ? 1 : 0;
    });
  }
  target_list_free(&groups);
  *answer = s.ok() ? tally.answer() : access_for_missing();
  return s;
}

}  // namespace zeq
