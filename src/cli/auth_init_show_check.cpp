// The auth commands that make a registry and look into it: init, show and
// check. show and check open the registry read-only and never write.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/auth_shared.h"
#include "cli/command_helpers.h"
#include "platform/directory.h"

namespace zeq {
namespace {

// The longest folder path, in the units path_units counts, for which cmd_auth_init tries to make
// the directory.
constexpr uint32_t kFolderUnitsMax = 1024;

// A user's row copied out of the listing callback. The strings are owned, because printing happens
// after the handle is closed.
struct UserLine {
  uint64_t id;
  std::string name;
  bool root;
  bool disabled;
  std::string groups;
};

// The owned copy of a group's row, kept for the same reason as UserLine.
struct GroupLine {
  std::string name;
  bool may_create_tables;
};

// The owned copy of a grant's row. An empty database prints as "(this file)"; why is empty when
// the row gave no reason, and is printed only for a suspended grant.
struct GrantLine {
  std::string group;
  std::string database;
  std::string table;
  bool read;
  bool write;
  bool schema;
  bool suspended;
  std::string why;
};

// The users who have a way to sign in over HTTP: a password, a key or a
// passkey that is not disabled.
int32_t collect_signers(void* user, const ZeqAuthCredentialRow* row) {
  // The methods that count as a way to sign in; a credential with another method is passed over,
  // as are disabled ones and those with a negative user id. The ids go into a set, so a user with
  // both a password and a passkey is held once.
  static const char* const kMethods[] = {"password", "api_key", "ed25519", "es256", "passkey"};
  if (row->disabled != 0 || row->user_id < 0) return 1;
  for (const char* method : kMethods) {
    if (std::strcmp(row->method, method) == 0) {
      static_cast<std::set<int64_t>*>(user)->insert(row->user_id);
      break;
    }
  }
  return 1;
}

int32_t collect_user(void* user, const ZeqAuthUserRow* row) {
  static_cast<std::vector<UserLine>*>(user)->push_back(
      UserLine{row->id, row->name, row->is_root != 0, row->disabled != 0, row->groups});
  return 1;
}

int32_t collect_group(void* user, const ZeqAuthGroupRow* row) {
  static_cast<std::vector<GroupLine>*>(user)->push_back(GroupLine{row->name, row->can_create_table != 0});
  return 1;
}

// The reason may be null in the row, and a std::string must not be built from null, so it becomes
// an empty text.
int32_t collect_grant(void* user, const ZeqAuthGrantRow* row) {
  static_cast<std::vector<GrantLine>*>(user)->push_back(
      GrantLine{row->group_name, row->database, row->table_name, row->can_read != 0, row->can_write != 0,
                row->can_schema != 0, row->suspended != 0, row->why_suspended != nullptr ? row->why_suspended : ""});
  return 1;
}

// Joins the marks with separators only where both sides exist: a disabled root in the group staff
// prints "root, DISABLED; staff". The hint about a missing group is kept for users who are neither
// root nor disabled, since for those two the lack of a group is not what decides.
void print_user(const UserLine& u, const std::set<int64_t>& signers) {
  const bool has_groups = !u.groups.empty();
  const char* groups = has_groups ? u.groups.c_str() : (!u.root && !u.disabled ? "(no group: sees nothing)" : "");
  // The user rows carry unsigned ids and the credential rows signed ones, hence the cast before
  // the lookup.
  const bool signs_in = signers.count(static_cast<int64_t>(u.id)) != 0;
  std::printf("  %-20s %s%s%s%s%s%s\n", u.name.c_str(), u.root ? "root" : "", u.root && u.disabled ? ", " : "",
              u.disabled ? "DISABLED" : "", (u.root || u.disabled) && has_groups ? "; " : "", groups,
              signs_in ? "" : "  (no password, passkey or key: cannot sign in over HTTP)");
}

void print_grant(const GrantLine& g) {
  char place[80];
  // The buffer bounds the text: a database and table name that together do not fit are cut in the
  // listing, with no effect on the stored grant.
  std::snprintf(place, sizeof place, "%s.%s", g.database.empty() ? "(this file)" : g.database.c_str(), g.table.c_str());
  const bool any = g.read || g.write || g.schema;
  std::printf("  %-20s %-30s %s%s%s", g.group.c_str(), place, any ? "read" : "", g.write ? ", write" : "",
              g.schema ? ", schema" : "");
  if (g.suspended) std::printf("   SUSPENDED: %s", g.why.empty() ? "(no reason given)" : g.why.c_str());
  std::fputs("\n", stdout);
}

}  // namespace

// Makes the folder, the registry and its first user, in that order, since the file needs its
// folder and the user needs the file. Answers 2 for a path that is too long, 1 for a failure and 0
// once the user is committed.
int cmd_auth_init(const char* workspace, const char* root_name) {
  char path[kRegistryPathMax + 1];
  if (!registry_path(workspace, path, sizeof path)) return auth_usage("the workspace path is too long");
  // Comes before the create, so that running init twice stops with a message and leaves the
  // registry found there alone.
  if (file_readable(path)) {
    std::fprintf(stderr, "zeq auth: %s exists already (zeq auth show lists what it holds)\n", path);
    return 1;
  }
  // The folder may be there already; the create below says whether the
  // registry can be made. A new one is its owner's alone, as the registry's
  // password records and key digests are (the engine makes the file
  // owner-only when it first holds them).
  const std::string folder = std::string(workspace) + "/.zeq";
  const uint32_t units = path_units(folder.c_str());
  // A length of zero or above the limit skips this step and leaves the verdict to the create
  // below.
  if (units != 0 && units <= kFolderUnitsMax) (void)platform::make_private_directory(folder.c_str());
  ZeqDb* db = zeq_create(path);
  if (db == nullptr) {
    std::fprintf(stderr, "zeq auth: cannot make %s (is %s a folder you may write?)\n", path, workspace);
    return 1;
  }
  int64_t result = zeq_batch_begin(db);
  // Runs only when the batch began, so one test below covers both calls and result holds the code
  // of the first that failed.
  if (result >= 0) result = zeq_auth_add_user(db, root_name, 1);
  if (result < 0) {
    note_failure(db, result);
    return auth_report(db, result, "the root user");
  }
  // Built whole: a long workspace path must not cut the hints short.
  const std::string summary = std::string("made ") + path + " with the root user " + root_name +
                              "\nnext: zeq auth group add / user add / member add / grant; a password for each user\n"
                              "      who signs in over HTTP (zeq auth password " +
                              workspace + " NAME); then serve:\n      zeq_agent mcp " + workspace +
                              " --listen 8765   (clients sign in)   or, on stdio, --user NAME";
  return auth_commit_and_print(db, summary.c_str());
}

// Collects all the lists before printing any, so a list that cannot be read ends in an error and
// not in half a listing on stdout. Each failure leaves through auth_report, which closes the
// handle.
int cmd_auth_show(const char* workspace) {
  ZeqDb* db = open_registry(workspace, false);
  if (db == nullptr) return 1;
  std::set<int64_t> signers;
  // The signers are gathered first and joined to the users by id when printing. A failure here
  // skips the user list and is reported with it.
  int32_t listed = zeq_auth_credentials(db, collect_signers, &signers);
  std::vector<UserLine> users;
  if (listed >= 0) listed = zeq_auth_users(db, collect_user, &users);
  if (listed < 0) return auth_report(db, listed, "the users cannot be read");
  std::vector<GroupLine> groups;
  listed = zeq_auth_groups(db, collect_group, &groups);
  if (listed < 0) return auth_report(db, listed, "the groups cannot be read");
  std::vector<GrantLine> grants;
  listed = zeq_auth_grants(db, collect_grant, &grants);
  if (listed < 0) return auth_report(db, listed, "the grants cannot be read");
  zeq_close(db);

  std::fputs("users\n", stdout);
  for (const UserLine& u : users) print_user(u, signers);
  if (users.empty()) std::fputs("  (none)\n", stdout);
  std::fputs("groups\n", stdout);
  for (const GroupLine& g : groups)
    std::printf("  %-20s %s\n", g.name.c_str(), g.may_create_tables ? "may create tables" : "");
  if (groups.empty()) std::fputs("  (none)\n", stdout);
  std::fputs("grants\n", stdout);
  for (const GrantLine& g : grants) print_grant(g);
  if (grants.empty()) std::fputs("  (none: users who are not root see nothing)\n", stdout);
  return 0;
}

// Answers 0 whenever the rights could be worked out, even if they come to nothing; 1 means the
// registry, the user or the access could not be read. A script has to read the printed line to
// learn the rights.
int cmd_auth_check(const char* workspace, const char* user, const char* database, const char* table) {
  ZeqDb* db = open_registry(workspace, false);
  if (db == nullptr) return 1;
  const int64_t id = auth_find_named(db, 0, user);
  if (id < 0) {
    zeq_close(db);
    return 1;
  }
  ZeqAuthAccess access{};
  const bool table_given = table != nullptr;
  // An empty table name is handed over as null, like one left out, but table_given still selects
  // the wording for a table below.
  const int32_t computed = zeq_auth_access(db, id, database, table_given && table[0] != 0 ? table : nullptr, &access);
  if (computed < 0) {
    note_failure(db, computed);
    std::fprintf(stderr, "zeq auth: %s\n", code_name(computed));
    zeq_close(db);
    return 1;
  }
  zeq_close(db);
  // The order matters: disabled is tested before root, so a disabled root is reported as able to
  // do nothing and not as unlimited.
  if (access.active == 0) {
    std::printf("%s is disabled: may do nothing\n", user);
  } else if (access.root != 0) {
    std::printf("%s is root: no limits\n", user);
  } else if (table_given) {
    std::printf("%s on %s.%s: %s%s%s%s\n", user, database, table, access.can_read != 0 ? "read" : "nothing",
                access.can_write != 0 ? ", write" : "", access.can_schema != 0 ? ", schema" : "",
                access.can_read != 0 ? "" : " (no grant of a group of theirs, or it is suspended)");
  } else {
    // Without a table the only right told is that of creating tables in the database; rights on
    // single tables need the TABLE argument.
    std::printf("%s in %s: %s\n", user, database,
                access.can_create_tables != 0 ? "may create tables (they belong to the user's group)"
                                              : "may not create tables");
  }
  return 0;
}

}  // namespace zeq
