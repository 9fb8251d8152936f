#include "net/net_alloc.h"

#include <atomic>
#include <cstdlib>

#include "core/memory.h"

namespace zeq {

namespace {

std::atomic<NetAllocator> g_allocator{NetAllocator::standard};
std::atomic<bool> g_refusing{false};

// Ahead of each block: the allocator that made it, in the first byte.
// Sixteen bytes keep the payload as aligned as the allocator's own blocks.
constexpr uint64_t kHeader = 16;

}  // namespace

void net_use_allocator(NetAllocator which) { g_allocator.store(which); }

NetAllocator net_allocator() { return g_allocator.load(); }

void net_refuse_allocations(bool on) { g_refusing.store(on); }

void* net_alloc(uint64_t bytes) {
  if (bytes > UINT64_MAX - kHeader) return nullptr;
  if (g_refusing.load()) return nullptr;
  const NetAllocator which = g_allocator.load();
  auto* raw = static_cast<unsigned char*>(which == NetAllocator::accounted ? mem_alloc(bytes + kHeader)
                                                                           : std::malloc(bytes + kHeader));
  if (raw == nullptr) return nullptr;
  raw[0] = static_cast<unsigned char>(which);
  return raw + kHeader;
}

void net_free(void* block) {
  if (block == nullptr) return;
  auto* raw = static_cast<unsigned char*>(block) - kHeader;
  if (raw[0] == static_cast<unsigned char>(NetAllocator::accounted)) {
    mem_free(raw);
  } else {
    std::free(raw);
  }
}

}  // namespace zeq
