/*
 * Checks how 256 KiB pages are shared out as frames of three size classes, and when a given-up
 * frame may be used again. The first tests work on a bare map in memory: allocate, claim, release,
 * drop old catalog copies. The FramesOnFile tests add a real file and a fake catalog, and follow a
 * frame from allocation through deferral and retirement to the trim that frees it and cuts the
 * file. The trim reaches the catalog through hooks, so the holder's map and the fake's lists must
 * tell the same story. The last test covers the process-wide scratch buffers.
 */
#include "storage/frames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/memory.h"
#include "platform/file.h"
#include "storage/file_test_support.h"

namespace zeq {
namespace {

using filetest::PeerLock;
using filetest::ScratchDir;

// A map of `pages` pages with page 0 and the copies at 1 and 2 as system pages.
FrameMap new_map(uint64_t pages) {
  FrameMap map;
  EXPECT_TRUE(framemap_reset(map, pages));
  EXPECT_TRUE(framemap_mark_pages(map, 1, 2));
  return map;
}

// The map owns its byte array and is passed around by plain value, so a test frees it by hand.
// Resetting the struct afterwards leaves no pointer to the freed bytes.
void free_map(FrameMap& map) {
  mem_free(map.bytes);
  map = FrameMap{};
}

TEST(Frames, OffsetsAndClasses) {
  // A slot is as wide as its class: slot 3 of class 1 starts 3 * 65536 bytes into page 5, at
  // 1507328, while slot 1 of class 2 starts 131072 bytes in.
  EXPECT_EQ(frame_offset(5, 3, 1), 5ull * 262144 + 3 * 65536);
  EXPECT_EQ(frame_offset(5, 1, 2), 5ull * 262144 + 131072);
  EXPECT_EQ(frame_offset(9, 0, 3), 9ull * 262144);
  struct Case {
    uint64_t length;
    uint8_t size_class;
  } cases[] = {{0, 0}, {1, 1}, {65536, 1}, {65537, 2}, {131072, 2}, {131073, 3}, {262144, 3}};
  for (const Case& c : cases) EXPECT_EQ(frame_class_for_length(c.length), c.size_class) << c.length;
  EXPECT_DEATH(frame_offset(1, 0, 4), "size class");
}

TEST(Frames, ClassOneFillsAPageThenMoves) {
  FrameMap map = new_map(6);  // pages 3-5 free
  std::vector<FrameRef> got;
  // A page holds four class 1 slots, so the fifth allocation has to open another page.
  for (int i = 0; i < 5; ++i) got.push_back(framemap_alloc(map, 1));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].page, 3u);
    EXPECT_EQ(got[i].slot, i);
    EXPECT_EQ(got[i].size_class, 1);
  }
  EXPECT_EQ(got[4].page, 4u);  // a free page below the page count
  EXPECT_EQ(got[4].slot, 0);
  // The high four bits of a page's byte are the mask of taken slots and the low four its class:
  // 0xF1 is slots 0 to 3 of class 1, and 0x13 below is slot 0 of class 3.
  EXPECT_EQ(frame_byte(map, 3), 0xF1);
  EXPECT_EQ(map.page_count, 6u);

  // Class 2 uses slots 0 and 1 only; class 3 never shares a page.
  FrameRef a = framemap_alloc(map, 2);
  FrameRef b = framemap_alloc(map, 2);
  FrameRef c = framemap_alloc(map, 2);
  // Page 4 has three open slots, but it belongs to class 1 now, so class 2 must start on page 5.
  EXPECT_EQ(a.page, 5u);
  EXPECT_EQ(b.page, 5u);
  EXPECT_EQ(b.slot, 1);
  EXPECT_EQ(c.page, 6u);  // no free page left: appended at the page count
  EXPECT_EQ(c.slot, 0);
  EXPECT_EQ(map.page_count, 7u);
  // Page 6 still has half its room, yet a class 3 frame needs a page with nothing on it, so both
  // calls grow the map.
  FrameRef whole1 = framemap_alloc(map, 3);
  FrameRef whole2 = framemap_alloc(map, 3);
  EXPECT_EQ(whole1.page, 7u);
  EXPECT_EQ(whole2.page, 8u);
  EXPECT_EQ(whole1.slot, 0);
  EXPECT_EQ(frame_byte(map, 7), 0x13);
  EXPECT_TRUE(frame_ref_empty(framemap_alloc(map, 0)));
  free_map(map);
}

