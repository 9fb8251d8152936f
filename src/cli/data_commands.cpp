// The data commands (import, export, auth) in
// a build without their subsystems: one failure line each, never a
// pretended success.
#include <cstdio>

#include "cli/commands.h"

namespace zeq {

int cmd_export_args(int, char**) {
  std::fputs("zeq: export failed (unsupported): not supported by this version or build\n", stderr);
  return 1;
}

}  // namespace zeq
