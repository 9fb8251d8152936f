#include "net/net_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zeq {

namespace {

std::atomic<NetAllocFn> g_alloc{net_default_alloc};
std::atomic<NetFreeFn> g_free{net_default_free};
// Odd while a switch is writing the pair, so a reader never pairs one
// allocator's block with another's release function.
std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_switching{false};

// Ahead of each block: the release function of the pair that allocated it.
// Sixteen bytes keep the payload as aligned as the allocator's own blocks.
constexpr uint64_t kHeader = 16;

}  // namespace

void* net_default_alloc(uint64_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void net_default_free(void* block) { std::free(block); }

void net_set_allocator(NetAllocFn alloc, NetFreeFn release) {
  bool expected = false;
  while (!g_switching.compare_exchange_weak(expected, true)) expected = false;
  g_generation.fetch_add(1);
  g_alloc.exchange(alloc);
  g_free.exchange(release);
  g_generation.fetch_add(1);
  g_switching.store(false);
}

NetAllocFn net_alloc_fn() { return g_alloc.load(); }
NetFreeFn net_free_fn() { return g_free.load(); }

void* net_alloc(uint64_t bytes) {
  if (bytes > UINT64_MAX - kHeader) return nullptr;
  NetAllocFn alloc;
  NetFreeFn release;
  for (;;) {
    uint64_t before = g_generation.load();
    alloc = g_alloc.load();
    release = g_free.load();
    if ((before & 1) == 0 && g_generation.load() == before) break;
  }
  auto* raw = static_cast<unsigned char*>(alloc(bytes + kHeader));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &release, sizeof(release));
  return raw + kHeader;
}

void net_free(void* block) {
  if (block == nullptr) return;
  auto* raw = static_cast<unsigned char*>(block) - kHeader;
  NetFreeFn release;
  std::memcpy(&release, raw, sizeof(release));
  release(raw);
}

}  // namespace zeq
