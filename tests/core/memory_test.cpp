/*
 * Checks a memory budget shared by the whole process and the allocators that charge it.
 * Reservations and releases move one count of bytes in use, which is held against a hard limit and
 * a soft threshold; a refusal is counted and passed to a hook at most once a second. Plain blocks,
 * page slots, zeroed page blocks, scratch buffers and containers must each charge the count and
 * give it all back. The fixture resets the limits around each test and compares with the bytes in
 * use at its start. Tests of the first set-up run in child processes, and further tests cover the
 * size parser and the census file.
 */
#include "core/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ast_alloc.h"
#include "core/status.h"
#include "platform/clock.h"

namespace zeq {
namespace {

// The budget is shared by the whole test process: every test works relative
// to the bytes in use when it starts and leaves no limit behind.
class MemoryBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MemoryBudget& b = memory_budget();
    // Tests replace the hook with their own, so the one installed before is kept for TearDown.
    saved_hook_ = b.over_budget_hook.load();
    set_memory_limit(0);
    set_memory_soft_threshold(85);
    b.pressure.store(0);
    // Taken last; the tests state their expected counts as this value plus their own bytes.
    base_ = b.in_use.load();
  }
  void TearDown() override {
    MemoryBudget& b = memory_budget();
    set_memory_limit(0);
    set_memory_soft_threshold(85);
    // The callback test passes the address of a local variable, which must not stay registered
    // after the test.
    set_memory_host_callback(nullptr, nullptr);
    b.over_budget_hook.store(saved_hook_);
    b.pressure.store(0);
    // Each test of the fixture thus also checks that it released everything. Containers local to a
    // test are destroyed before this runs.
    EXPECT_EQ(b.in_use.load(), base_) << "the test left bytes charged";
  }
  uint64_t used() const { return memory_budget().in_use.load(); }
  uint64_t refusals() const { return memory_budget().refusals.load(); }

  uint64_t base_ = 0;
  OverBudgetHook saved_hook_ = nullptr;
};

// Atomic because the hook runs on the thread that was refused, and one test has eight of them.
std::atomic<int> g_hook_calls{0};
std::atomic<uint64_t> g_hook_requested{0};
// Keeps the size from the latest call only; together with the count this shows which refusal got
// through.
void counting_hook(uint64_t requested) {
  g_hook_calls.fetch_add(1);
  g_hook_requested.store(requested);
}

// A release of more than is in use (an engine defect) must not wrap the
// count, which would refuse every later reservation of the process.
TEST_F(MemoryBudgetTest, ReleaseOfMoreThanIsInUseClampsAtZeroAndReportsOnce) {
  // The report arrives as this thread's last error. Clearing it first ensures that the code read
  // below comes from the release that follows.
  clear_thread_last_error();
  // This takes away the bytes of live blocks as well, so the count ends at zero and not at base_.
  // They are charged again at the end of the test, or TearDown would find a difference.
  mem_release(base_ + 1000);
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(thread_last_error().code, static_cast<uint32_t>(ErrorCode::internal_error));
  clear_thread_last_error();
  // The count is still clamped, but the error must stay cleared, as the defect was already
  // reported.
  mem_release(10);
  EXPECT_EQ(used(), 0u);
  EXPECT_EQ(thread_last_error().code, 0u) << "reported twice";
  // The limit gives the next check its force: from zero, base_ bytes fit below it, while a count
  // that had wrapped would lie far above.
  set_memory_limit(base_ + 4096);
  EXPECT_TRUE(mem_reserve(base_));  // put the live blocks' bytes back; reservations still work
  set_memory_limit(0);
}

TEST_F(MemoryBudgetTest, WithoutLimitEveryReservationSucceedsAndPeakFollows) {
  uint64_t before = refusals();
  // A reservation moves only the count and maps no memory, so a test can charge 2^40 bytes.
  ASSERT_TRUE(mem_reserve(uint64_t{1} << 40));
  EXPECT_EQ(used(), base_ + (uint64_t{1} << 40));
  EXPECT_GE(memory_budget().peak.load(), used());
  mem_release(uint64_t{1} << 40);
  EXPECT_EQ(refusals(), before);
  // The reset returns the old peak and starts the new one at the bytes now in use.
  EXPECT_EQ(memory_peak_reset(), base_ + (uint64_t{1} << 40));
  EXPECT_EQ(memory_budget().peak.load(), base_);
}

TEST_F(MemoryBudgetTest, LimitReachedExactlySucceedsOneMoreByteIsRefused) {
  // The limit itself may be reached: base_ + 1000 is allowed and one byte more is not.
  set_memory_limit(base_ + 1000);
  uint64_t before = refusals();
  ASSERT_TRUE(mem_reserve(1000));
  EXPECT_EQ(used(), base_ + 1000);
  EXPECT_FALSE(mem_reserve(1));
  EXPECT_EQ(refusals(), before + 1);
  EXPECT_EQ(used(), base_ + 1000);
  // Only the 1000 granted bytes go back. The refused byte was never charged, so releasing it too
  // would leave the count too low.
  mem_release(1000);
  EXPECT_TRUE(mem_reserve(1));
  mem_release(1);
}

