/*
 * Exercises copy-on-write row maps: a writer changes a table's map while pinned versions go on
 * reading the old contents. Entries lead from a row to a page and slot, per-page records lead back
 * from a slot to a row, and several tests check that the two agree. The helpers build maps with a
 * fixed layout and imitate a snapshot's pin, so a test can fill, pin, change, compare both
 * versions and then unpin. A pin has to be given back before the final leak checks, which compare
 * the memory budget with its value at the start. Later tests cover the table cache, the reload
 * through a fake loader, and threads reading while a writer copies.
 */
#include "storage/rowmap_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "schema/schema.h"
#include "support/memory_limit.h"
#include "table/rowmap_disk.h"
#include "zeq.h"

namespace zeq {
namespace {

// Taken before a map is built and again after its scope has closed. Equal values mean that the
// versions, chunks, buffers and lock blocks of that scope were given back.
uint64_t in_use() { return memory_budget().in_use.load(); }

using TightMemory = testing::ScopedMemoryLimit;

// A snapshot's pin: a reference and a pin, the version on the pin list, one
// more user of the block.
RowMapVersion* pin(TableRowMap& rowmap) {
  RowMapLockBlock& block = *rowmap.lock_block;
  RowMapVersion& version = *rowmap.version;
  SpinGuard guard(block.spin);
  // Relaxed order is enough to take a reference, since the row map already holds one and the count
  // cannot fall to zero here.
  version.refs.fetch_add(1, std::memory_order_relaxed);
  // The list is touched by the first pin alone, so a version pinned twice is still listed once and
  // leaves the list with its last unpin.
  if (version.pins++ == 0) rowmap_pin_list_insert(block, version);
  ++block.users;
  return &version;
}

// Undoes pin. It takes the block rather than the row map because the map may have been released in
// the meantime; the pin's own share in users keeps the block alive until here.
void unpin(RowMapLockBlock* block, RowMapVersion* version) {
  bool last_user = false;
  {
    SpinGuard guard(block->spin);
    // The version has to leave the pin list before its reference is dropped, as the next line may
    // release it and the list would then point at freed memory.
    if (--version->pins == 0) rowmap_pin_list_remove(*block, *version);
    if (version->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) rowmap_version_release(version);
    last_user = --block->users == 0;
  }
  // The spin lock lives inside the block, so the guard must have ended before the block is
  // deleted. The decision was made under the lock, where no other user could change the count.
  if (last_user) mem_delete(block);
}

// Rows written the way the row layer writes them: entry first, then the
// covered count.
void put_row(TableRowMap& rowmap, uint64_t row, uint32_t page, uint16_t slot) {
  // Room is asked for as a count, so row 5 needs 6 entries. The reservation comes first because
  // the write below needs a chunk to land in.
  ASSERT_TRUE(rowmap_reserve(rowmap, row + 1));
  RowMapEntry entry;
  entry.page = page;
  entry.slot = slot;
  *rm_mut(rowmap, row) = entry;
  // The count only grows: rewriting row 3 of 100 leaves it at 100, while writing row 100 makes it
  // 101.
  if (rowmap.version->covered <= row) rowmap.version->covered = row + 1;
}

// n rows, 100 a page, on pages 10, 11, ...
void fill(TableRowMap& rowmap, uint64_t n) {
  // Row 250 lands on page 12, slot 50. Tests rely on this formula when they check what an old
  // version still reads.
  for (uint64_t row = 0; row < n; ++row) {
    put_row(rowmap, row, static_cast<uint32_t>(10 + row / 100), static_cast<uint16_t>(row % 100));
  }
  // put_row writes entries and leaves the per-page records alone. They are built here from the
  // finished entries, so a later put_row does not show in them until the lists are built again.
  ASSERT_TRUE(list_rowmap_pages(rowmap).ok());
}

// Owns a map together with the failure byte the map points to. The byte is a member, so it
// outlives the release in the destructor, and a holder must stay at one address while its map is
// in use.
struct RowMapHolder {
  TableRowMap rm;
  uint8_t catalog_failed = 0;
  explicit RowMapHolder(uint64_t room = 0) {
    expect_success(new_table_rowmap(room, &rm));
    rm.catalog_failed = &catalog_failed;
  }
  ~RowMapHolder() { release_rowmap(rm); }
};

// Gives null when the page has no record in this version. The pointer leads into the version's
// record storage, so it is used at once and not kept across a change.
const PageRowRefs* record_of(const RowMapVersion* version, uint32_t page) {
  uint32_t at = 0;
  return rowmap_find_page(version, page, &at) ? &version->pages[at] : nullptr;
}

// Room is rounded up to whole chunks, so one row past a full chunk takes a second. Room is not
// coverage: the count stays 0 however many chunks were reserved.
TEST(RowMapVersion, NewRowMapIsEmptyWithRoom) {
  struct Case {
    uint64_t room;
    uint32_t chunks;
  } cases[] = {{0, 0},
               {1, 1},
               {256, 1},
               {kRowMapChunkEntries, 1},
               {kRowMapChunkEntries + 1, 2},
               {3 * uint64_t{kRowMapChunkEntries} + 1, 4}};
  for (const Case& c : cases) {
    RowMapHolder h(c.room);
    EXPECT_EQ(h.rm.version->covered, 0u);
    EXPECT_EQ(h.rm.version->chunk_count, c.chunks) << c.room;
    EXPECT_EQ(h.rm.version->refs.load(), 1);
    EXPECT_EQ(h.rm.lock_block->users, 1);
    EXPECT_EQ(rowmap_get(h.rm, 0), nullptr) << "no row is covered yet";
    EXPECT_FALSE(rowmap_reserve(h.rm, kRowMapRowLimit)) << "row numbers stay within 47 bits";
  }
  // The holders of the loop are gone by now, so the budget is level again and a difference after
  // the refused creation could only come from that creation.
  uint64_t before = in_use();
  {
    // The limit is far too small for a chunk. The failed call must leave both pointers null, so
    // that the caller has nothing to release.
    TightMemory tight(1000);
    TableRowMap rm;
    EXPECT_EQ(new_table_rowmap(32768, &rm).code, ErrorCode::out_of_memory);
    EXPECT_EQ(rm.version, nullptr);
    EXPECT_EQ(rm.lock_block, nullptr);
  }
  EXPECT_EQ(in_use(), before) << "nothing is kept";
}

// A map made without room takes it with the first row: until then it holds
// no chunk, and a refused chunk at the first row leaves it empty and sound.
TEST(RowMapVersion, EmptyMapTakesItsFirstChunkAtTheFirstRow) {
  RowMapHolder h;
  EXPECT_EQ(h.rm.version->chunk_count, 0u);
  RowMapEntry entry;
  entry.page = 12;
  entry.slot = 3;
  {
    TightMemory tight(1000);
    EXPECT_EQ(rowmap_add_row(h.rm, entry).status.code, ErrorCode::out_of_memory);
  }
  EXPECT_EQ(h.rm.version->covered, 0u);
  EXPECT_EQ(rowmap_get(h.rm, 0), nullptr);
  for (uint64_t row = 0; row < 300; ++row) {
    entry.slot = static_cast<uint16_t>(row);
    Outcome<uint64_t> added = rowmap_add_row(h.rm, entry);
    ASSERT_TRUE(added.status.ok());
    // An append returns the row number it gave out, which is the covered count before the call.
    EXPECT_EQ(added.value, row);
  }
  EXPECT_EQ(h.rm.version->chunk_count, 1u);
  EXPECT_EQ(h.rm.version->covered, 300u);
  EXPECT_EQ(rowmap_get(h.rm, 299)->slot, 299);
  // The refused first append was reported through its status and did not set failed. A refused
  // copy of a shared chunk does set it, as RefusedAppendCopyReadsAsAnEmptyEntry shows.
  EXPECT_EQ(h.rm.failed, 0);
}

TEST(RowMapVersion, ChangeCopiesOnlyTheChangedChunkAndThePinnedVersionReadsOld) {
  uint64_t before = in_use();
  {
    RowMapHolder h;
    // Three chunks, row 40,000 in the middle one.
    const uint64_t rows = 2 * uint64_t{kRowMapChunkEntries} + kRowMapChunkEntries / 2;
    fill(h.rm, rows);
    ASSERT_EQ(h.rm.version->chunk_count, 3u);
    RowMapVersion* pinned = pin(h.rm);
    RowMapChunk* original[3] = {pinned->chunks[0], pinned->chunks[1], pinned->chunks[2]};

    // The current version is pinned, so this call gives the map its own version first and then
    // copies the one chunk that holds row 40000. The pointer it returns leads into that copy.
    RowMapEntry* entry = rm_mut(h.rm, 40000);
    ASSERT_FALSE(rm_is_scratch(h.rm, entry));
    entry->page = 5;
    ASSERT_NE(h.rm.version, pinned);
    EXPECT_EQ(h.rm.version->chunks[0], original[0]);
    EXPECT_NE(h.rm.version->chunks[1], original[1]);
    EXPECT_EQ(h.rm.version->chunks[2], original[2]);
    // A chunk's count is the number of versions naming it: chunk 0 is named by both the old and
    // the new version, while chunk 1 was replaced in the new one and is back to one.
    EXPECT_EQ(original[0]->refs.load(), 2u);
    EXPECT_EQ(original[1]->refs.load(), 1u);
    EXPECT_EQ(h.rm.version->pages.chunks[0], pinned->pages.chunks[0]) << "record chunks stay shared";
    EXPECT_EQ(pinned->pages.chunks[0]->refs.load(), 2u);
    EXPECT_EQ(h.rm.version->pages[0].references, pinned->pages[0].references);
    // Two versions reach this buffer, yet its count is 1, because they share the record chunk that
    // names it. Copying that record chunk is what would raise the count.
    EXPECT_EQ(pinned->pages[0].references->refs.load(), 1) << "a buffer counts the record chunks naming it";

    RowMapChunk* copied = h.rm.version->chunks[1];
    rm_mut(h.rm, 40001)->page = 5;
    EXPECT_EQ(h.rm.version->chunks[1], copied) << "a private chunk is written in place";

    // Row 40000 was filled as page 10 + 40000 / 100 = 410, and the pinned version must go on
    // giving that.
    EXPECT_EQ(rowmap_get(pinned, 40000)->page, 10u + 400);
    EXPECT_EQ(rowmap_get(h.rm, 40000)->page, 5u);
    for (uint64_t row = 0; row < rows; ++row) {
      ASSERT_EQ(rowmap_get(pinned, row)->page, 10 + row / 100) << row;
    }

    // The last reference to the old version goes here, and with it the old copy of chunk 1. For
    // that reason original[1] is not looked at afterwards.
    unpin(h.rm.lock_block, pinned);
    EXPECT_EQ(original[0]->refs.load(), 1u) << "counts are back where they started";
    EXPECT_EQ(h.rm.version->pages[0].references->refs.load(), 1);
    EXPECT_EQ(h.rm.lock_block->users, 1);
  }
  EXPECT_EQ(in_use(), before);
}

// A shared chunk is copied only up to the covered count; rows appended past
// it afterwards, in the copied chunk and in chunks reserved beyond it, read
// what was written, and the pinned version keeps its own rows and count.
TEST(RowMapVersion, CopiedChunkCarriesTheCountedEntriesAndTakesAppendedRows) {
  // With {100, 3} row 3 is rewritten, the count stays 100 and rows 100 to 139 are appended. With
  // {5, 5} the first write is itself an append, so the count becomes 6 and rows 6 to 45 follow.
  struct Case {
    uint64_t covered;
    uint64_t changed;  // a covered row changed first, or covered itself: an append
  } cases[] = {{1, 0},
               {5, 5},
               {100, 3},
               {kRowMapChunkEntries - 1, kRowMapChunkEntries - 1},
               {kRowMapChunkEntries, kRowMapChunkEntries},
               {kRowMapChunkEntries, 100},
               {40000, 39999},
               {40000, 5}};
  for (const Case& c : cases) {
    RowMapHolder h;
    fill(h.rm, c.covered);
    // Reserved before the pin, so the empty chunks past the covered rows belong to both versions
    // and an append into them has to respect the sharing too.
    ASSERT_TRUE(rowmap_reserve(h.rm, 3 * uint64_t{kRowMapChunkEntries}));
    RowMapVersion* pinned = pin(h.rm);
    std::map<uint64_t, std::pair<uint32_t, uint16_t>> expected;
    for (uint64_t row = 0; row < c.covered; ++row) {
      expected[row] = {static_cast<uint32_t>(10 + row / 100), static_cast<uint16_t>(row % 100)};
    }
    put_row(h.rm, c.changed, 7, 77);
    expected[c.changed] = {7, 77};
    ASSERT_NE(h.rm.version, pinned);
    // Appends run over the end of the copied chunk into the reserved ones.
    const uint64_t first_new = h.rm.version->covered;
    for (uint64_t row = first_new; row < first_new + 40; ++row) {
      RowMapEntry entry;
      entry.page = 3;
      entry.slot = static_cast<uint16_t>(row % 1000);
      Outcome<uint64_t> added = rowmap_add_row(h.rm, entry);
      ASSERT_TRUE(added.status.ok());
      ASSERT_EQ(added.value, row);
      expected[row] = {3, static_cast<uint16_t>(row % 1000)};
    }
    EXPECT_EQ(h.rm.failed, 0);
    // The map is ordered by row, so its last key is the highest row written and the count must be
    // one more.
    EXPECT_EQ(h.rm.version->covered, expected.rbegin()->first + 1) << c.covered;
    for (const auto& [row, want] : expected) {
      const RowMapEntry* got = rowmap_get(h.rm, row);
      ASSERT_NE(got, nullptr) << c.covered << " " << row;
      ASSERT_EQ(got->page, want.first) << c.covered << " " << row;
      ASSERT_EQ(got->slot, want.second) << c.covered << " " << row;
      // Neither writer sets flag, so a value other than 0 would be bytes that leaked in from an
      // uncounted part of the chunk.
      ASSERT_EQ(got->flag, 0) << c.covered << " " << row;
    }
    EXPECT_EQ(pinned->covered, c.covered);
    for (uint64_t row = 0; row < c.covered; ++row) {
      ASSERT_EQ(rowmap_get(pinned, row)->page, 10 + row / 100) << c.covered << " " << row;
    }
    // The limit is the version's own count, not the room in its chunks: the live map has a row at
    // this number, and the pinned version must still answer null.
    EXPECT_EQ(rowmap_get(pinned, c.covered), nullptr);
    unpin(h.rm.lock_block, pinned);
  }
}

// A copied chunk takes only the counted entries; its tail holds whatever the
// allocation held (here a freed block of 0xFF bytes, where the allocator
// hands it back). Appends, reads and the
// stored row-map pages must answer exactly what an untouched map answers.
TEST(RowMapVersion, CopiedChunkTailNeverShowsThroughReadsOrStoredPages) {
  for (const uint64_t covered : {uint64_t{1}, uint64_t{300}, uint64_t{32767}, uint64_t{40000}}) {
    RowMapHolder copied;
    RowMapHolder fresh;
    fill(copied.rm, covered);
    fill(fresh.rm, covered);
    RowMapVersion* pinned = pin(copied.rm);
    for (int round = 0; round < 2; ++round) {
      void* dirty = mem_alloc(kRowMapChunkBytes);
      ASSERT_NE(dirty, nullptr);
      std::memset(dirty, 0xFF, kRowMapChunkBytes);
      mem_free(dirty);
    }
    // The last counted row is changed, so the copy is of the chunk whose uncounted tail the
    // appends below write into.
    const uint64_t last = covered - 1;
    put_row(copied.rm, last, 7, 77);
    // The same change goes to a map that is not pinned, so it is written in place there. That map
    // serves as the answer key for the copied one.
    put_row(fresh.rm, last, 7, 77);
    ASSERT_NE(copied.rm.version, pinned);
    for (uint64_t n = 0; n < 50; ++n) {
      RowMapEntry entry;
      entry.page = 3;
      entry.slot = static_cast<uint16_t>(n);
      ASSERT_TRUE(rowmap_add_row(copied.rm, entry).status.ok());
      ASSERT_TRUE(rowmap_add_row(fresh.rm, entry).status.ok());
    }
    ASSERT_EQ(copied.rm.version->covered, fresh.rm.version->covered);
    EXPECT_EQ(copied.rm.failed, 0);
    for (uint64_t row = 0; row < fresh.rm.version->covered; ++row) {
      const RowMapEntry* got = rowmap_get(copied.rm, row);
      const RowMapEntry* want = rowmap_get(fresh.rm, row);
      ASSERT_NE(got, nullptr) << covered << " " << row;
      // Compares whole entries byte by byte, which also catches a stray byte outside the fields
      // that the other tests check.
      ASSERT_EQ(std::memcmp(got, want, sizeof(RowMapEntry)), 0) << covered << " " << row;
    }
    EXPECT_EQ(rowmap_get(copied.rm, fresh.rm.version->covered), nullptr);
    std::vector<uint8_t> got_page(262144);
    std::vector<uint8_t> want_page(262144);
    // Rounds up, so a last page that is only partly filled is built and compared as well. That is
    // the page where bytes beyond the count could show.
    const uint64_t pages = (fresh.rm.version->covered + kRowMapPageEntries - 1) / kRowMapPageEntries;
    for (uint32_t index = 0; index < pages; ++index) {
      ASSERT_TRUE(build_rowmap_page(got_page, copied.rm.version, index));
      ASSERT_TRUE(build_rowmap_page(want_page, fresh.rm.version, index));
      ASSERT_EQ(got_page, want_page) << covered << " page " << index;
    }
    unpin(copied.rm.lock_block, pinned);
  }
}

// An append whose chunk copy is refused still counts its row: that row must
// read as an empty entry even when the shared chunk held bytes there (an
// entry written past the count, as a move of a missing row does).
TEST(RowMapVersion, RefusedAppendCopyReadsAsAnEmptyEntry) {
  RowMapHolder h;
  fill(h.rm, 1000);
  RowMapVersion* first = pin(h.rm);
  put_row(h.rm, 5, 7, 77);  // copies chunk 0
  RowMapEntry stale;
  stale.page = 4242;
  stale.slot = 9;
  *rm_mut(h.rm, 1000) = stale;  // past the count: written, not counted
  // rm_mut hands out a place to write but does not move the count, so the stale entry sits in the
  // chunk without being a row.
  ASSERT_EQ(h.rm.version->covered, 1000u);
  // Sharing the chunk again, now with the stale entry inside it, means that the next append needs
  // another copy.
  RowMapVersion* second = pin(h.rm);
  {
    // Leaves enough for a private version but not for a chunk, so the append gets past the first
    // copy and is refused at the second.
    TightMemory tight(64 * 1024);
    RowMapEntry entry;
    entry.page = 12;
    entry.slot = 3;
    (void)rowmap_add_row(h.rm, entry);
  }
  EXPECT_EQ(h.rm.failed, 1);
  EXPECT_EQ(h.catalog_failed, 1);
  ASSERT_EQ(h.rm.version->covered, 1001u);
  const RowMapEntry* appended = rowmap_get(h.rm, 1000);
  ASSERT_NE(appended, nullptr);
  // Neither the stale page 4242 nor the refused page 12 may show. Page 0 stands for an entry that
  // was not written.
  EXPECT_EQ(appended->page, 0u);
  EXPECT_EQ(appended->slot, 0u);
  EXPECT_EQ(rowmap_get(second, 1000), nullptr);
  EXPECT_EQ(rowmap_get(second, 5)->page, 7u);
  // Three states live side by side: the first pin has row 5 from before the change, the second pin
  // has page 7, and the live map has the refused append on top.
  EXPECT_EQ(rowmap_get(first, 5)->page, 10u);
  for (uint64_t row = 0; row < 1000; ++row) {
    ASSERT_EQ(rowmap_get(h.rm, row)->page, row == 5 ? 7u : 10 + row / 100) << row;
  }
  h.rm.failed = 0;
  h.catalog_failed = 0;
  unpin(h.rm.lock_block, second);
  unpin(h.rm.lock_block, first);
}

TEST(RowMapVersion, SlotBuffersAreCopiedOnWriteAndCapped) {
  RowMapHolder h;
  fill(h.rm, 300);
  RowMapVersion* pinned = pin(h.rm);
  // Made private before the search, so that the index found below belongs to the version that is
  // about to be changed.
  ASSERT_NE(rowmap_unshare(h.rm), nullptr);
  uint32_t at = 0;
  ASSERT_TRUE(rowmap_find_page(h.rm.version, 11, &at));
  // Getting a writable record copies the record chunk, which is still shared with the pinned
  // version. Both copies then name the same slot buffer, and that buffer needs a copy of its own
  // before a slot is written.
  PageRowRefs& record = *rowmap_record_mut(h.rm, at);
  PageRefBuffer* shared = record.references;
  EXPECT_EQ(record.capacity, 128u) << "64 doubled once for slots up to 99";

  // Slot 3 fits the present 128 slots, so size is no reason to replace the buffer. Sharing is:
  // this call must come before a write to the slots even when nothing has to grow.
  ASSERT_TRUE(rowmap_reserve_tables(h.rm, record, 3));
  EXPECT_NE(record.references, shared);
  EXPECT_EQ(shared->refs.load(), 1) << "the old buffer is the pinned version's alone";
  // Slots hold the row number plus one, leaving 0 to mean that no row is there. Page 11, slot 3 is
  // row 103, so the value is 104.
  EXPECT_EQ(page_ref_slots(record.references)[3], 104u) << "references are copied";
  page_ref_slots(record.references)[3] = 0;
  EXPECT_EQ(page_ref_slots(record_of(pinned, 11)->references)[3], 104u);
  PageRefBuffer* mine = record.references;
  ASSERT_TRUE(rowmap_reserve_tables(h.rm, record, 100));
  EXPECT_EQ(record.references, mine) << "private and large enough: kept";

  // Capacity doubles until the slot fits: slot 128 needs 129 places and gets 256, slot 1000 gets
  // 1024. The largest 16-bit slot, 65535, gets 65536, which does not fit in 16 bits, so capacity
  // is held in a wider type.
  struct Growth {
    uint16_t slot;
    uint32_t capacity;
  } growth[] = {{128, 256}, {1000, 1024}, {65535, 65536}};
  for (const Growth& g : growth) {
    ASSERT_TRUE(rowmap_reserve_tables(h.rm, record, g.slot));
    EXPECT_EQ(record.capacity, g.capacity) << g.slot;
    EXPECT_EQ(page_ref_slots(record.references)[4], 105u) << "kept across growth";
  }
  unpin(h.rm.lock_block, pinned);
}

TEST(RowMapVersion, ListRowmapPagesRebuildsThePerPageListsInAscendingOrder) {
  RowMapHolder h;
  std::mt19937 random(3);
  std::vector<uint32_t> pages;
  // Runs downward from 1000 in steps of 7 to 167, so the pages are distinct, leave out page 0 and
  // are not in the order the result must have.
  for (uint32_t i = 0; i < 120; ++i) pages.push_back(1000 - 7 * i);
  // The slots of a page are shuffled and handed out once each, so no two rows name the same place.
  // A repeated place would make the map a damaged one, which is tested separately below.
  std::map<uint32_t, std::vector<uint16_t>> free_slots;
  for (uint32_t page : pages) {
    std::vector<uint16_t> slots(300);
    for (uint16_t s = 0; s < 300; ++s) slots[s] = s;
    std::shuffle(slots.begin(), slots.end(), random);
    free_slots[page] = slots;
  }
  // Rows scattered over pages in no order, some deleted, and a few page-0
  // entries (never written) in between.
  std::map<std::pair<uint32_t, uint16_t>, uint64_t> expected;
  const uint64_t rows = 40000;
  for (uint64_t row = 0; row < rows; ++row) {
    uint32_t kind = random() % 20;
    if (kind == 0) {
      put_row(h.rm, row, kRowMapNoPage, 0);
      continue;
    }
    if (kind == 1) {
      put_row(h.rm, row, 0, 0);
      continue;
    }
    uint32_t page = pages[random() % pages.size()];
    std::vector<uint16_t>& slots = free_slots[page];
    // About 36,000 of the 40,000 rows want a slot and there are 120 * 300 = 36,000 slots, so some
    // pages run out. Such a row is written as one without a page.
    if (slots.empty()) {
      put_row(h.rm, row, kRowMapNoPage, 0);
      continue;
    }
    uint16_t slot = slots.back();
    slots.pop_back();
    put_row(h.rm, row, page, slot);
    expected[{page, slot}] = row;
  }
  for (int pass = 0; pass < 2; ++pass) {  // a second run replaces the first
    ASSERT_TRUE(list_rowmap_pages(h.rm).ok());
    const RowMapVersion* v = h.rm.version;
    std::map<uint32_t, std::vector<std::pair<uint16_t, uint64_t>>> by_page;  // ascending pages
    for (const auto& [key, row] : expected) by_page[key.first].push_back({key.second, row});
    // Rows without a page and page-0 entries must add neither a record nor a reference, so both
    // totals come from the placed rows alone.
    ASSERT_EQ(v->page_count, by_page.size());
    EXPECT_EQ(v->references, expected.size());
    uint32_t i = 0;
    for (const auto& [page, rows_here] : by_page) {
      const PageRowRefs& record = v->pages[i++];
      ASSERT_EQ(record.page, page) << "ascending page order";
      uint16_t top = 0;
      int32_t used = 0;
      for (const auto& [slot, row] : rows_here) {
        top = std::max(top, slot);
        ++used;
        ASSERT_LT(slot, record.capacity);
        EXPECT_EQ(page_ref_slots(record.references)[slot], row + 1);
      }
      EXPECT_EQ(record.used, used);
      // Starts at 64 and doubles while the top slot does not fit: a top slot of 63 gives 64, 64
      // gives 128, and 299 goes through 128 and 256 to 512.
      uint32_t capacity = 64;
      while (capacity <= top) capacity *= 2;
      EXPECT_EQ(record.capacity, capacity);
      // The loop above checked the slots that should be filled. Counting the nonzero ones shows
      // that the rest are empty, also after the second pass replaced the first lists.
      uint64_t nonzero = 0;
      for (uint32_t s = 0; s < record.capacity; ++s) nonzero += page_ref_slots(record.references)[s] != 0;
      EXPECT_EQ(nonzero, static_cast<uint64_t>(used));
    }
  }

  // Two rows naming one slot: a damaged map, which would hide one of them.
  // The records built before stay.
  RowMapHolder twice;
  put_row(twice.rm, 0, 50, 1);
  put_row(twice.rm, 1, 50, 2);
  ASSERT_TRUE(list_rowmap_pages(twice.rm).ok());
  put_row(twice.rm, 2, 60, 0);
  // Page 50, slot 1 already belongs to row 0. The row on page 60 is sound in itself, yet it gets
  // no record, because the rebuild takes effect as a whole or not at all.
  put_row(twice.rm, 3, 50, 1);
  EXPECT_EQ(list_rowmap_pages(twice.rm).code, ErrorCode::corrupted);
  ASSERT_EQ(twice.rm.version->page_count, 1u);
  EXPECT_EQ(twice.rm.version->pages[0].used, 2);
  EXPECT_EQ(page_ref_slots(twice.rm.version->pages[0].references)[1], 1u);
}

TEST(RowMapVersion, RefusedCopiesSetTheFailedBytesOrLeaveTheMapAsItWas) {
  RowMapHolder h;
  fill(h.rm, 1000);
  RowMapVersion* pinned = pin(h.rm);

  // Nothing can be allocated: the version cannot be made private.
  {
    TightMemory tight(0);
    // The pinned version cannot take new lists, so a private one is needed first, and that is the
    // allocation refused here.
    EXPECT_EQ(list_rowmap_pages(h.rm).code, ErrorCode::out_of_memory);
  }
  EXPECT_EQ(h.rm.failed, 1);
  EXPECT_EQ(h.catalog_failed, 1);
  EXPECT_EQ(h.rm.version, pinned);

  // The version can be copied but not a 384 KiB chunk: the change lands in
  // the scratch entry.
  h.rm.failed = 0;
  h.catalog_failed = 0;
  {
    // The two steps of rm_mut part ways: the version copy is granted and the chunk copy refused.
    // The caller still gets a pointer it can write through, so the loss shows in the failed bytes
    // and not in a null.
    TightMemory tight(64 * 1024);
    RowMapEntry* entry = rm_mut(h.rm, 7);
    EXPECT_TRUE(rm_is_scratch(h.rm, entry));
    EXPECT_EQ(entry->page, 0u);
    entry->page = 99;
  }
  EXPECT_EQ(h.rm.failed, 1);
  EXPECT_EQ(h.catalog_failed, 1);
  // The 99 went into the scratch entry, so row 7 still reads page 10 from the chunk both versions
  // share.
  EXPECT_EQ(rowmap_get(h.rm, 7)->page, 10u);
  EXPECT_NE(h.rm.version, pinned);

  // The version is private now; the lists cannot be built: 40002, and the map
  // keeps its old lists.
  h.rm.failed = 0;
  h.catalog_failed = 0;
  // The address of the array of record chunks. The check at the end of the test shows that neither
  // the refused rebuild nor the removals replaced that array.
  PageRecordChunk* const* before = h.rm.version->pages.chunks;
  {
    TightMemory tight(0);
    EXPECT_EQ(list_rowmap_pages(h.rm).code, ErrorCode::out_of_memory);
    // The record chunk is still the pinned version's too: its copy is refused.
    EXPECT_EQ(rowmap_remove_table(h.rm, 0), 10u);
  }
  EXPECT_EQ(h.rm.failed, 1);
  EXPECT_EQ(h.rm.version->page_count, 10u);
  EXPECT_EQ(h.rm.version->pages[0].page, 10u) << "a refused removal leaves the records as they were";
  h.rm.failed = 0;
  h.catalog_failed = 0;
  // With the limit gone, the record chunk is copied and the first record removed. The map then
  // owns that chunk, and so the next removal works with no memory to spare.
  EXPECT_EQ(rowmap_remove_table(h.rm, 0), 9u);
  {
    TightMemory tight(0);
    EXPECT_EQ(rowmap_remove_table(h.rm, 0), 8u) << "private: no copy needed, nothing refused";
  }
  EXPECT_EQ(h.rm.failed, 0);
  EXPECT_EQ(h.rm.version->page_count, 8u);
  EXPECT_EQ(pinned->page_count, 10u);
  EXPECT_EQ(pinned->pages[0].page, 10u) << "the pinned version keeps its records";
  EXPECT_NE(h.rm.version->pages, nullptr);
  EXPECT_EQ(h.rm.version->pages.chunks, before);
  unpin(h.rm.lock_block, pinned);
}

TEST(RowMapVersion, PageRecordRemovalAndClearing) {
  RowMapHolder h;
  fill(h.rm, 1000);  // pages 10 to 19, 100 rows each
  ASSERT_EQ(h.rm.version->page_count, 10u);
  RowMapVersion* pinned = pin(h.rm);
  // The argument is a position in the records, not a page: position 3 is page 13. The result is
  // the number of records left.
  EXPECT_EQ(rowmap_remove_table(h.rm, 3), 9u);
  EXPECT_EQ(h.rm.version->references, 900u);
  EXPECT_EQ(record_of(h.rm.version, 13), nullptr);
  EXPECT_NE(record_of(pinned, 13), nullptr) << "the pinned version keeps its record";
  // The live version copied the record chunk, so for a while two chunks named this buffer.
  // Removing the record gave one share back, and the pinned version's is left.
  EXPECT_EQ(record_of(pinned, 13)->references->refs.load(), 1);
  EXPECT_EQ(rowmap_remove_table(h.rm, 40), 9u) << "past the records: nothing";

  rowmap_clear_page_refs(h.rm);
  EXPECT_EQ(h.rm.version->page_count, 0u);
  EXPECT_EQ(h.rm.version->references, 0u);
  EXPECT_EQ(h.rm.version->pages, nullptr);
  EXPECT_EQ(pinned->page_count, 10u);
  // Clearing the live version has to drop its share of each buffer as well, or the count would
  // stay at 2 and the buffer would outlast the pin.
  for (uint32_t i = 0; i < pinned->page_count; ++i) EXPECT_EQ(pinned->pages[i].references->refs.load(), 1);
  unpin(h.rm.lock_block, pinned);
}

// A walk keeps the chunk where it found a record as a hint; after splits,
// joins and removals the hinted read must still give the record the plain
// index gives.
TEST(RowMapVersion, AHintedRecordReadFollowsSplitsAndRemovals) {
  RowMapHolder h;
  fill(h.rm, 40000);  // 400 pages: several record chunks
  std::mt19937 random(5);
  // Kept from step to step on purpose, so a hint often names a chunk that has since been split,
  // joined or removed. Zero is a valid starting hint.
  std::vector<uint32_t> hints(1000, 0);
  for (int step = 0; step < 600; ++step) {
    RowMapVersion* version = h.rm.version;
    const uint32_t count = version->page_count;
    // Two of three steps insert and one removes, so 400 records grow to 400 + 400 - 200 = 600
    // while both kinds of change keep moving the chunk borders.
    if (step % 3 == 2 && count > 1) {
      rowmap_remove_table(h.rm, static_cast<uint32_t>(random() % count));
    } else {
      PageRowRefs record;
      record.page = 100000 + static_cast<uint32_t>(step);
      // The position is random, so the records are no longer in page order. That does no harm
      // here, as they are read by position and not searched by page.
      ASSERT_TRUE(rowmap_insert_record(h.rm, static_cast<uint32_t>(random() % (count + 1)), record));
    }
    version = h.rm.version;
    for (uint32_t k = 0; k < hints.size(); ++k) {
      const uint32_t i = k % version->page_count;
      // Compares addresses and not contents, so a hinted read that lands on another record with
      // equal fields would still be caught.
      ASSERT_EQ(&version->pages.at(i, &hints[k]), &version->pages[i]) << "step " << step << " record " << i;
    }
  }
  EXPECT_GT(h.rm.version->pages.chunk_count, 3u);
}

TEST(RowMapVersion, TakeOverMovesTheVersionAndReleasesTheOther) {
  uint64_t before = in_use();
  {
    RowMapHolder a;
    fill(a.rm, 500);
    TableRowMap b;
    expect_success(new_table_rowmap(0, &b));
    fill(b, 50);
    RowMapVersion* taken = b.version;
    // Nothing is copied here: the version itself changes hands, the 500 rows that a held before
    // are released, and b is left empty with nothing to release.
    rowmap_take_over(a.rm, b);
    EXPECT_EQ(a.rm.version, taken);
    EXPECT_EQ(a.rm.all_dirty, 1);
    EXPECT_EQ(b.version, nullptr);
    EXPECT_EQ(b.lock_block, nullptr);
    EXPECT_EQ(a.rm.version->covered, 50u);

    // A pinned version stays with its own block: the taker gets a copy.
    TableRowMap c;
    expect_success(new_table_rowmap(0, &c));
    fill(c, 70);
    // Saved beforehand because the take-over clears the pointer in c, and the unpin below needs
    // the block the version was pinned under.
    RowMapLockBlock* c_block = c.lock_block;
    RowMapVersion* pinned = pin(c);
    rowmap_take_over(a.rm, c);
    // The pinned version is on the pin list of c's block, and its reader will unpin it there.
    // Moving it under a's block would part it from the list and lock that guard it.
    EXPECT_NE(a.rm.version, pinned);
    EXPECT_EQ(a.rm.version->covered, 70u);
    EXPECT_EQ(a.rm.version->refs.load(), 1);
    EXPECT_EQ(rowmap_get(pinned, 69)->page, 10u);
    unpin(c_block, pinned);  // the last user frees c's block
  }
  EXPECT_EQ(in_use(), before);
}

int g_hook_calls = 0;
void count_release(void* user) {
  ++g_hook_calls;
  // Shows that the pointer given with the hook comes back unchanged. The variable behind it has to
  // live until the release.
  EXPECT_EQ(*static_cast<int*>(user), 42);
}

TEST(RowMapVersion, ReleaseCallsTheHookOnceAndLeavesPinnedVersionsAlive) {
  uint64_t before = in_use();
  {
    TableRowMap rm;
    expect_success(new_table_rowmap(0, &rm));
    fill(rm, 10);
    int capture = 42;
    rowmap_set_release_hook(rm, count_release, &capture);
    // These arrays are handed over to the map, and the test does not free them. The release has to
    // do it, or the budget check at the end fails.
    rm.dirty_words = static_cast<uint64_t*>(mem_alloc(32));
    rm.dirty_word_count = 4;
    rm.rowmap_pages = static_cast<uint32_t*>(mem_alloc(16));
    RowMapLockBlock* block = rm.lock_block;
    RowMapVersion* pinned = pin(rm);

    // A read-only view of the pinned version: releasing it only forgets it.
    TableRowMap view;
    // The view borrows the version without adding a reference, which is why its release must leave
    // the count at 2: one for the map and one for the pin.
    view.version = pinned;
    view.lock_block = block;
    view.pinned = 1;
    release_rowmap(view);
    EXPECT_EQ(view.version, nullptr);
    EXPECT_EQ(view.all_dirty, 1);
    EXPECT_EQ(pinned->refs.load(), 2);

    g_hook_calls = 0;
    release_rowmap(rm);
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(rm.version, nullptr);
    // The hook is cleared along with the version, so a second release has no hook left to call.
    EXPECT_EQ(rm.release_hook, nullptr);
    EXPECT_EQ(rm.all_dirty, 1);
    release_rowmap(rm);  // a second release finds nothing
    EXPECT_EQ(g_hook_calls, 1);

    EXPECT_EQ(rowmap_get(pinned, 9)->slot, 9u) << "the pin outlives the row map";
    EXPECT_EQ(pinned->refs.load(), 1);
    // Both the map and the view have let go, so this unpin drops the last reference and the last
    // user, which frees the version and the block.
    unpin(block, pinned);
  }
  EXPECT_EQ(in_use(), before);
}

TEST(RowMapVersion, VersionsReportCountsWhatOlderVersionsHoldAlone) {
  RowMapHolder h;
  fill(h.rm, 40000);  // 2 chunks, 400 pages of 100 slots
  RowMapVersion* old = pin(h.rm);
  // The map's version is pinned, so this small write costs a whole chunk: the old chunk 0 is now
  // held by the old version alone, while chunk 1 stays shared and is not counted.
  rm_mut(h.rm, 1)->slot = 3;  // chunk 0 becomes the old version's alone
  uint32_t at = 0;
  ASSERT_TRUE(rowmap_find_page(h.rm.version, 10, &at));
  // Slot 0 already fits. The call is made for its copy, which leaves page 10's old buffer to the
  // old version.
  ASSERT_TRUE(rowmap_reserve_tables(h.rm, *rowmap_record_mut(h.rm, at), 0));  // so does page 10's buffer
  RowMapVersion* live = pin(h.rm);

  uint32_t count = 0;
  // 400 pages: page 10's record chunk (records 0 to 127) is the old version's alone.
  uint64_t expected = kRowMapChunkBytes + kPageRecordChunkBytes + (8 * 128 + 8) + 8 * uint64_t{old->chunk_capacity} +
                      12 * uint64_t{old->pages.chunk_capacity};
  // The sum is one entry chunk, one record chunk, page 10's buffer of 8 * 128 + 8 = 1032 bytes,
  // and the old version's two arrays by their capacity. The live version is pinned too but is the
  // map's current one, so the count is 1.
  EXPECT_EQ(rowmap_versions_bytes(h.rm, &count, 0), expected);
  EXPECT_EQ(count, 1u);
  // With a stamp of 5 the version is left out when asked from 10 and counted when asked from 3.
  old->pin_stamp = 5;
  EXPECT_EQ(rowmap_versions_bytes(h.rm, &count, 10), 0u) << "pinned before the stamp";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(rowmap_versions_bytes(h.rm, &count, 3), expected);
  unpin(h.rm.lock_block, live);
  unpin(h.rm.lock_block, old);
  EXPECT_EQ(rowmap_versions_bytes(h.rm, &count, 0), 0u);
}

TEST(RowMapVersionDeathTest, ChangesThroughAPinnedViewStop) {
  RowMapHolder h;
  fill(h.rm, 5);
  TableRowMap view;
  view.version = h.rm.version;
  view.lock_block = h.rm.lock_block;
  // This mark alone turns the view read-only: it names the same version and block as the live map,
  // and reads through it give the same entry addresses.
  view.pinned = 1;
  EXPECT_EQ(rowmap_get(view, 4), rowmap_get(h.rm, 4));
  EXPECT_DEATH(rm_mut(view, 1), "rm_mut on a pinned version");
  // Reserving room would change the version as well, so it stops at the same check and with the
  // same message as a write to an entry.
  EXPECT_DEATH(rowmap_reserve(view, 100000), "rm_mut on a pinned version");
}

// ---- The cache and the reload ---------------------------------------------------

void pin_into_set(void* user, uint16_t table_id, TableRowMap& rowmap) {
  // Only notes the table and its version, without taking a pin, so the test has nothing to unpin
  // afterwards.
  static_cast<std::vector<std::pair<uint16_t, RowMapVersion*>>*>(user)->push_back({table_id, rowmap.version});
}

TEST(RowMapCache, LookupMakesAnEmptyMapOnceAndRefusesPastTheCache) {
  RowMapCache cache;
  EXPECT_EQ(get_table_rowmap(cache, 1, nullptr), nullptr) << "no arrays";
  ASSERT_TRUE(rowmap_cache_init(cache).ok());
  uint8_t catalog_failed = 0;
  std::vector<std::pair<uint16_t, RowMapVersion*>> pinned;
  RowMapPinHook hook{&pinned, pin_into_set};

  TableRowMap* first = get_table_rowmap(cache, 7, &catalog_failed, hook);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->version->covered, 0u);
  EXPECT_EQ(first->version->chunk_count, 0u) << "an empty map takes its chunk at its first row";
  EXPECT_EQ(first->catalog_failed, &catalog_failed);
  // A repeated lookup gives the same map and does not call the hook again, which the size of
  // pinned confirms below.
  EXPECT_EQ(get_table_rowmap(cache, 7, &catalog_failed, hook), first);
  TableRowMap* second = get_table_rowmap(cache, 3, &catalog_failed, hook);
  EXPECT_NE(second, first);
  EXPECT_EQ(cache.count, 2u);
  ASSERT_EQ(pinned.size(), 2u) << "each new map once, for the active pin sets";
  EXPECT_EQ(pinned[0], (std::pair<uint16_t, RowMapVersion*>{7, first->version}));
  EXPECT_EQ(pinned[1].first, 3);

