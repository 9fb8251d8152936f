// The network allocator: the process-wide pair of functions through which the
// TLS client and the trusted-root store take and give back their large
// blocks. It starts as the C library's malloc and free; the Postgres client
// switches it to the accounted allocator so that TLS buffers count against
// the engine's memory budget.
//
// Every block remembers the release function of the pair that made it, so a
// block taken before a switch is still given back to its own allocator.
// Safe from any thread: the pair is read with one load per call and replaced
// with atomic exchanges.
#pragma once

#include <cstdint>

namespace zeq {

using NetAllocFn = void* (*)(uint64_t bytes);  // null when refused
using NetFreeFn = void (*)(void* block);       // nothing for null

void* net_default_alloc(uint64_t bytes);
void net_default_free(void* block);

// Installs a new pair (the accounted pair is mem_alloc and mem_free). Blocks
// already handed out keep their own release function.
void net_set_allocator(NetAllocFn alloc, NetFreeFn release);
NetAllocFn net_alloc_fn();
NetFreeFn net_free_fn();

// A block of at least `bytes` bytes (0 gives a valid block), 16-byte aligned;
// null when the current allocator refuses.
void* net_alloc(uint64_t bytes);
// Releases a block from net_alloc; nothing for null.
void net_free(void* block);

}  // namespace zeq