TEST(Frames, ReleasingTheLastSlotFreesThePage) {
  // All three pages are system pages here, so the first allocation already appends, at page 3.
  FrameMap map = new_map(3);
  FrameRef x = framemap_alloc(map, 1);
  FrameRef y = framemap_alloc(map, 1);
  FrameRef whole = framemap_alloc(map, 3);
  ASSERT_EQ(x.page, 3u);
  ASSERT_EQ(whole.page, 4u);
  // The flag remembers that no page is free. It has to be cleared once page 3 empties, or an
  // allocation relying on it would append while page 3 stands unused.
  EXPECT_EQ(map.no_free_page, 1);

  frame_release(map, x);
  EXPECT_EQ(frame_byte(map, 3), 0x21);    // y still holds slot 1
  frame_release(map, FrameRef{3, 1, 2});  // wrong class: nothing
  frame_release(map, FrameRef{1, 0, 1});  // a system page: nothing
  EXPECT_EQ(frame_byte(map, 1), kFrameKindSystem);
  frame_release(map, y);
  // With the last slot gone the class is forgotten too: 0x21 becomes 0, not 0x01, which is what
  // lets class 3 take the page next.
  EXPECT_EQ(frame_byte(map, 3), 0);
  EXPECT_EQ(map.no_free_page, 0);

  // Any class may now take page 3.
  FrameRef again = framemap_alloc(map, 3);
  EXPECT_EQ(again.page, 3u);
  EXPECT_EQ(map.page_count, 5u);
  free_map(map);
}

TEST(Frames, ClaimRefusals) {
  FrameMap map = new_map(3);
  struct Case {
    const char* label;
    FrameRef ref;
    ErrorCode code;
  } cases[] = {
      {"class 0", {5, 0, 0}, ErrorCode::corrupted},
      {"page 0", {0, 0, 1}, ErrorCode::corrupted},
      {"slot 2 of class 2", {5, 2, 2}, ErrorCode::corrupted},
      {"slot 1 of class 3", {5, 1, 3}, ErrorCode::corrupted},
      {"a system page", {2, 0, 1}, ErrorCode::corrupted},
      {"a far page grows the map", {1000, 3, 1}, ErrorCode::none},
      {"the same frame twice", {1000, 3, 1}, ErrorCode::corrupted},
      {"another class on the page", {1000, 0, 2}, ErrorCode::corrupted},
      {"another slot of the class", {1000, 0, 1}, ErrorCode::none},
  };
  // The rows share one map, so their order matters. Claiming slot 3 of page 1000 leaves its byte
  // at 0x81; the same claim again and a class 2 claim then collide with it, while slot 0 of class
  // 1 fits beside it.
  for (const Case& c : cases) EXPECT_EQ(frame_claim(map, c.ref).code, c.code) << c.label;
  // The length is the room in the byte array and may exceed the page count, which is exactly one
  // past the highest claimed page. Setting a byte at the length itself aborts.
  EXPECT_GE(map.length, 1001u);
  EXPECT_EQ(map.page_count, 1001u);
  EXPECT_DEATH(frame_set(map, map.length, 1, 1), "outside the map");
  free_map(map);
}

TEST(Frames, AllocBelowTakesTheLowestPlace) {
  FrameMap map = new_map(10);
  ASSERT_TRUE(frame_claim(map, FrameRef{3, 0, 3}).ok());
  ASSERT_TRUE(frame_claim(map, FrameRef{4, 1, 1}).ok());
  EXPECT_TRUE(frame_ref_empty(framemap_alloc_below(map, 1, 1)));
  EXPECT_TRUE(frame_ref_empty(framemap_alloc_below(map, 3, 4)));  // pages 1-3 taken

  // Set by hand to show that the low search does not rely on this mark: it still finds slot 0 of
  // page 4, and clears the mark because the class had room after all.
  map.class_exhausted[1] = 1;
  FrameRef low = framemap_alloc_below(map, 1, 10);
  EXPECT_EQ(low.page, 4u);
  EXPECT_EQ(low.slot, 0);
  EXPECT_EQ(map.class_exhausted[1], 0);
  // Page 4 now holds two class 1 frames, so the lowest wholly free page is 5.
  FrameRef page = framemap_alloc_below(map, 3, 10);
  EXPECT_EQ(page.page, 5u);
  FrameRef half = framemap_alloc_below(map, 2, 100);  // the limit is cut to the page count
  EXPECT_EQ(half.page, 6u);
  free_map(map);
}

