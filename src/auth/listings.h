// The registry listings: each registry table walked row by row in row-id
// order, one record per live row handed to a visitor that answers true to go
// on and false to stop. Grants come with their group's name, users with the
// names of their groups, sign-ins with their user's name.
//
// Every row is listed: all credentials of all users, ended and expired
// sign-ins as well as live ones. A walked table that is missing lists
// nothing; a side table that is missing leaves its fields empty. Texts are
// cut to their field (NUL-ended); an absent or unreadable cell gives the
// empty text, a missing link -1, a missing or impossible time 0. A record and
// what it points at are valid only during the visitor's call.
//
// Threads: under at least a read of the handle; the visitor must not write
// to the database.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

inline constexpr uint32_t kUserGroupsText = 508;

struct AuthGrantRow {
  uint64_t id = 0;
  int64_t group_id = -1;
  char group_name[65] = {};
  char database[65] = {};
  char table_name[65] = {};
  int32_t can_read = 0;
  int32_t can_write = 0;
  int32_t can_schema = 0;
  int32_t suspended = 0;
  char why_suspended[129] = {};
};

struct AuthUserRow {
  uint64_t id = 0;
  char name[65] = {};
  int32_t is_root = 0;
  int32_t disabled = 0;
  char groups[511] = {};
};

struct AuthGroupRow {
  uint64_t id = 0;
  char name[65] = {};
  int32_t can_create_table = 0;
};

struct AuthCredentialRow {
  uint64_t id = 0;
  int64_t user_id = -1;
  char method[33] = {};
  const uint8_t* material = nullptr;
  uint32_t material_length = 0;
  int32_t disabled = 0;
  char label[129] = {};
};

struct AuthSigninRow {
  uint64_t id = 0;
  int64_t user_id = -1;
  char user_name[65] = {};
  char client_id[1025] = {};
  char client_name[129] = {};
  char scope[129] = {};
  char resource[1025] = {};
  char token_hash[129] = {};
  char previous_hash[129] = {};
  int64_t created_at = 0;
  int64_t used_at = 0;
  int64_t expires_at = 0;
  int32_t revoked = 0;
  char why_revoked[129] = {};
};

using GrantVisitor = bool (*)(void* context, const AuthGrantRow& row);
using UserVisitor = bool (*)(void* context, const AuthUserRow& row);
using GroupVisitor = bool (*)(void* context, const AuthGroupRow& row);
using CredentialVisitor = bool (*)(void* context, const AuthCredentialRow& row);
using SigninVisitor = bool (*)(void* context, const AuthSigninRow& row);

// 0 or the code: 40002 for a table without a row map or memory refused; a
// failure to read a row, a link or a side row stops the walk.
Status scan_grants(Database& database, void* context, GrantVisitor visitor);
Status scan_users(Database& database, void* context, UserVisitor visitor);
Status scan_groups(Database& database, void* context, GroupVisitor visitor);
Status scan_credentials(Database& database, void* context, CredentialVisitor visitor);
Status scan_signins(Database& database, void* context, SigninVisitor visitor);

}  // namespace zeq
