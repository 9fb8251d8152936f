#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "net/net_alloc.h"
#include "support/memory_limit.h"

namespace zeq {
namespace {

struct RestoreStandard {
  ~RestoreStandard() {
    net_refuse_allocations(false);
    net_use_allocator(NetAllocator::standard);
  }
};

uint64_t in_use() { return memory_budget().in_use.load(); }

TEST(NetAlloc, StartsAsTheStandardAllocatorWithAlignedUsableBlocks) {
  EXPECT_EQ(net_allocator(), NetAllocator::standard);
  const uint64_t before = in_use();
  for (uint64_t n : {0ull, 1ull, 17ull, 65536ull, 200000ull}) {
    auto* p = static_cast<uint8_t*>(net_alloc(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    EXPECT_EQ(in_use(), before) << n;
    std::memset(p, 0xA5, n);
    net_free(p);
  }
  net_free(nullptr);
  EXPECT_EQ(net_alloc(UINT64_MAX), nullptr);
}

// A block goes back to the allocator that made it, whatever allocator is in
// force when it is freed.
TEST(NetAlloc, BlockIsFreedByTheAllocatorThatMadeIt) {
  RestoreStandard restore;
  const uint64_t before = in_use();
  net_use_allocator(NetAllocator::accounted);
  EXPECT_EQ(net_allocator(), NetAllocator::accounted);
  void* accounted = net_alloc(100);
  ASSERT_NE(accounted, nullptr);
  EXPECT_GE(in_use(), before + 100);
  const uint64_t charged = in_use();
  net_use_allocator(NetAllocator::standard);
  void* standard = net_alloc(100);
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(in_use(), charged);
  net_free(accounted);
  EXPECT_EQ(in_use(), before);
  net_use_allocator(NetAllocator::accounted);
  net_free(standard);
  EXPECT_EQ(in_use(), before);

  net_refuse_allocations(true);
  EXPECT_EQ(net_alloc(8), nullptr);
  net_refuse_allocations(false);
  void* again = net_alloc(8);
  EXPECT_NE(again, nullptr);
  net_free(again);
}

// Switched to the accounted allocator, network blocks count against the
// engine's budget and a budget that has run out refuses them.
TEST(NetAlloc, AccountedAllocatorChargesTheMemoryBudget) {
  RestoreStandard restore;
  testing::ScopedMemoryLimit limit;
  net_use_allocator(NetAllocator::accounted);
  const uint64_t before = in_use();
  void* block = net_alloc(300000);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(in_use(), before + 300000);
  limit.cap(1000);
  EXPECT_EQ(net_alloc(300000), nullptr);
  net_free(block);
  EXPECT_EQ(in_use(), before);
}

// Threads allocate and free while the allocator is switched back and forth:
// no block is ever given to the other allocator's release (the sanitizer
// build would stop on it, and the budget would not come back level).
TEST(NetAlloc, SwitchesWhileOtherThreadsAllocate) {
  RestoreStandard restore;
  const uint64_t before = in_use();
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
  for (int i = 0; i < 20000; ++i) net_use_allocator(i % 2 ? NetAllocator::accounted : NetAllocator::standard);
  stop.store(true);
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(in_use(), before);
}

}  // namespace
}  // namespace zeq