TEST_F(MemoryBudgetTest, ReservationThatWrapsIsRefusedAndCounted) {
  ASSERT_TRUE(mem_reserve(16));  // so that a maximal reservation must wrap
  uint64_t before = refusals();
  // No limit is set here, so these refusals come from the wrapped sum alone.
  EXPECT_FALSE(mem_reserve(UINT64_MAX));
  EXPECT_FALSE(mem_reserve(UINT64_MAX - used() + 1));  // sums to exactly 2^64
  EXPECT_EQ(refusals(), before + 2);
  EXPECT_EQ(used(), base_ + 16);
  // A limit near the top must not let a wrapped sum slip under it.
  set_memory_limit(UINT64_MAX);
  EXPECT_FALSE(mem_reserve(UINT64_MAX));
  EXPECT_EQ(refusals(), before + 3);
  EXPECT_EQ(used(), base_ + 16);
  mem_release(16);
}

TEST_F(MemoryBudgetTest, RefusalNotifiesOncePerClockSecond) {
  MemoryBudget& b = memory_budget();
  b.over_budget_hook.store(&counting_hook);
  set_memory_limit(base_ + 10);
  int64_t first = 0;
  int64_t after = 0;
  do {  // both refusals must fall in one second for the check to mean anything
    g_hook_calls = 0;
    // Zero stands for a second long past, so the first refusal of each pass may notify.
    b.notify_second.store(0);
    first = platform::wall_seconds();
    EXPECT_FALSE(mem_reserve(11));
    EXPECT_FALSE(mem_reserve(12));
    // If the clock moved on between the two readings, both refusals may have notified rightly. The
    // pass then proves nothing and is repeated with fresh counters.
    after = platform::wall_seconds();
  } while (first != after);
  EXPECT_EQ(g_hook_calls.load(), 1);
  // The size is that of the first refusal; the one of 12 bytes was still counted as refused but
  // stayed silent.
  EXPECT_EQ(g_hook_requested.load(), 11u);
  EXPECT_EQ(b.notify_second.load(), first);

  // A refusal in a later second notifies again.
  b.notify_second.store(platform::wall_seconds() - 1);
  EXPECT_FALSE(mem_reserve(13));
  EXPECT_EQ(g_hook_calls.load(), 2);
  EXPECT_EQ(g_hook_requested.load(), 13u);
}

TEST_F(MemoryBudgetTest, RacingRefusalsNotifyOnce) {
  MemoryBudget& b = memory_budget();
  b.over_budget_hook.store(&counting_hook);
  set_memory_limit(base_ + 10);
  int64_t first = 0;
  int64_t after = 0;
  do {
    g_hook_calls = 0;
    b.notify_second.store(0);
    first = platform::wall_seconds();
    std::vector<std::thread> threads;
    // Eight threads make 1600 refusals in all. Just one of them may claim the second, so checking
    // it and marking it as used must be a single atomic step.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 200; ++i) EXPECT_FALSE(mem_reserve(100));
      });
    }
    for (std::thread& t : threads) t.join();
    // The whole race, including starting and joining the threads, must lie within one second;
    // otherwise two notifications would be correct.
    after = platform::wall_seconds();
  } while (first != after);
  EXPECT_EQ(g_hook_calls.load(), 1);
}

TEST_F(MemoryBudgetTest, HostCallbackSeesCountersAndRequestedSize) {
  struct Seen {
    int calls = 0;
    MemoryInfo info{};
    uint64_t requested = 0;
  } seen;
  // This hook is the link to the host: it passes a refusal on to the callback registered below.
  memory_budget().over_budget_hook.store(&notify_memory_host);
  memory_budget().notify_second.store(0);
  // The lambda captures nothing, so it converts to a plain function pointer; its state reaches it
  // through the user pointer.
  set_memory_host_callback(
      [](void* user, const MemoryInfo* info, uint64_t requested) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        s->info = *info;
        s->requested = requested;
      },
      &seen);
  set_memory_limit(base_ + 100);
  uint64_t before = refusals();
  EXPECT_FALSE(mem_reserve(101));
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.requested, 101u);
  EXPECT_EQ(seen.info.limit, base_ + 100);
  EXPECT_EQ(seen.info.limit_source, 3u);
  // The refusal is counted before the host is told, so the host already sees its own case in the
  // number.
  EXPECT_EQ(seen.info.refusals, before + 1);
  // The 101 bytes that were refused do not appear in the count.
  EXPECT_EQ(seen.info.in_use, base_);
}

