// The repack command: the whole file rewritten compactly, with its size
// before and after.
#include <cstdio>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace zeq {

int cmd_repack_args(int count, char** args) {
  if (count != 2) return usage_error("repack takes exactly one argument: <db.zeq>");
  const char* path = args[1];
  const int64_t before = file_size_of(path);
  ZeqDb* h = zeq_open(path);
  if (h == nullptr) {
    std::fprintf(stderr, "zeq: cannot open %s (%s)\n", path, code_name(zeq_last_open_error()));
    return 1;
  }
  const int32_t result = zeq_repack(h);
  if (result < 0) {
    note_failure(h, result);
    zeq_close(h);
    std::fprintf(stderr, "zeq: repack failed: %s\n", code_name(result));
    return 1;
  }
  zeq_close(h);
  std::printf("repacked %s: %lld -> %lld bytes\n", path, static_cast<long long>(before),
              static_cast<long long>(file_size_of(path)));
  return 0;
}

}  // namespace zeq
