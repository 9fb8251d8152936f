// The auth commands for agent keys and passkeys. Not built yet: each
// answers the console's unsupported line and exit 1, changing nothing.
#include <cstdio>

#include "cli/auth_shared.h"

namespace zeq {
namespace {

int not_built(const char* command) {
  std::fprintf(stderr, "zeq auth: %s: unsupported: agent keys and passkeys are not built yet\n", command);
  return 1;
}

}  // namespace

int cmd_auth_key_add(const char*, const char*, const char*, bool, const char*) { return not_built("key add"); }

int cmd_auth_keys(const char*, const char*) { return not_built("keys"); }

int cmd_auth_key_state(const char*, const char*, bool revoke) {
  return not_built(revoke ? "key revoke" : "key restore");
}

int cmd_auth_passkeys(const char*, const char*) { return not_built("passkeys"); }

int cmd_auth_passkey_change(const char*, const char* action, const char*, const char*) {
  std::fprintf(stderr, "zeq auth: passkey %s: unsupported: agent keys and passkeys are not built yet\n", action);
  return 1;
}

int cmd_auth_passkey_invite(const char*, const char*, const char*, long long) { return not_built("passkey invite"); }

}  // namespace zeq