TEST_F(MemoryBudgetTest, SoftThresholdRaisesPressureOncePerUpwardCrossing) {
  MemoryBudget& b = memory_budget();
  // 1000 bytes when nothing else is charged; otherwise large enough that the
  // bytes already in use lie well below the threshold.
  uint64_t limit = base_ == 0 ? 1000 : (base_ / 50 + 20) * 100;
  uint64_t threshold = limit * 85 / 100;
  set_memory_limit(limit);
  ASSERT_TRUE(mem_reserve(threshold - base_ - 1));
  EXPECT_EQ(b.pressure.load(), 0u);
  ASSERT_TRUE(mem_reserve(1));  // at the threshold counts as reached
  EXPECT_EQ(b.pressure.load(), 1u);
  // Clears the flag by hand while use stays above the threshold, to see whether further
  // reservations raise it again.
  b.pressure.store(0);
  ASSERT_TRUE(mem_reserve(10));
  // Use goes to ten above the threshold and back to five above it, without leaving the upper side.
  mem_release(5);
  EXPECT_EQ(b.pressure.load(), 0u) << "no new crossing, no new pressure";
  // Six bytes take use to one below the threshold. That arms the flag again, so the single byte
  // reserved next raises it.
  mem_release(6);  // back below
  EXPECT_EQ(b.pressure.load(), 0u);
  ASSERT_TRUE(mem_reserve(1));
  EXPECT_EQ(b.pressure.load(), 1u) << "crossed again";
  // The steps after the first reservation, +1 +10 -5 -6 +1, add one byte in all, so exactly this
  // much is still held.
  mem_release(threshold - base_);
}

TEST_F(MemoryBudgetTest, ThresholdZeroNeverRaisesPressure) {
  MemoryBudget& b = memory_budget();
  // The setter returns the value it replaces, here the 85 of SetUp.
  EXPECT_EQ(set_memory_soft_threshold(0), 85u);
  set_memory_limit(base_ + 1000);
  ASSERT_TRUE(mem_reserve(1000));
  mem_release(500);
  ASSERT_TRUE(mem_reserve(500));
  EXPECT_EQ(b.pressure.load(), 0u);
  mem_release(1000);
}

TEST_F(MemoryBudgetTest, SoftThresholdIsCappedAtHundred) {
  EXPECT_EQ(set_memory_soft_threshold(250), 85u);
  // A percentage above 100 is stored as 100, and the next call returns that stored value and not
  // the 250 asked for.
  EXPECT_EQ(memory_budget().soft_threshold.load(), 100u);
  EXPECT_EQ(set_memory_soft_threshold(40), 100u);
}

TEST_F(MemoryBudgetTest, ThresholdOfAVeryLargeLimitDoesNotOverflow) {
  MemoryBudget& b = memory_budget();
  set_memory_limit(UINT64_MAX);
  // Dividing first keeps the product within 64 bits; 85 times the whole limit would wrap to a far
  // lower threshold.
  uint64_t threshold = 85 * (UINT64_MAX / 100);
  ASSERT_TRUE(mem_reserve(threshold - base_ - 1));
  EXPECT_EQ(b.pressure.load(), 0u);
  ASSERT_TRUE(mem_reserve(1));
  EXPECT_EQ(b.pressure.load(), 1u);
  mem_release(threshold - base_);
}

TEST_F(MemoryBudgetTest, NewLimitBelowHugeUseRaisesPressureOnRelease) {
  MemoryBudget& b = memory_budget();
  uint64_t huge = uint64_t{1} << 63;  // its hundredfold wraps 64 bits
  // Allowed because no limit is set yet; the limit that comes next lies far below what is already
  // in use.
  ASSERT_TRUE(mem_reserve(huge + 1));
  set_memory_limit(base_ + 1000);  // re-arms
  // Use stays far above the new threshold, so even a release has to raise the flag.
  mem_release(1);
  EXPECT_EQ(b.pressure.load(), 1u);
  set_memory_limit(0);
  mem_release(huge);
}

TEST_F(MemoryBudgetTest, BlocksCarryTheirHeaderAndAreCounted) {
  MemoryBudget& b = memory_budget();
  uint64_t allocated = b.blocks_allocated.load();
  uint64_t freed = b.blocks_freed.load();
  void* block = mem_alloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  // Only the bytes asked for are charged, not the header in front of them.
  EXPECT_EQ(used(), base_ + 100);
  EXPECT_EQ(mem_block_size(block), 100u);
  // The header takes the 16 bytes before the block, and its second half holds this fixed marker.
  // Sixteen bytes also keep the block itself aligned to 16.
  const uint8_t* header = static_cast<const uint8_t*>(block) - 16;
  EXPECT_EQ(std::memcmp(header + 8, "IQEZ\0\0\0\0", 8), 0);
  EXPECT_EQ(b.blocks_allocated.load(), allocated + 1);
  std::memset(block, 0xAB, 100);
  mem_free(block);
  EXPECT_EQ(used(), base_);
  EXPECT_EQ(b.blocks_freed.load(), freed + 1);
  // Freeing null does nothing and is not counted as a free.
  mem_free(nullptr);
  EXPECT_EQ(b.blocks_freed.load(), freed + 1);

  // A request for zero bytes gives a real block that charges nothing, so null always means failure
  // here, and the block must still be freed.
  void* empty = mem_alloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(used(), base_);
  mem_free(empty);
}

