#include "auth/users_groups.h"

#include <cstring>

#include "auth/row_edit.h"
#include "table/page_buffer.h"
#include "table/row_access.h"

namespace zeq {

namespace {

constexpr uint16_t kCredentialUserLink = 0;
constexpr uint16_t kSigninUserLink = 0;
constexpr uint16_t kGrantGroupLink = 0;

bool name_fits(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, kRegistryNameMax + 1);
  return length >= 1 && length <= kRegistryNameMax;
}

// 10003 when another row of the table holds the name (the row layer's
// comparison of a text128 column: case-folded).
Status name_taken(const RegistryTable& table, const char* name) {
  uint8_t cell[kText128Cell] = {};
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  Status put = put_text128_cell(sizeof cell, cell, reinterpret_cast<const uint8_t*>(name), length);
  if (!put.ok()) return put;
  Database& db = *table.database;
  return find_duplicate_value(db.file, db.catalog, db.schema, *table.rowmap, table.id, kUserName, cell, length + 2,
                              kNoExcludedRow);
}

bool enabled_root(const SystemRow& row, const TableRecord& users) {
  return read_bool_cell(row, users, kUserIsRoot) && !read_bool_cell(row, users, kUserDisabled);
}

Outcome<uint64_t> count_roots(const RegistryTable& users, uint8_t* page) {
  const TableRecord* record = users.record();
  if (record == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  uint64_t count = 0;
  const uint64_t n = registry_row_count(users);
  for (uint64_t r = 0; r < n; ++r) {
    const SystemRow row = read_grant_row(users, r, page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return {row.status, 0};
    if (enabled_root(row, *record)) ++count;
  }
  return {status_ok(), count};
}

// 10007 when the row is an enabled root and no other one is left.
Status keeps_a_root(const RegistryTable& users, const SystemRow& row, uint8_t* page) {
  const TableRecord* record = users.record();
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  if (!enabled_root(row, *record)) return status_ok();
  Outcome<uint64_t> roots = count_roots(users, page);
  if (!roots.status.ok()) return roots.status;
  return roots.value < 2 ? status_of(ErrorCode::wrong_state) : status_ok();
}

Outcome<int64_t> add_named(Database& database, const char* table_name, const char* name, bool flag, bool user) {
  if (!name_fits(name)) return {status_of(ErrorCode::invalid_argument), 0};
  RegistryTable table = registry_table(database, table_name);
  if (!table.status.ok()) return {table.status, 0};
  Status taken = name_taken(table, name);
  if (!taken.ok()) return {taken, 0};
  RowEdit edit;
  edit_set_text(edit, kUserName, name, static_cast<uint32_t>(std::strlen(name)));
  if (user) {
    edit_set_bool(edit, kUserIsRoot, flag);
    edit_set_bool(edit, kUserDisabled, false);
    edit_set_now(edit, kUserCreatedAt);
  } else {
    edit_set_bool(edit, kGroupCanCreate, flag);
    edit_set_now(edit, kGroupCreatedAt);
  }
  Outcome<uint64_t> added = registry_append(table, edit);
  if (!added.status.ok()) return {added.status, 0};
  return {status_ok(), static_cast<int64_t>(added.value)};
}

}  // namespace

Outcome<int64_t> add_user(Database& database, const char* name, bool is_root) {
  return add_named(database, "_users", name, is_root, true);
}

Outcome<int64_t> add_group(Database& database, const char* name, bool can_create_table) {
  return add_named(database, "_groups", name, can_create_table, false);
}

Status add_member(Database& database, uint64_t user, uint64_t group) {
  RegistryTable users = registry_table(database, "_users");
  if (!users.status.ok()) return users.status;
  // A pair must name a user as well as a group: one naming no row would
  // outlive any delete and give a later user of that id its groups.
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemRow row = read_grant_row(users, user, page.data());
  if (!row.status.ok()) return row.status;
  return add_link_pair(users, kUserGroupLink, user, group, "_groups", 0);
}

Status remove_member(Database& database, uint64_t user, uint64_t group) {
  RegistryTable users = registry_table(database, "_users");
  if (!users.status.ok()) return users.status;
  return remove_link_pair(users, kUserGroupLink, user, group);
}

UserFlags read_user_flags(Database& database, uint64_t user) {
  UserFlags out;
  RegistryTable users = registry_table(database, "_users");
  if (registry_table_missing(users)) return out;
  if (!users.status.ok()) {
    out.status = users.status;
    return out;
  }
  if (user >= registry_row_count(users)) return out;
  PageBuffer page;
  if (!page.ok()) {
    out.status = status_of(ErrorCode::out_of_memory);
    return out;
  }
  const SystemRow row = read_grant_row(users, user, page.data());
  if (row.status.code == ErrorCode::not_found) return out;
  if (!row.status.ok()) {
    out.status = row.status;
    return out;
  }
  const TableRecord* record = users.record();
  if (record == nullptr) return out;
  out.found = true;
  out.is_root = read_bool_cell(row, *record, kUserIsRoot);
  out.disabled = read_bool_cell(row, *record, kUserDisabled);
  return out;
}

Outcome<uint64_t> count_enabled_roots(Database& database) {
  RegistryTable users = registry_table(database, "_users");
  if (registry_table_missing(users)) return {status_ok(), 0};
  if (!users.status.ok()) return {users.status, 0};
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  return count_roots(users, page.data());
}

Status set_user_disabled(Database& database, uint64_t user, bool disabled) {
  const UserFlags flags = read_user_flags(database, user);
  if (!flags.status.ok()) return flags.status;
  if (!flags.found) return status_of(ErrorCode::not_found);
  if (disabled && flags.is_root && !flags.disabled) {
    Outcome<uint64_t> roots = count_enabled_roots(database);
    if (!roots.status.ok()) return roots.status;
    if (roots.value < 2) return status_of(ErrorCode::wrong_state);
  }
  return set_row_flag(database, "_users", user, kUserDisabled, disabled);
}

Status delete_user(Database& database, uint64_t user) {
  RegistryTable users = registry_table(database, "_users");
  if (!users.status.ok()) return users.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemRow row = read_grant_row(users, user, page.data());
  if (!row.status.ok()) return row.status;
  Status s = keeps_a_root(users, row, page.data());
  if (s.ok()) s = delete_linked_rows(database, "_credentials", kCredentialUserLink, user);
  if (s.ok()) s = delete_linked_rows(database, "_signins", kSigninUserLink, user);
  if (s.ok()) s = remove_link_pairs_from(users, kUserGroupLink, user);
  if (s.ok()) s = registry_delete(users, user);
  return s;
}

Status delete_group(Database& database, uint64_t group) {
  RegistryTable groups = registry_table(database, "_groups");
  if (!groups.status.ok()) return groups.status;
  {
    PageBuffer page;
    if (!page.ok()) return status_of(ErrorCode::out_of_memory);
    const SystemRow row = read_grant_row(groups, group, page.data());
    if (!row.status.ok()) return row.status;
  }
  Status s = delete_linked_rows(database, "_grants", kGrantGroupLink, group);
  if (!s.ok()) return s;
  RegistryTable users = registry_table(database, "_users");
  if (!registry_table_missing(users)) {
    if (!users.status.ok()) return users.status;
    s = remove_link_pairs_to(users, kUserGroupLink, group);
    if (!s.ok()) return s;
  }
  return registry_delete(groups, group);
}

}  // namespace zeq
