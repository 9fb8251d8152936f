// The memory this process may use: the machine's physical memory, or the
// cgroup's limit when the process runs under a smaller one. 0 when unknown.
#pragma once
#include <cstdint>

namespace zeq::platform {

uint64_t physical_memory_bytes();

}  // namespace zeq::platform