TEST_F(MemoryBudgetTest, RefusedAllocationChangesOnlyRefusals) {
  MemoryBudget& b = memory_budget();
  set_memory_limit(base_ + 64);
  uint64_t allocated = b.blocks_allocated.load();
  uint64_t before = refusals();
  EXPECT_EQ(mem_alloc(65), nullptr);
  EXPECT_EQ(refusals(), before + 1);
  // A refused request must not count as an allocation, or the number of live blocks would drift
  // upwards.
  EXPECT_EQ(b.blocks_allocated.load(), allocated);
  EXPECT_EQ(used(), base_);
  // A size whose header would wrap is no reservation at all.
  EXPECT_EQ(mem_alloc(UINT64_MAX - 8), nullptr);
  EXPECT_EQ(refusals(), before + 1);
}

// Page slots are charged one by one, come eight to a region, are distinct
// and whole (every byte writable without touching a neighbour), and a
// region whose slots all went back is unmapped unless it is the one kept.
TEST_F(MemoryBudgetTest, PageSlotsAreChargedExactlyAndShareRegions) {
  MemoryBudget& b = memory_budget();
  // Regions can remain from earlier tests, so the bounds below are relative to this number.
  const uint32_t regions_before = page_slot_regions();
  const uint64_t allocated = b.blocks_allocated.load();
  const uint64_t freed = b.blocks_freed.load();
  std::vector<uint8_t*> slots;
  for (int i = 0; i < 17; ++i) {
    auto* slot = static_cast<uint8_t*>(mem_alloc_page_slot());
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % 64, 0u) << i;
    // Each slot is filled from end to end with its own number. They are read back only after all
    // seventeen are written, so a slot overlapping a later one would show the wrong number.
    std::memset(slot, i + 1, kPageSlotBytes);
    slots.push_back(slot);
    EXPECT_EQ(used(), base_ + (i + 1) * kPageSlotBytes) << i;
  }
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(slots[i][0], i + 1) << i;
    EXPECT_EQ(slots[i][kPageSlotBytes - 1], i + 1) << i;
  }
  EXPECT_EQ(b.blocks_allocated.load(), allocated + 17);
  // Seventeen slots need three regions, counting the one a test before may
  // have left empty.
  EXPECT_LE(page_slot_regions(), std::max<uint32_t>(regions_before, 1) + 2);
  // Two regions hold sixteen slots, so the seventeenth needs a third.
  EXPECT_GE(page_slot_regions(), 3u);
  for (uint8_t* slot : slots) mem_free_page_slot(slot);
  EXPECT_EQ(used(), base_);
  EXPECT_EQ(b.blocks_freed.load(), freed + 17);
  // At most one empty region is kept, unless more were there before the test.
  EXPECT_LE(page_slot_regions(), std::max<uint32_t>(regions_before, 1));
  // A slot given back is taken again before any fresh memory is mapped.
  void* again = mem_alloc_page_slot();
  ASSERT_NE(again, nullptr);
  EXPECT_LE(page_slot_regions(), std::max<uint32_t>(regions_before, 1));
  mem_free_page_slot(again);
  mem_free_page_slot(nullptr);
  EXPECT_EQ(used(), base_);
}

// Scratch buffers take two adjacent slots of a region: mixed with single
// slots, with holes left between them, none overlaps another, each is
// charged its size, and all of it goes back.
TEST_F(MemoryBudgetTest, ScratchBuffersTakeTwoSlotsWithoutOverlap) {
  std::vector<std::pair<uint8_t*, uint64_t>> held;
  for (int i = 0; i < 12; ++i) {
    // Entries 2, 5, 8 and 11 are double-sized buffers and the rest are single slots. The size kept
    // beside each pointer later tells which function must free it.
    if (i % 3 == 2) {
      auto* buffer = scratch_buffer_allocate();
      ASSERT_NE(buffer, nullptr) << i;
      held.emplace_back(buffer, kScratchBufferBytes);
    } else {
      auto* slot = static_cast<uint8_t*>(mem_alloc_page_slot());
      ASSERT_NE(slot, nullptr) << i;
      held.emplace_back(slot, kPageSlotBytes);
    }
  }
  // Holes of one slot, where no pair fits, and of two, where one does.
  mem_free_page_slot(held[0].first);
  mem_free_page_slot(held[3].first);
  mem_free_page_slot(held[4].first);
  held[0].first = static_cast<uint8_t*>(mem_alloc_page_slot());
  held[3].first = scratch_buffer_allocate();
  held[3].second = kScratchBufferBytes;
  // Entry 3 now stands for a buffer, and the slot of entry 4 has been given back. Its old pointer
  // must leave the list, or it would be filled and freed a second time.
  held.erase(held.begin() + 4);
  uint64_t charged = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_NE(held[i].first, nullptr) << i;
    // All entries are filled before any is checked, so an overlap appears as the number of another
    // entry.
    std::memset(held[i].first, static_cast<int>(i + 1), held[i].second);
    charged += held[i].second;
  }
  EXPECT_EQ(used(), base_ + charged);
  for (size_t i = 0; i < held.size(); ++i) {
    // One byte in every 4096 is enough, since each block was filled evenly over its whole length.
    for (uint64_t at = 0; at < held[i].second; at += 4096) {
      ASSERT_EQ(held[i].first[at], static_cast<uint8_t>(i + 1)) << i << " at " << at;
    }
  }
  for (auto& [block, size] : held) {
    if (size == kScratchBufferBytes) {
      scratch_buffer_free(block);
    } else {
      mem_free_page_slot(block);
    }
  }
  EXPECT_EQ(used(), base_);
}

