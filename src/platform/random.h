// Cryptographically strong random bytes from the kernel. Safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zeq::platform {

// Fills the whole buffer; false only when the kernel refuses (never partial).
bool random_bytes(void* buffer, size_t length);
bool random_u64(uint64_t* out);

}  // namespace zeq::platform
