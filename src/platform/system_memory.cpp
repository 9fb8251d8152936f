#include "platform/system_memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zeq::platform {

namespace {

// Reads a cgroup limit file: a byte count, or "max" (no limit, answered as 0).
uint64_t read_limit_file(const char* path) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  char text[64] = {};
  size_t n = std::fread(text, 1, sizeof(text) - 1, f);
  std::fclose(f);
  text[n] = '\0';
  if (std::strncmp(text, "max", 3) == 0) return 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text) return 0;
  return static_cast<uint64_t>(value);
}

}  // namespace

uint64_t physical_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  uint64_t total = 0;
  if (pages > 0 && page_size > 0) total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);

  // cgroup v2 first, then v1; v1 reports "no limit" as a huge number.
  uint64_t limit = read_limit_file("/sys/fs/cgroup/memory.max");
  if (limit == 0) limit = read_limit_file("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  if (limit != 0 && (total == 0 || limit < total)) total = limit;
  return total;
}

}  // namespace zeq::platform