// A refused slot charges nothing and maps nothing.
TEST_F(MemoryBudgetTest, RefusedPageSlotChangesOnlyRefusals) {
  const uint32_t regions = page_slot_regions();
  // One byte less than a slot needs. The same request succeeds below once the limit grows by that
  // byte, so the limit alone caused the refusal.
  set_memory_limit(base_ + kPageSlotBytes - 1);
  const uint64_t before = refusals();
  EXPECT_EQ(mem_alloc_page_slot(), nullptr);
  EXPECT_EQ(refusals(), before + 1);
  EXPECT_EQ(used(), base_);
  EXPECT_EQ(page_slot_regions(), regions);
  set_memory_limit(base_ + kPageSlotBytes);
  void* slot = mem_alloc_page_slot();
  EXPECT_NE(slot, nullptr);
  mem_free_page_slot(slot);
  EXPECT_EQ(used(), base_);
}

// Zeroed page blocks are ordinary blocks to mem_free and mem_realloc, are
// charged exactly, come zeroed whether fresh or handed out again after a
// user dirtied them, and their regions go back once empty (one kept).
TEST_F(MemoryBudgetTest, ZeroedPageBlocksAreWholeZeroedAndGoBack) {
  MemoryBudget& b = memory_budget();
  const uint32_t regions_before = page_block_regions();
  const uint64_t allocated = b.blocks_allocated.load();
  const uint64_t freed = b.blocks_freed.load();
  // Looks at every byte, because a block handed out again could be dirty anywhere and not only at
  // its ends.
  auto all_zero = [](const uint8_t* block) {
    for (uint64_t i = 0; i < kPageBlockBytes; ++i) {
      if (block[i] != 0) return false;
    }
    return true;
  };
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 15; ++i) {
    auto* block = static_cast<uint8_t*>(mem_alloc_zeroed_page_block());
    ASSERT_NE(block, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << i;
    EXPECT_EQ(mem_block_size(block), kPageBlockBytes) << i;
    EXPECT_TRUE(all_zero(block)) << i;
    // Dirties the whole block with its own number, both to reveal overlaps and to prepare the
    // check of reused blocks.
    std::memset(block, i + 1, kPageBlockBytes);
    blocks.push_back(block);
    EXPECT_EQ(used(), base_ + (i + 1) * kPageBlockBytes) << i;
  }
  // Neighbours never overlap: each still holds its own bytes at both ends.
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(blocks[i][0], i + 1) << i;
    EXPECT_EQ(blocks[i][kPageBlockBytes - 1], i + 1) << i;
  }
  EXPECT_EQ(b.blocks_allocated.load(), allocated + 15);
  EXPECT_GE(page_block_regions(), 3u);
  // A block grown or shrunk moves out of its region with its bytes.
  auto* grown = static_cast<uint8_t*>(mem_realloc(blocks[3], kPageBlockBytes + 100));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[0], 4);
  EXPECT_EQ(grown[kPageBlockBytes - 1], 4);
  blocks[3] = grown;
  // Block 9 was filled with 10, and the first 5000 bytes must survive the move.
  auto* shrunk = static_cast<uint8_t*>(mem_realloc(blocks[9], 5000));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(shrunk[4999], 10);
  blocks[9] = shrunk;
  // Thirteen blocks are unchanged, one has grown by 100 bytes and one has shrunk to 5000.
  EXPECT_EQ(used(), base_ + 13 * kPageBlockBytes + kPageBlockBytes + 100 + 5000);
  // Blocks given back dirty come out zeroed again.
  mem_free(blocks[0]);
  mem_free(blocks[1]);
  for (int i = 0; i < 2; ++i) {
    blocks[i] = static_cast<uint8_t*>(mem_alloc_zeroed_page_block());
    ASSERT_NE(blocks[i], nullptr);
    EXPECT_TRUE(all_zero(blocks[i])) << i;
  }
  // Blocks inside a region and those moved out by mem_realloc go through the same call; the caller
  // need not know which is which.
  for (uint8_t* block : blocks) mem_free(block);
  EXPECT_EQ(used(), base_);
  // Two blocks were freed halfway and fifteen at the end. The two reallocations that moved a block
  // add nothing to the number of frees.
  EXPECT_EQ(b.blocks_freed.load(), freed + 15 + 2);
  EXPECT_LE(page_block_regions(), std::max<uint32_t>(regions_before, 1));
}

// A refused block charges nothing and maps nothing.
TEST_F(MemoryBudgetTest, RefusedPageBlockChangesOnlyRefusals) {
  const uint32_t regions = page_block_regions();
  // One byte short of a block, so the refusal must come before any region is mapped.
  set_memory_limit(base_ + kPageBlockBytes - 1);
  const uint64_t before = refusals();
  EXPECT_EQ(mem_alloc_zeroed_page_block(), nullptr);
  EXPECT_EQ(refusals(), before + 1);
  EXPECT_EQ(used(), base_);
  EXPECT_EQ(page_block_regions(), regions);
  set_memory_limit(0);
}

