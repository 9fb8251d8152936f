// The data commands (import, export, auth) in
// a build without their subsystems: one failure line each, never a
// pretended success.
#include <cstdio>

#include "cli/commands.h"

namespace zeq {

int cmd_auth_args(int count, char** args) {
  std::fprintf(stderr, "zeq auth: %s: unsupported\n", count > 1 ? args[1] : "auth");
  return 1;
}

}  // namespace zeq
