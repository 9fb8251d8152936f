#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "net/net_alloc.h"
#include "support/memory_limit.h"

namespace zeq {
namespace {

// Two malloc-backed pairs that count what passes through each.
std::atomic<int64_t> g_a_live{0};
std::atomic<int64_t> g_b_live{0};
void* alloc_a(uint64_t n) {
  g_a_live.fetch_add(1);
  return std::malloc(n);
}
void free_a(void* p) {
  g_a_live.fetch_sub(1);
  std::free(p);
}
void* alloc_b(uint64_t n) {
  g_b_live.fetch_add(1);
  return std::malloc(n);
}
void free_b(void* p) {
  g_b_live.fetch_sub(1);
  std::free(p);
}
void* refuse(uint64_t) { return nullptr; }

struct RestoreDefaultPair {
  ~RestoreDefaultPair() { net_set_allocator(net_default_alloc, net_default_free); }
};

TEST(NetAlloc, StartsAsTheStandardAllocatorWithAlignedUsableBlocks) {
  EXPECT_EQ(net_alloc_fn(), &net_default_alloc);
  EXPECT_EQ(net_free_fn(), &net_default_free);
  for (uint64_t n : {0ull, 1ull, 17ull, 65536ull, 200000ull}) {
    auto* p = static_cast<uint8_t*>(net_alloc(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    std::memset(p, 0xA5, n);
    net_free(p);
  }
  net_free(nullptr);
  EXPECT_EQ(net_alloc(UINT64_MAX), nullptr);
}

// A block goes back to the allocator that made it, whatever pair is in force
// when it is freed.
TEST(NetAlloc, BlockIsFreedByThePairThatMadeIt) {
  RestoreDefaultPair restore;
  net_set_allocator(alloc_a, free_a);
  EXPECT_EQ(net_alloc_fn(), &alloc_a);
  void* from_a = net_alloc(100);
  net_set_allocator(alloc_b, free_b);
  void* from_b = net_alloc(100);
  EXPECT_EQ(g_a_live.load(), 1);
  EXPECT_EQ(g_b_live.load(), 1);
  net_free(from_a);
  EXPECT_EQ(g_a_live.load(), 0);
  EXPECT_EQ(g_b_live.load(), 1);
  net_set_allocator(net_default_alloc, net_default_free);
  net_free(from_b);
  EXPECT_EQ(g_b_live.load(), 0);

  net_set_allocator(refuse, free_a);
  EXPECT_EQ(net_alloc(8), nullptr);
}

// Switched to the accounted pair, network blocks count against the engine's
// budget and a budget that has run out refuses them.
TEST(NetAlloc, AccountedPairChargesTheMemoryBudget) {
  RestoreDefaultPair restore;
  testing::ScopedMemoryLimit limit;
  net_set_allocator(mem_alloc, mem_free);
  const uint64_t before = memory_budget().in_use.load();
  void* block = net_alloc(300000);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(memory_budget().in_use.load(), before + 300000);
  limit.cap(1000);
  EXPECT_EQ(net_alloc(300000), nullptr);
  net_free(block);
  EXPECT_EQ(memory_budget().in_use.load(), before);
}

// Threads allocate and free while the pair is switched back and forth: no
// block is ever given to the other pair's release function.
TEST(NetAlloc, SwitchesWhileOtherThreadsAllocate) {
  RestoreDefaultPair restore;
  g_a_live.store(0);
  g_b_live.store(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      std::vector<void*> held;
      for (int i = 0; !stop.load() || !held.empty(); ++i) {
        if (!stop.load() && held.size() < 32) {
          void* p = net_alloc(64 + i % 100);
          if (p != nullptr) held.push_back(p);
        } else {
          net_free(held.back());
          held.pop_back();
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    if (i % 2) {
      net_set_allocator(alloc_a, free_a);
    } else {
      net_set_allocator(alloc_b, free_b);
    }
  }
  stop.store(true);
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(g_a_live.load(), 0);
  EXPECT_EQ(g_b_live.load(), 0);
}

}  // namespace
}  // namespace zeq