TEST_F(MemoryBudgetTest, ReallocGrowsShrinksAndKeepsTheBlockOnFailure) {
  // With a null block this is a plain allocation.
  char* block = static_cast<char*>(mem_realloc(nullptr, 10));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(used(), base_ + 10);
  std::memcpy(block, "0123456789", 10);

  block = static_cast<char*>(mem_realloc(block, 1000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(used(), base_ + 1000);
  EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
  // The marker still lies eight bytes before the block, so the header travels with it when it
  // grows.
  EXPECT_EQ(std::memcmp(block - 8, "IQEZ\0\0\0\0", 8), 0);

  // Growing past the budget fails and leaves the block as it was.
  set_memory_limit(base_ + 1500);
  uint64_t allocated = memory_budget().blocks_allocated.load();
  // The result is not assigned to block: on failure the old block stays valid and owned by the
  // caller, and overwriting the pointer would lose it.
  EXPECT_EQ(mem_realloc(block, 1501), nullptr);
  EXPECT_EQ(used(), base_ + 1000);
  EXPECT_EQ(mem_block_size(block), 1000u);
  EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
  // With the 16 bytes of the header this size comes to exactly 2^64, which wraps to zero.
  EXPECT_EQ(mem_realloc(block, UINT64_MAX - 15), nullptr);
  EXPECT_EQ(mem_block_size(block), 1000u);

  // Shrinking never fails for budget reasons, even with the budget spent.
  set_memory_limit(used());
  block = static_cast<char*>(mem_realloc(block, 4));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(used(), base_ + 4);
  EXPECT_EQ(mem_block_size(block), 4u);
  EXPECT_EQ(std::memcmp(block, "0123", 4), 0);
  // Growing and shrinking keep the number of allocations: it is still one block.
  EXPECT_EQ(memory_budget().blocks_allocated.load(), allocated);
  mem_free(block);
}

TEST_F(MemoryBudgetTest, FreeSliceClearsBothWords) {
  MemSlice slice{32, mem_alloc(32)};
  ASSERT_NE(slice.data, nullptr);
  mem_free_slice(&slice);
  EXPECT_EQ(slice.data, nullptr);
  EXPECT_EQ(slice.length, 0u);
  // The slice is now null with length zero, so freeing it again changes nothing.
  mem_free_slice(&slice);
  EXPECT_EQ(used(), base_);
}

TEST_F(MemoryBudgetTest, AccountedContainersChargeAndThrowWhenRefused) {
  {
    AccountedVector<uint64_t> numbers;
    numbers.reserve(100);
    // A hundred numbers of eight bytes are charged as exactly 800.
    EXPECT_EQ(used(), base_ + 800);
    AccountedString text(200, 'x');
    // Only a lower bound is possible, since the library chooses how much a string allocates beyond
    // its 200 characters.
    EXPECT_GE(used(), base_ + 1000);
  }
  EXPECT_EQ(used(), base_);
  set_memory_limit(base_ + 100);
  AccountedVector<uint64_t> numbers;
  // Thirteen numbers need 104 bytes and pass the limit of 100; twelve need 96 and fit. A container
  // has no way to return null, so a refusal reaches its user as bad_alloc.
  EXPECT_THROW(numbers.reserve(13), std::bad_alloc);
  EXPECT_NO_THROW(numbers.reserve(12));
}

TEST_F(MemoryBudgetTest, NewAndDeleteGoThroughTheBudget) {
  struct Pair {
    uint64_t a;
    uint64_t b;
  };
  Pair* pair = mem_new<Pair>(Pair{1, 2});
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->b, 2u);
  EXPECT_EQ(used(), base_ + sizeof(Pair));
  mem_delete(pair);
  set_memory_limit(base_ + 1);
  // Unlike the containers, mem_new reports a refusal by returning null.
  EXPECT_EQ(mem_new<Pair>(), nullptr);
}

TEST_F(MemoryBudgetTest, ReliefFreesIdleScratchBuffers) {
  MemoryBudget& b = memory_budget();
  ScratchSlot* slots = scratch_slots();
  // The slots are shared by the process. A buffer left there by someone else would be freed by the
  // relief and upset the counts below.
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) ASSERT_EQ(slots[i].buffer.load(), nullptr);
  slots[0].buffer = scratch_buffer_allocate();
  slots[1].buffer = scratch_buffer_allocate();
  ASSERT_NE(slots[0].buffer.load(), nullptr);
  ASSERT_NE(slots[1].buffer.load(), nullptr);
  EXPECT_EQ(used(), base_ + 2 * kScratchBufferBytes);
  // A claim other than zero marks the slot as taken, and relief must not free a buffer that its
  // holder may still be using.
  slots[1].claim = 1;  // in use by someone: left alone

  uint64_t reliefs = b.reliefs.load();
  memory_relief();  // no pressure: nothing
  EXPECT_EQ(b.reliefs.load(), reliefs);
  EXPECT_EQ(used(), base_ + 2 * kScratchBufferBytes);

  b.pressure = 1;
  memory_relief();
  EXPECT_EQ(b.pressure.load(), 0u);
  EXPECT_EQ(b.reliefs.load(), reliefs + 1);
  EXPECT_EQ(slots[0].buffer.load(), nullptr);
  // The emptied slot is unclaimed, so it can be taken again.
  EXPECT_EQ(slots[0].claim.load(), 0);
  EXPECT_NE(slots[1].buffer.load(), nullptr);
  EXPECT_EQ(used(), base_ + kScratchBufferBytes);

  memory_relief();  // pressure consumed: one relief per raise
  EXPECT_EQ(b.reliefs.load(), reliefs + 1);

  slots[1].claim = 0;
  // Exchanging with null frees the buffer and empties the slot in one line, so the slot never
  // keeps a pointer to freed memory.
  scratch_buffer_free(slots[1].buffer.exchange(nullptr));
}