TEST(Frames, DropOldCatalogPages) {
  FrameHolder holder;
  ASSERT_TRUE(framemap_reset(holder.map, 8));
  // The current copies cover pages 4-5 and 6-7, the old ones pages 1 and 2. With page 0 that
  // leaves page 3 as the one free page after the rebuild.
  holder.copy_a = 4;
  holder.copy_b = 6;
  holder.pages_per_copy = 2;
  holder.old_copy_a = 1;
  holder.old_copy_b = 2;
  holder.old_pages_per_copy = 1;
  ASSERT_TRUE(framemap_rebuild_begin(holder).ok());
  ASSERT_TRUE(framemap_rebuild_finish(holder).ok());
  for (uint64_t p = 0; p < 8; ++p) EXPECT_EQ(frame_byte(holder.map, p), p == 3 ? 0 : kFrameKindSystem) << p;

  holder.map.no_free_page = 1;
  drop_old_catalog_pages(holder);
  EXPECT_EQ(frame_byte(holder.map, 0), kFrameKindSystem);
  EXPECT_EQ(frame_byte(holder.map, 1), 0);
  EXPECT_EQ(frame_byte(holder.map, 2), 0);
  EXPECT_EQ(frame_byte(holder.map, 4), kFrameKindSystem);
  EXPECT_EQ(holder.map.no_free_page, 0);
  EXPECT_EQ(holder.old_pages_per_copy, 0u);

  // A stale map is left alone, but the old copies are forgotten all the same.
  holder.old_pages_per_copy = 2;
  // Page 4 is in a current copy, so its byte would change if the call touched the map in spite of
  // the stale mark.
  holder.old_copy_a = 4;
  holder.map_stale = 1;
  drop_old_catalog_pages(holder);
  EXPECT_EQ(frame_byte(holder.map, 4), kFrameKindSystem);
  EXPECT_EQ(holder.old_pages_per_copy, 0u);
  framemap_free(holder);
  EXPECT_EQ(holder.map.bytes, nullptr);
  // Freeing leaves the map marked stale, so it has to be rebuilt before its next use.
  EXPECT_EQ(holder.map_stale, 1);
  EXPECT_EQ(holder.oldest_reader_stamp, -1);
}

// The catalog side of a commit, as small as the frame tests need: live
// entries with their frames, and retired frames with their stamp and pin
// generation.
struct FakeCatalog {
  struct Retired {
    FrameRef frame;
    uint64_t stamp;
    uint64_t generation;
    bool live;
  };
  // Frames the catalog still refers to. A rebuild knows of a frame in use only if it is listed
  // here, retired and live, or still deferred in the holder.
  std::vector<FrameRef> entries;
  std::vector<Retired> retired;
  // The highest value stands for no pin at all, since no generation can be above it.
  uint64_t oldest_pin = UINT64_MAX;
  int rebuilds = 0;

  // The first failure is carried through both loops: later claims are skipped and the map is not
  // finished.
  static Status rebuild(void* user, FrameHolder& holder) {
    auto* self = static_cast<FakeCatalog*>(user);
    ++self->rebuilds;
    Status status = framemap_rebuild_begin(holder);
    for (const FrameRef& f : self->entries) {
      if (status.ok()) status = frame_claim(holder.map, f);
    }
    // Live retired frames are claimed as well, because a reader may still need them and an
    // allocation must not hand them out. Those at or past the page count are left out, since
    // claiming one would grow the map again.
    for (const Retired& r : self->retired) {
      if (status.ok() && r.live && r.frame.page < holder.map.page_count) status = frame_claim(holder.map, r.frame);
    }
    return status.ok() ? framemap_rebuild_finish(holder) : status;
  }
  static uint64_t pin(void* user) { return static_cast<FakeCatalog*>(user)->oldest_pin; }
  static void free_retired(void* user, FrameHolder& holder, uint64_t pin_bound, uint64_t reader_bound) {
    for (Retired& r : static_cast<FakeCatalog*>(user)->retired) {
      // A frame stays while either bound is below it. Stamp 2 is kept at reader bound 1 and let go
      // at 2; generation 5 is kept at pin bound 4.
      if (!r.live || r.stamp > reader_bound || r.generation > pin_bound) continue;
      r.live = false;
      // A stale map is not touched. Its next rebuild skips the frame anyway, as it is no longer
      // live.
      if (holder.map_stale == 0) frame_release(holder.map, r.frame);
    }
  }
  // The commit's turn of the deferred frames into retired ones.
  void retire(FrameHolder& holder, uint64_t stamp) {
    for (uint64_t i = 0; i < holder.deferred.count; ++i) {
      retired.push_back({holder.deferred.frames[i], stamp, holder.deferred.generations[i], true});
    }
    // Cleared only after the copy; frames left here would be retired a second time by the next
    // commit.
    deferred_frames_clear(holder);
  }
  // The hooks hold a bare pointer to this object, so they must not outlive it.
  FrameCatalogHooks hooks() {
    FrameCatalogHooks h;
    h.user = this;
    h.rebuild_map = &FakeCatalog::rebuild;
    h.oldest_pin_generation = &FakeCatalog::pin;
    h.free_retired = &FakeCatalog::free_retired;
    return h;
  }
};

