// Users, groups and membership: adding users and groups, putting users into
// groups and taking them out, disabling and enabling users, and deleting
// users and groups with what hangs on them (a user's credentials, sign-ins
// and memberships; a group's grants and memberships).
//
// The registry never loses its last enabled root (is_root set, disabled
// clear) through these operations: disabling or deleting it is 10007.
//
// Names are 1 to 64 bytes; two users (or two groups) may not hold names
// equal under the row layer's case folding (10003); a user and a group may
// share a name. A pair (user, group) exists at most once.
//
// Threads: the bodies run inside run_registry_write (registry_write.h), so
// the five tables exist when they start; read_user_flags and
// count_enabled_roots also under a read of the handle.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

inline constexpr uint16_t kUserName = 0;
inline constexpr uint16_t kUserIsRoot = 1;
inline constexpr uint16_t kUserDisabled = 2;
inline constexpr uint16_t kUserCreatedAt = 3;
inline constexpr uint16_t kUserGroupLink = 4;
inline constexpr uint16_t kGroupName = 0;
inline constexpr uint16_t kGroupCanCreate = 1;
inline constexpr uint16_t kGroupCreatedAt = 2;

Outcome<int64_t> add_user(Database& database, const char* name, bool is_root);
Outcome<int64_t> add_group(Database& database, const char* name, bool can_create_table);
// 10002 without the user or the group row, 10003 for a pair that exists.
Status add_member(Database& database, uint64_t user, uint64_t group);
// 10002 without the membership junction or the pair.
Status remove_member(Database& database, uint64_t user, uint64_t group);
Status set_user_disabled(Database& database, uint64_t user, bool disabled);
Status delete_user(Database& database, uint64_t user);
Status delete_group(Database& database, uint64_t group);

struct UserFlags {
  Status status;
  bool found = false;
  bool is_root = false;
  bool disabled = false;
};
// Not found (no failure) when _users is missing or the id has no row.
UserFlags read_user_flags(Database& database, uint64_t user);
Outcome<uint64_t> count_enabled_roots(Database& database);

}  // namespace zeq