TEST_F(MemoryBudgetTest, ConcurrentReservationsNeverPassTheLimit) {
  const uint64_t limit = base_ + 64 * 1000;
  set_memory_limit(limit);
  // Starts the peak again, so the check at the end covers only what these threads reach.
  memory_peak_reset();
  std::vector<std::thread> threads;
  std::atomic<uint64_t> granted{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // Sizes run from 1000 to 7000 in steps of 1000. Each thread returns its bytes before it
        // asks again.
        uint64_t n = 1000 + static_cast<uint64_t>(i % 7) * 1000;
        // Only a granted reservation may be released; giving back refused bytes would lower the
        // count below what is really held.
        if (mem_reserve(n)) {
          granted.fetch_add(1);
          mem_release(n);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(granted.load(), 0u);
  // The peak records the highest count ever reached, so a brief excess would show here even though
  // the bytes are long released.
  EXPECT_LE(memory_budget().peak.load(), limit);
  EXPECT_EQ(used(), base_);
}

TEST(MemoryInfo, LiveBlocksAreNeverNegative) {
  MemoryBudget& b = memory_budget();
  uint64_t freed = b.blocks_freed.load();
  // Pretends that five more blocks were freed than allocated. A plain unsigned difference would
  // wrap to nearly 2^64.
  b.blocks_freed.store(b.blocks_allocated.load() + 5);
  EXPECT_EQ(memory_info().live_blocks, 0u);
  // The true number is put back before anything else is allocated, because the counters serve the
  // whole process.
  b.blocks_freed.store(freed);
  void* block = mem_alloc(1);
  EXPECT_GE(memory_info().live_blocks, 1u);
  mem_free(block);
}

TEST(ParseMemorySize, TextsAndResults) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  // Digits come first, then an optional unit in either case, with B alone or after K, M, G or T.
  // White space is allowed around the text but not inside it. Units are powers of 1024, and a
  // result of 2^64 or more is refused: 16777215T still fits, while 16777216T is 2^24 times 2^40,
  // exactly one too many.
  const Case cases[] = {
      {"1G", true, uint64_t{1} << 30},
      {"1gb", true, uint64_t{1} << 30},
      {"4GB", true, uint64_t{4} << 30},
      {"512m", true, uint64_t{512} << 20},
      {"8kb ", true, 8192},
      {"2T", true, uint64_t{2} << 40},
      {"5b", true, 5},
      {"1073741824", true, 1073741824},
      {"  \t64K \t", true, 65536},
      {"100\r\n", true, 100},
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"16777215T", true, uint64_t{16777215} << 40},
      {"512 m", false, 0},
      {"2 G", false, 0},
      {"2KiB", false, 0},
      {"10x", false, 0},
      {"B", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {"5 5", false, 0},
      {"5GBB", false, 0},
      {"5BG", false, 0},
      {"18446744073709551616", false, 0},
      {"123456789012345678901", false, 0},
      {"16777216T", false, 0},
      {"17179869184G", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t bytes = 12345;
    EXPECT_EQ(parse_memory_size(c.text, &bytes), c.ok) << '"' << c.text << '"';
    // The result is compared only on success; what a refused text leaves in bytes is not fixed
    // here.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << '"' << c.text << '"';
    }
  }
  uint64_t bytes = 1;
  EXPECT_FALSE(parse_memory_size(nullptr, &bytes));
}

TEST(MemoryLimitSource, Names) {
  // The numbers are those of limit_source in MemoryInfo; the set-up tests below expect the same
  // ones.
  EXPECT_STREQ(memory_limit_source_name(0), "no limit");
  EXPECT_STREQ(memory_limit_source_name(1), "the engine's default limit: half the physical memory");
  EXPECT_STREQ(memory_limit_source_name(2), "the limit of ZEQ_MEMORY_LIMIT");
  EXPECT_STREQ(memory_limit_source_name(3), "the limit of zeq_set_memory_limit");
  EXPECT_STREQ(memory_limit_source_name(4), "no limit (ZEQ_MEMORY_LIMIT was not a size)");
}

TEST(Census, WriteAppendsLinesAndRefusesBadPaths) {
  EXPECT_EQ(census_write(nullptr), ErrorCode::invalid_argument);
  EXPECT_EQ(census_write(""), ErrorCode::invalid_argument);
  // A null or empty path is an invalid argument, whereas a path that cannot be opened is an I/O
  // error.
  EXPECT_EQ(census_write("/nonexistent-folder/census.txt"), ErrorCode::io_error);

  std::string path = ::testing::TempDir() + "zeq_census_test.txt";
  // Writing appends, so a file left by an earlier run would add lines of its own.
  std::remove(path.c_str());
  ASSERT_EQ(census_write(path.c_str()), ErrorCode::none);
  std::ifstream created(path);
  ASSERT_TRUE(created.good()) << "the file is created even when the census is empty";

  static const char kName[] = "census-test";
  // Records of one name are added up: two calls with 100 and 28 bytes become the line with 2 and
  // 128.
  census_record(kName, 100);
  census_record(kName, 28);
  ASSERT_EQ(census_write(path.c_str()), ErrorCode::none);
  // The second write must give the same totals again, which shows that writing does not reset the
  // counts.
  ASSERT_EQ(census_write(path.c_str()), ErrorCode::none);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  size_t first = text.find("census-test 2 128\n");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("census-test 2 128\n", first + 1), std::string::npos) << "appended, not replaced";
  std::remove(path.c_str());
}