  // A full cache (slots beyond the two real maps empty: slots past the count
  // hold no defined bytes, so they are made empty here).
  for (uint16_t i = 2; i < kRowMapCacheSlots; ++i) {
    // The made-up numbers start at 10002, so they match neither table 9, which must be refused,
    // nor table 3, which must still be found.
    cache.table_ids[i] = static_cast<uint16_t>(10000 + i);
    cache.rowmaps[i] = TableRowMap{};
  }
  cache.count = kRowMapCacheSlots;
  EXPECT_EQ(get_table_rowmap(cache, 9, &catalog_failed, hook), nullptr);
  EXPECT_EQ(get_table_rowmap(cache, 3, &catalog_failed, hook), second);
  rowmap_cache_free(cache);
  EXPECT_EQ(cache.rowmaps, nullptr);
}

struct FakeDatabase {
  std::map<uint16_t, ErrorCode> failures;
  std::vector<std::pair<uint16_t, uint64_t>> loads;
};

Status fake_load(void* user, uint16_t table_id, uint64_t rowmap_length, TableRowMap* out) {
  auto* db = static_cast<FakeDatabase*>(user);
  // Noted before a failure is looked up, so the list shows a table that was asked for even when
  // its load fails.
  db->loads.push_back({table_id, rowmap_length});
  auto failure = db->failures.find(table_id);
  if (failure != db->failures.end()) return status_of(failure->second);
  Status status = new_table_rowmap(rowmap_length, out);
  if (!status.ok()) return status;
  // The loaded map drops trailing rows that were never written.
  out->version->covered = rowmap_length / 2;
  return status_ok();
}

TEST(RowMapCache, ReloadLoadsEveryTableInSchemaOrder) {
  Schema schema;
  schema.tables = static_cast<TableRecord*>(mem_alloc(3 * sizeof(TableRecord)));
  std::memset(schema.tables, 0, 3 * sizeof(TableRecord));
  schema.table_count = 3;
  // Deliberately not ascending, so that loading in schema order can be told apart from loading by
  // table number.
  const uint16_t ids[] = {4, 2, 9};
  for (int i = 0; i < 3; ++i) {
    schema.tables[i].id = ids[i];
    schema.tables[i].rowmap_length = 100 * (i + 1);
  }
  RowMapCache cache;
  ASSERT_TRUE(rowmap_cache_init(cache).ok());
  uint8_t catalog_failed = 0;
  FakeDatabase db;
  RowMapReload reload{1, &cache, &schema, &catalog_failed, &db, fake_load};

  ASSERT_NE(get_table_rowmap(cache, 77, &catalog_failed), nullptr);  // released by the reload
  db.failures[2] = ErrorCode::corrupted;
  ASSERT_TRUE(reload_table_rowmaps(reload).ok());
  EXPECT_EQ(db.loads, (std::vector<std::pair<uint16_t, uint64_t>>{{4, 100}, {2, 200}, {9, 300}}));
  ASSERT_EQ(cache.count, 2u) << "a table that failed to load is left out";
  // Table 2 failed in the middle, and table 9 moved up into the second place rather than leaving a
  // gap.
  EXPECT_EQ(cache.table_ids[0], 4);
  EXPECT_EQ(cache.table_ids[1], 9);
  EXPECT_EQ(cache.rowmaps[1].catalog_failed, &catalog_failed);
  // The loader covers half of what it was asked for, so 100 becomes 50 and 300 becomes 150. The
  // failed table keeps its 200, since no loaded map replaced it.
  EXPECT_EQ(schema.tables[0].rowmap_length, 50u) << "the length follows the loaded map";
  EXPECT_EQ(schema.tables[1].rowmap_length, 200u);
  EXPECT_EQ(schema.tables[2].rowmap_length, 150u);
  EXPECT_EQ(catalog_failed, 0);

  struct Case {
    ErrorCode load_failure;
    ErrorCode answer;
    uint8_t catalog_failed;
  } cases[] = {
      {ErrorCode::out_of_memory, ErrorCode::out_of_memory, 1},
      {ErrorCode::corrupted, ErrorCode::none, 0},
  };
  // A corrupted table is left out and the reload still succeeds, while a lack of memory fails the
  // whole reload and sets the catalog byte. The lengths shrink from run to run, so only the codes
  // and the byte are checked.
  for (const Case& c : cases) {
    db.failures.clear();
    db.failures[9] = c.load_failure;
    catalog_failed = 0;
    EXPECT_EQ(reload_table_rowmaps(reload).code, c.answer);
    EXPECT_EQ(catalog_failed, c.catalog_failed);
  }

  RowMapReload closed = reload;
  closed.open = 0;
  EXPECT_EQ(reload_table_rowmaps(closed).code, ErrorCode::wrong_state);
  RowMapCache empty;
  RowMapReload no_arrays = reload;
  no_arrays.cache = &empty;
  EXPECT_EQ(reload_table_rowmaps(no_arrays).code, ErrorCode::internal_error);

  rowmap_cache_free(cache);
  mem_free(schema.tables);
}

// Readers pin the version the writer last published and check that the
// entries and the per-page lists agree and stay unchanged, while the writer
// swaps rows between slots and copies chunks and buffers under them.
TEST(RowMapVersion, ReadersPinWhileTheWriterCopies) {
  RowMapHolder h;
  const uint64_t rows = 70000;  // 4 chunks, 700 pages
  fill(h.rm, rows);
  RowMapLockBlock& block = *h.rm.lock_block;
  RowMapVersion* published = pin(h.rm);  // guarded by block.spin
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  // Readers count what goes wrong instead of asserting on their own threads. The total is checked
  // once, after they have been joined.
  std::atomic<int> faults{0};

  auto check = [&](const RowMapVersion* v) {
    uint64_t seen = 0;
    for (uint32_t i = 0; i < v->page_count; ++i) {
      const PageRowRefs& record = v->pages[i];
      const uint64_t* slots = page_ref_slots(record.references);
      for (uint32_t s = 0; s < record.capacity; ++s) {
        if (slots[s] == 0) continue;
        ++seen;
        // Slots hold the row plus one, so one is taken off to find the entry. The entry must name
        // the same page and slot, which ties the two directions together.
        const RowMapEntry* entry = rowmap_get(v, slots[s] - 1);
        if (entry == nullptr || entry->page != record.page || entry->slot != s) faults.fetch_add(1);
      }
    }
    if (seen != v->references) faults.fetch_add(1);
    uint64_t sum = 0;
    // The weight makes the sum depend on which row has which slot. Rows 0 and 1 with slots 0 and 1
    // give 1 * 0 + 2 * 1 = 2, and 1 after a swap, where a plain sum would not change.
    for (uint64_t row = 0; row < v->covered; ++row) sum += (row + 1) * rowmap_get(v, row)->slot;
    return sum;
  };
  auto reader = [&] {
    while (!done.load(std::memory_order_acquire)) {
      RowMapVersion* version;
      {
        // Reading published and taking the reference happen under one lock. Without it the writer
        // could swap and unpin the version between the two steps, and the reader would hold freed
        // memory.
        SpinGuard guard(block.spin);
        version = published;
        version->refs.fetch_add(1, std::memory_order_relaxed);
        if (version->pins++ == 0) rowmap_pin_list_insert(block, *version);
        ++block.users;
      }
      // Two walks over the same pinned version must agree. A difference would mean that the writer
      // changed shared memory in place.
      if (check(version) != check(version)) faults.fetch_add(1);
      unpin(&block, version);
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  std::mt19937 random(11);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  uint64_t rounds = 0;
  // Runs for at least 700 ms and until 20 reads are done, so a slow machine still gets real
  // overlap between readers and writer.
  while (std::chrono::steady_clock::now() < deadline || reads.load() < 20) {
    ++rounds;
    for (int i = 0; i < 4; ++i) {
      // Swap two rows of one page: their entries and their slots.
      uint64_t page_index = random() % 700;
      uint64_t r1 = page_index * 100 + random() % 100;
      // Both rows may turn out to be the same one. The slots are then equal as well and the swap
      // writes back what was there.
      uint64_t r2 = page_index * 100 + random() % 100;
      // The version pinned at the end of the last round is shared with readers, so the first swap
      // of a round gets a new private version and later ones go on in it.
      RowMapVersion* v = rowmap_unshare(h.rm);
      uint32_t at = 0;
      if (v == nullptr || !rowmap_find_page(v, static_cast<uint32_t>(10 + page_index), &at)) {
        faults.fetch_add(1);
        break;
      }
      uint16_t s1 = rowmap_get(v, r1)->slot;
      uint16_t s2 = rowmap_get(v, r2)->slot;
      PageRowRefs* writable = rowmap_record_mut(h.rm, at);
      if (writable == nullptr) {
        faults.fetch_add(1);
        break;
      }
      PageRowRefs& record = *writable;
      // Asks for the larger of the two slots, which both already fit. The point is a private
      // buffer before the two writes below.
      if (!rowmap_reserve_tables(h.rm, record, std::max(s1, s2))) faults.fetch_add(1);
      uint64_t* slots = page_ref_slots(record.references);
      // Row r2 moves to slot s1 and r1 to s2, and the entries follow. The version is not published
      // until both directions are done, so no reader sees a half-finished swap.
      slots[s1] = r2 + 1;
      slots[s2] = r1 + 1;
      rm_mut(h.rm, r1)->slot = s2;
      rm_mut(h.rm, r2)->slot = s1;
    }
    if (h.rm.failed != 0) {
      faults.fetch_add(1);
      break;
    }
    // The new version is pinned before the old one is let go, so published names a pinned version
    // throughout.
    RowMapVersion* next = pin(h.rm);
    RowMapVersion* previous;
    {
      SpinGuard guard(block.spin);
      previous = published;
      published = next;
    }
    // Called after the guard has ended, because unpin takes the same spin lock. Readers still on
    // the old version keep it alive through their own pins.
    unpin(&block, previous);
    uint32_t count = 0;
    // The figures are not checked. The call is there to walk the versions while readers pin and
    // unpin them.
    rowmap_versions_bytes(h.rm, &count, 0);
  }
  done.store(true, std::memory_order_release);
  for (std::thread& thread : readers) thread.join();
  // The writer's last pin goes after the readers have been joined, so the checks below see the map
  // as its only owner.
  unpin(&block, published);

  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(rounds, 1u);
  // One user, an empty pin list and a single reference on the version and on its chunks mean that
  // each pin taken by the threads was given back exactly once.
  EXPECT_EQ(block.users, 1);
  EXPECT_EQ(block.oldest, nullptr);
  EXPECT_EQ(h.rm.version->refs.load(), 1);
  for (uint32_t i = 0; i < h.rm.version->chunk_count; ++i) EXPECT_EQ(h.rm.version->chunks[i]->refs.load(), 1u);
}

}  // namespace
}  // namespace zeq