// Starts from a file of three system pages whose map is not built yet; the first trim in a test
// builds it through the rebuild hook.
class FramesOnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("frames.zeq");
    Outcome<FileRecord> created = file_open_utf8(path_.c_str(), "wb+");
    ASSERT_TRUE(created.status.ok());
    writer_ = created.value;
    ASSERT_TRUE(file_set_length(writer_, 3 * kFramePageBytes).ok());
    holder_.copy_a = 1;
    holder_.copy_b = 2;
    holder_.pages_per_copy = 1;
    holder_.map.page_count = 3;
    holder_.file_end = 3 * kFramePageBytes;
  }
  void TearDown() override {
    // Faults go first: a test that stopped early may have left a sticky one, which could also hit
    // the close. The open check covers a SetUp that failed before the file was opened.
    platform::file_fault_clear();
    framemap_free(holder_);
    if (writer_.open) file_close(writer_);
  }

  // Takes a frame of the class and writes a marker into it, as the page
  // write path would.
  FrameRef place(uint8_t size_class) {
    FrameRef f = framemap_alloc(holder_.map, size_class);
    EXPECT_FALSE(frame_ref_empty(f));
    uint64_t offset = frame_offset(f.page, f.slot, f.size_class);
    uint8_t marker[16] = {0xC3};
    EXPECT_TRUE(file_write_at(writer_, offset, marker, sizeof(marker)).status.ok());
    // The end only moves up, as a frame may land below it. A class 3 frame on page 4 brings it to
    // 4 * 262144 + 16 = 1048592, in the middle of the page.
    if (offset + sizeof(marker) > holder_.file_end) holder_.file_end = offset + sizeof(marker);
    catalog_.entries.push_back(f);
    return f;
  }
  int64_t size() { return file_size(writer_).value; }

  ScratchDir dir_;
  std::string path_;
  FileRecord writer_;
  FrameHolder holder_;
  FakeCatalog catalog_;
};