// The limit is settled once per process, so each case runs in a fresh child.
struct EnvironmentCase {
  const char* value;  // null: unset
  // 2 means the variable was used, 4 that it was not a size, and 1 that it was empty or unset and
  // the default applies.
  uint32_t source;
  uint64_t limit;  // ~0: half the physical memory
};

// Runs in a child process and never returns. The exit status names the step that failed, and zero
// means that all steps held.
void check_first_init(const EnvironmentCase& c) {
  if (c.value != nullptr) {
    setenv("ZEQ_MEMORY_LIMIT", c.value, 1);
  } else {
    unsetenv("ZEQ_MEMORY_LIMIT");
  }
  // The variable must be set before this call, since the first set-up is the one that reads it.
  init_memory_budget();
  MemoryInfo info = memory_info();
  if (info.limit_source != c.source) {
    std::fprintf(stderr, "source %llu\n", static_cast<unsigned long long>(info.limit_source));
    std::exit(1);
  }
  // The default depends on the machine's memory, so for it only the source is checked.
  if (c.limit != ~uint64_t{0} && info.limit != c.limit) {
    std::fprintf(stderr, "limit %llu\n", static_cast<unsigned long long>(info.limit));
    std::exit(2);
  }
  // A second init changes nothing, and a host limit overrides the variable.
  setenv("ZEQ_MEMORY_LIMIT", "1K", 1);
  init_memory_budget();
  // Had the variable been read again, the limit would now be 1024.
  if (memory_info().limit != info.limit) std::exit(3);
  set_memory_limit(0);
  init_memory_budget();
  // A limit of zero set by the host is a decision too: a later set-up must not take it for a
  // missing one.
  if (memory_info().limit_source != 3 || memory_info().limit != 0) std::exit(4);
  std::exit(0);
}

TEST(MemoryBudgetInit, LimitFromTheEnvironmentAtFirstInit) {
  // In this style the child starts the test program anew, so its budget has not been set up yet. A
  // plain fork would inherit whatever the parent has already settled.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EnvironmentCase cases[] = {
      {"1G", 2, uint64_t{1} << 30},
      {" 64m\r\n", 2, uint64_t{64} << 20},
      {"0", 2, 0},
      {"512 m", 4, 0},
      {"2KiB", 4, 0},
      {"10x", 4, 0},
      {"B", 4, 0},
      {"123456789012345678901", 4, 0},
      {"", 1, ~uint64_t{0}},
      {nullptr, 1, ~uint64_t{0}},
  };
  for (const EnvironmentCase& c : cases) {
    // The empty pattern accepts any error output, so the exit status alone decides.
    EXPECT_EXIT(check_first_init(c), ::testing::ExitedWithCode(0), "") << (c.value ? c.value : "(unset)");
  }
}

// A host may build a query tree before anything has run the set-up; freeing it
// afterwards must give back exactly what was charged for it.
void free_tree_block_after_first_init() {
  // Read before the set-up, so the count has to work without it.
  const uint64_t before = memory_info().in_use;
  void* block = ast_alloc(544);
  if (block == nullptr) std::exit(1);
  if (memory_info().in_use != before + 544) std::exit(2);
  // The set-up falls between allocation and release on purpose. It must neither reset the count
  // nor change how the block is given back.
  init_memory_budget();
  ast_free(block);
  // Exactly the 544 bytes must be gone again: fewer would be a leak in the count, more would eat
  // into the charge of others.
  if (memory_info().in_use != before) std::exit(3);
  std::exit(0);
}

TEST(MemoryBudgetInit, TreeBlocksMadeBeforeTheFirstInitAreChargedAndReleased) {
  // Needs a new process as well, because the block must be made before any set-up has run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(free_tree_block_after_first_init(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zeq
