// The auth commands for users, groups, members, grants, passwords and
// sign-ins, and init, show and check.
#include <cstdio>

#include "cli/auth_shared.h"

namespace zeq {
namespace {

int not_built(const char* command) {
  std::fprintf(stderr, "zeq auth: %s: unsupported: not built yet\n", command);
  return 1;
}

}  // namespace

int cmd_auth_init(const char*, const char*) { return not_built("init"); }
int cmd_auth_show(const char*) { return not_built("show"); }
int cmd_auth_check(const char*, const char*, const char*, const char*) { return not_built("check"); }
int cmd_auth_user_group(bool group, const char*, const char*, const char*, const char*) {
  return not_built(group ? "group" : "user");
}
int cmd_auth_member(bool, const char*, const char*, const char*) { return not_built("member"); }
int cmd_auth_grant(const char* verb, const char*, const char*, const char*, const char*, const char*) {
  return not_built(verb);
}
int cmd_auth_password(const char*, const char*, bool) { return not_built("password"); }
int cmd_auth_signins(const char*, const char*) { return not_built("signins"); }
int cmd_auth_signout(const char*, const char*, const char*) { return not_built("signout"); }

}  // namespace zeq