TEST_F(FramesOnFile, RetiredFramesWaitForEveryReader) {
  Outcome<FileRecord> opened = file_open_utf8(path_.c_str(), "rb");
  ASSERT_TRUE(opened.status.ok());
  // A second open of the same file, so its stamp locks are held apart from the writer's.
  FileRecord reader = opened.value;
  FrameCatalogHooks hooks = catalog_.hooks();

  ASSERT_TRUE(trim_after_commit(writer_, holder_, 1, hooks).ok());  // builds the map
  EXPECT_EQ(catalog_.rebuilds, 1);
  FrameRef kept = place(3);
  FrameRef dropped = place(3);
  ASSERT_EQ(kept.page, 3u);
  ASSERT_EQ(dropped.page, 4u);
  EXPECT_TRUE(trim_after_commit(writer_, holder_, 1, hooks).ok());
  // The last marker ended 16 bytes into page 4, so here the trim lengthens the file to a whole
  // number of pages.
  EXPECT_EQ(size(), 5 * static_cast<int64_t>(kFramePageBytes));
  ASSERT_EQ(lock_reader_stamp(writer_, 1), 1);
  ASSERT_EQ(lock_reader_stamp(reader, 1), 1);

  // A transaction gives up the last page; the commit to stamp 2 retires it.
  catalog_.entries.pop_back();
  ASSERT_TRUE(defer_frame(holder_, dropped, 0));
  catalog_.retire(holder_, 2);
  // The new stamp is locked before the old one is let go, so the writer is never without a lock in
  // between.
  ASSERT_EQ(lock_reader_stamp(writer_, 2), 1);
  unlock_reader_stamp(writer_, 1);

  ASSERT_TRUE(trim_after_commit(writer_, holder_, 2, hooks).ok());
  EXPECT_EQ(holder_.oldest_reader_stamp, 1);
  EXPECT_TRUE(catalog_.retired[0].live);  // the reader at stamp 1 may still read it
  EXPECT_EQ(frame_byte(holder_.map, 4), 0x13);
  EXPECT_EQ(size(), 5 * static_cast<int64_t>(kFramePageBytes));

  // The reader moves on, but another process still reads stamp 1.
  ASSERT_EQ(lock_reader_stamp(reader, 2), 1);
  unlock_reader_stamp(reader, 1);
  {
    // Stamp n is the lock byte at the base plus n. The peer's lock ends with this block, since its
    // destructor waits for the process to exit.
    PeerLock peer(path_, kReaderStampBase + 1, 'r');
    ASSERT_TRUE(peer.held());
    ASSERT_TRUE(trim_after_commit(writer_, holder_, 2, hooks).ok());
    EXPECT_TRUE(catalog_.retired[0].live);
  }

  // A version pinned in this process before the frame was given up keeps it too.
  catalog_.retired[0].generation = 5;
  // Both readers are at stamp 2 by now, so the pin alone holds the frame: generation 5 is above 4.
  catalog_.oldest_pin = 4;
  ASSERT_TRUE(trim_after_commit(writer_, holder_, 2, hooks).ok());
  EXPECT_TRUE(catalog_.retired[0].live);
  catalog_.oldest_pin = UINT64_MAX;

  ASSERT_TRUE(trim_after_commit(writer_, holder_, 2, hooks).ok());
  EXPECT_EQ(holder_.oldest_reader_stamp, 2);  // a view of stamp 2 never reads what stamp 2 retired
  EXPECT_FALSE(catalog_.retired[0].live);
  EXPECT_EQ(frame_byte(holder_.map, 4), 0);
  EXPECT_EQ(size(), 4 * static_cast<int64_t>(kFramePageBytes));  // cut after the last page in use
  EXPECT_EQ(holder_.map.page_count, 4u);
  EXPECT_EQ(holder_.file_end, 4 * kFramePageBytes);
  EXPECT_EQ(file_close(reader).code, ErrorCode::none);
}

TEST_F(FramesOnFile, TrimNeverCutsTheSystemPages) {
  FrameCatalogHooks hooks = catalog_.hooks();
  ASSERT_TRUE(file_set_length(writer_, 10 * kFramePageBytes).ok());
  holder_.map.page_count = 10;
  holder_.file_end = 10 * kFramePageBytes;
  ASSERT_TRUE(trim_after_commit(writer_, holder_, 0, hooks).ok());
  EXPECT_EQ(size(), 3 * static_cast<int64_t>(kFramePageBytes));
  EXPECT_EQ(holder_.map.page_count, 3u);

  // A page in the middle keeps everything up to it.
  FrameRef a = place(1);
  FrameRef b = place(1);
  FrameRef c = place(3);
  ASSERT_EQ(c.page, 4u);
  (void)a;
  (void)b;
  // The frames must leave both the catalog and the map: a later rebuild would claim a listed frame
  // again, and the trim goes by the map.
  catalog_.entries.erase(catalog_.entries.begin(), catalog_.entries.begin() + 2);
  frame_release(holder_.map, a);
  frame_release(holder_.map, b);
  ASSERT_TRUE(trim_after_commit(writer_, holder_, 0, hooks).ok());
  EXPECT_EQ(size(), 5 * static_cast<int64_t>(kFramePageBytes));
  EXPECT_EQ(frame_byte(holder_.map, 3), 0);
}

TEST_F(FramesOnFile, TrimFailuresLeaveTheHolderAsItWas) {
  FrameCatalogHooks none;
  EXPECT_EQ(trim_after_commit(writer_, holder_, 0, none).code, ErrorCode::internal_error);

  FrameCatalogHooks hooks = catalog_.hooks();
  ASSERT_TRUE(file_set_length(writer_, 6 * kFramePageBytes).ok());
  holder_.map.page_count = 6;
  holder_.file_end = 6 * kFramePageBytes;
  platform::FileFaultPlan plan;
  plan.fail_write = 1;
  // The plain write below meets the first failure; being sticky, the fault is still there when the
  // trim tries to change the file's length.
  plan.sticky = true;
  platform::file_fault_install(plan);
  uint8_t byte = 0;
  EXPECT_FALSE(file_write_at(writer_, 0, &byte, 1).status.ok());
  EXPECT_EQ(trim_after_commit(writer_, holder_, 0, hooks).code, ErrorCode::io_error);
  // The page count and end still describe the uncut file, so the same call can simply be repeated
  // once the fault is gone.
  EXPECT_EQ(holder_.map.page_count, 6u);
  EXPECT_EQ(holder_.file_end, 6 * kFramePageBytes);
  platform::file_fault_clear();
  EXPECT_TRUE(trim_after_commit(writer_, holder_, 0, hooks).ok());
  EXPECT_EQ(holder_.file_end, 3 * kFramePageBytes);
}

