// Erasing secrets from memory in a way the compiler may not drop as a dead
// store: keys, derived secrets and the buffers that held them are wiped
// before their storage is released. Safe from any thread.
#pragma once

#include <cstddef>

namespace zeq::platform {

void wipe_secret(void* buffer, size_t length);

}  // namespace zeq::platform
