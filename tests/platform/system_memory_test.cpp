// The memory probe against what the C library and the cgroup files say when
// read the ordinary way (sysconf and streams).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "platform/system_memory.h"

namespace zeq::platform {
namespace {

// 0 for a missing file, "max" or anything that is not a number.
uint64_t stream_limit(const char* path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9') return 0;
  return std::stoull(word);
}

TEST(SystemMemory, MatchesSysconfCappedByTheCgroupLimit) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  ASSERT_GT(pages, 0);
  ASSERT_GT(page_size, 0);
  uint64_t expected = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  uint64_t limit = stream_limit("/sys/fs/cgroup/memory.max");
  if (limit == 0) limit = stream_limit("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  if (limit != 0 && limit < expected) expected = limit;
  EXPECT_EQ(physical_memory_bytes(), expected);
  EXPECT_EQ(physical_memory_bytes(), physical_memory_bytes());
}

}  // namespace
}  // namespace zeq::platform