TEST_F(FramesOnFile, LostDeferralRebuildsTheMap) {
  FrameCatalogHooks hooks = catalog_.hooks();
  ASSERT_TRUE(trim_after_commit(writer_, holder_, 0, hooks).ok());
  FrameRef f = place(2);
  EXPECT_EQ(catalog_.rebuilds, 1);
  EXPECT_TRUE(defer_frame(holder_, FrameRef{}, 0));  // class 0: nothing to keep
  EXPECT_EQ(holder_.deferred.count, 0u);

  uint64_t old_limit = memory_budget().limit.load();
  // Eight spare bytes are too few for the list of deferred frames to grow. The check under this
  // limit is an EXPECT, so the old limit is restored even if it fails.
  set_memory_limit(memory_info().in_use + 8);
  catalog_.entries.clear();  // the page went; its frame could not be kept
  EXPECT_FALSE(defer_frame(holder_, f, 0));
  set_memory_limit(old_limit);
  EXPECT_EQ(holder_.deferred.failed, 1);

  // The frame is found again only by the rebuild, which no longer claims it.
  ASSERT_TRUE(trim_after_commit(writer_, holder_, 0, hooks).ok());
  EXPECT_EQ(catalog_.rebuilds, 2);
  EXPECT_EQ(holder_.deferred.failed, 0);
  EXPECT_EQ(frame_byte(holder_.map, f.page), 0);

  // Deferred frames are claimed by a rebuild, so nothing else takes them.
  FrameRef g = place(3);
  catalog_.entries.clear();
  ASSERT_TRUE(defer_frame(holder_, g, 0));
  // Neither list of the fake catalog holds this frame, so the claim seen below comes from the
  // holder's own deferred list.
  holder_.map_stale = 1;
  ASSERT_TRUE(trim_after_commit(writer_, holder_, 0, hooks).ok());
  EXPECT_EQ(frame_byte(holder_.map, g.page), 0x13);
}

TEST(Frames, ScratchLeases) {
  uint64_t before = memory_info().in_use;
  std::vector<ScratchLease> leases;
  std::set<uint8_t*> seen;
  for (uint32_t i = 0; i < kScratchSlotCount; ++i) {
    ScratchLease lease = take_scratch_page();
    ASSERT_EQ(lease.size, kScratchLeaseBytes);
    ASSERT_NE(lease.data, nullptr);
    // A repeated pointer would mean that two open leases share a buffer.
    EXPECT_TRUE(seen.insert(lease.data).second);
    leases.push_back(lease);
  }
  uint64_t with_slots = memory_info().in_use;
  // With every slot out, the next lease gets a private buffer, which counts against memory until
  // it is given back.
  ScratchLease ninth = take_scratch_page();
  ASSERT_EQ(ninth.size, kScratchLeaseBytes);
  EXPECT_EQ(seen.count(ninth.data), 0u);
  EXPECT_EQ(memory_info().in_use, with_slots + kScratchLeaseBytes);
  ninth.data[kScratchLeaseBytes - 1] = 1;  // the whole lease is usable
  give_scratch_page(ninth);
  EXPECT_EQ(memory_info().in_use, with_slots);  // a private buffer is freed
  for (const ScratchLease& lease : leases) give_scratch_page(lease);
  EXPECT_EQ(memory_info().in_use, with_slots);  // the process keeps its 8 buffers
  // Not a strict rise: earlier work in the process may already have allocated the slot buffers.
  EXPECT_GE(with_slots, before);

  // A given-back slot is taken again.
  ScratchLease again = take_scratch_page();
  EXPECT_EQ(seen.count(again.data), 1u);
  give_scratch_page(again);
  // Giving back an empty lease is allowed and does nothing.
  give_scratch_page(ScratchLease{});
}

}  // namespace
}  // namespace zeq
