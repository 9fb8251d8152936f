// The network allocator: where the TLS client and the trusted-root store take
// and give back their large blocks. It starts as the C library's malloc and
// free; the Postgres client switches it to the accounted allocator so that
// TLS buffers count against the engine's memory budget.
//
// Every block remembers the allocator that made it, so a block taken before a
// switch is still given back to its own allocator. Safe from any thread.
#pragma once

#include <cstdint>

namespace zeq {

enum class NetAllocator : uint8_t {
  standard = 0,   // malloc and free
  accounted = 1,  // mem_alloc and mem_free
};

// The allocator of blocks from now on; blocks already handed out keep theirs.
void net_use_allocator(NetAllocator which);
NetAllocator net_allocator();

// While on, every net_alloc answers null (tests of the out-of-memory paths).
void net_refuse_allocations(bool on);

// A block of at least `bytes` bytes (0 gives a valid block), 16-byte aligned;
// null when the current allocator refuses.
void* net_alloc(uint64_t bytes);
// Releases a block from net_alloc; nothing for null.
void net_free(void* block);

}  // namespace zeq
