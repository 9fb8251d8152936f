#include "platform/system_memory.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zeq::platform {

namespace {

// Reads a cgroup limit file: a byte count, or "max" (no limit, answered as 0).
// Plain descriptors rather than stdio: this runs in every process's first
// open, where a stream's buffer and locks are pure cost.
uint64_t read_limit_file(const char* path) {
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  char text[64] = {};
  ssize_t n = -1;
  do {
    n = ::read(fd, text, sizeof(text) - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  if (std::strncmp(text, "max", 3) == 0) return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  return static_cast<uint64_t>(value);
}

uint64_t installed_memory_bytes() {
  struct sysinfo info = {};
  if (::sysinfo(&info) != 0 || info.totalram == 0) return 0;
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  const uint64_t total = static_cast<uint64_t>(info.totalram);
  if (total > UINT64_MAX / unit) return UINT64_MAX;
  // Whole pages, as the page count of sysconf would give.
  const long page = ::sysconf(_SC_PAGE_SIZE);
  const uint64_t bytes = total * unit;
  return page > 0 ? bytes - bytes % static_cast<uint64_t>(page) : bytes;
}

}  // namespace

uint64_t physical_memory_bytes() {
  uint64_t total = installed_memory_bytes();

  // cgroup v2 first, then v1; v1 reports "no limit" as a huge number.
  uint64_t limit = read_limit_file("/sys/fs/cgroup/memory.max");
  if (limit == 0) limit = read_limit_file("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  if (limit != 0 && (total == 0 || limit < total)) total = limit;
  return total;
}

}  // namespace zeq::platform
