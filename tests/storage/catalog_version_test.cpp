/*
 * Exercises the copy-on-write catalog: a holder writes its current version in place while nobody
 * else refers to it, and copies the version and the touched chunk once a pin shares it. The tests
 * write through cat_mut or catalog_set_page_owner, read back through cat_get, and check the page
 * index against a scan or a sorted key list. Memory limits force copies to fail, which leaves a
 * mark in the holder's failed byte until it is cleared. Pins taken with pin are given back with
 * unpin, and both change the counts and the pin list under the block's spin.
 */
#include "storage/catalog_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "storage/catalog_pages.h"
#include "support/memory_limit.h"
#include "zeq.h"

namespace zeq {
namespace {

// A live holder whose catalog and frame fields are freed with it.
struct TestHolder {
  CatalogHolder h;
  explicit TestHolder(uint32_t entries) { expect_success(catalog_holder_init(h, entries)); }
  ~TestHolder() {
    catalog_holder_release(h);
    framemap_free(h.frames);
  }
};

// A reader's pin as the snapshot layer takes it: a reference and a pin, the
// version on the pin list, the generation advanced.
CatalogVersion* pin(CatalogPinBlock& block, CatalogVersion& version) {
  // Counts, list and generation change together under the spin, so another thread that takes it
  // sees the version either fully pinned or not pinned at all.
  SpinGuard guard(block.spin);
  version.refs.fetch_add(1, std::memory_order_relaxed);
  // The first pin alone lists the version and records first_pin_generation. A second pin of the
  // same version raises the count and moves last_pin_generation, so the version stands in the list
  // once however many readers hold it.
  if (version.pins++ == 0) {
    version.first_pin_generation = block.pin_generation.load(std::memory_order_relaxed);
    catalog_pin_list_append(block, version);
  }
  // fetch_add returns the value before the increment: at generation 41 the pin records 41 and the
  // block moves on to 42. On a first pin both recorded generations are therefore equal.
  version.last_pin_generation = block.pin_generation.fetch_add(1, std::memory_order_relaxed);
  return &version;
}

// Undoes pin in reverse: the pin and its list entry go first, then the reference, and the block
// itself when it has no users left. The version must not be used by the caller afterwards.
void unpin(CatalogPinBlock* block, CatalogVersion* version) {
  bool last_user = false;
  {
    SpinGuard guard(block->spin);
    // The list entry has to go before the reference is dropped, because the release on the next
    // line may free the version while the list still points to it.
    if (--version->pins == 0) catalog_pin_list_remove(*block, *version);
    // fetch_sub returns the old count, so 1 means this was the last reference.
    if (version->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) catalog_version_release(version);
    // The decision is taken under the spin but carried out after the scope ends: the guard unlocks
    // a spin that lives inside the block, so the block must still exist when the guard is
    // destroyed.
    last_user = block->users == 0;
  }
  if (last_user) mem_delete(block);
}

using TightMemory = testing::ScopedMemoryLimit;

uint64_t in_use() { return memory_budget().in_use.load(); }

// The pages of one kind and owner, by the cursor.
std::vector<uint32_t> pages_of(const CatalogVersion* version, uint8_t kind, uint16_t owner) {
  std::vector<uint32_t> pages;
  CatalogPageCursor cursor;
  // The tests compare this result with pages_by_scan by vector equality, so the cursor has to
  // deliver pages in ascending order as well as the right set.
  catalog_pages_begin(cursor, version, kind, owner);
  uint32_t page = 0;
  while (catalog_pages_next(cursor, &page)) pages.push_back(page);
  return pages;
}

// The same by looking at every entry.
std::vector<uint32_t> pages_by_scan(const CatalogVersion* version, uint8_t kind, uint16_t owner) {
  std::vector<uint32_t> pages;
  // Reads the entries and leaves the index alone, which makes the result an independent answer to
  // hold the cursor against.
  for (uint32_t page = 0; page < version->entry_count; ++page) {
    const CatalogEntry* entry = cat_get(version, page);
    if (entry->kind == kind && entry->owner == owner) pages.push_back(page);
  }
  return pages;
}

// Returns a copy, so a saved index stays as it was when later changes edit the version's own array
// in place.
std::vector<uint64_t> index_of(const CatalogVersion* version) {
  return std::vector<uint64_t>(version->index, version->index + version->index_count);
}

TEST(CatalogVersion, PinnedVersionReadsUnchangedAndChunksAreCopiedOnce) {
  // Taken before the holder exists and compared after it is destroyed, so a version, chunk or
  // table left behind by the copying shows up as a difference.
  uint64_t before = in_use();
  {
    TestHolder t(3 * kCatalogChunkEntries);
    CatalogHolder& h = t.h;
    CatalogVersion* live = h.current;
    for (uint32_t page = 0; page < 3 * kCatalogChunkEntries; ++page) cat_mut(h, page)->low = page;
    EXPECT_EQ(h.current, live) << "a private version is written in place";

    // The pin is a second reference beside the holder's own, and this sharing is what makes the
    // next write copy.
    CatalogVersion* pinned = pin(*h.pin_block, *h.current);
    // Saved addresses tell a shared chunk from a copied one with equal contents.
    CatalogChunk* original[3] = {pinned->chunks[0], pinned->chunks[1], pinned->chunks[2]};

    // The first write after the pin copies the version and chunk 0. Chunks 1 and 2 are now
    // referred to by both versions, count 2, while the original chunk 0 belongs to the pinned
    // version alone, count 1.
    cat_mut(h, 5)->low = 1000005;
    ASSERT_NE(h.current, pinned);
    EXPECT_EQ(h.current->refs.load(), 1);
    EXPECT_EQ(pinned->refs.load(), 1) << "the holder's reference moved to the copy";
    EXPECT_NE(h.current->chunks[0], original[0]);
    EXPECT_EQ(h.current->chunks[1], original[1]);
    EXPECT_EQ(h.current->chunks[2], original[2]);
    EXPECT_EQ(original[0]->refs.load(), 1u);
    EXPECT_EQ(original[1]->refs.load(), 2u);

    CatalogChunk* copied = h.current->chunks[0];
    cat_mut(h, 6)->low = 1000006;
    EXPECT_EQ(h.current->chunks[0], copied) << "a private chunk is not copied again";
    // This page is the second entry of chunk 2, so that chunk is copied now and chunk 1 remains
    // the one still shared.
    cat_mut(h, 2 * kCatalogChunkEntries + 1)->low = 7;
    EXPECT_NE(h.current->chunks[2], original[2]);
    EXPECT_EQ(h.current->chunks[1], original[1]);

    for (uint32_t page = 0; page < 3 * kCatalogChunkEntries; ++page) {
      ASSERT_EQ(cat_get(pinned, page)->low, page) << page;
    }
    EXPECT_EQ(cat_get(h, 5)->low, 1000005u);
    EXPECT_EQ(cat_get(h, 2 * kCatalogChunkEntries + 1)->low, 7u);

    // The pinned version has one reference left, so this releases it, and chunk 1 falls from two
    // references to one.
    unpin(h.pin_block, pinned);
    EXPECT_EQ(h.current->chunks[1]->refs.load(), 1u) << "counts are back where they started";
    EXPECT_EQ(h.pin_block->users, 1);
    EXPECT_EQ(h.pin_block->listed, 0);
  }
  EXPECT_EQ(in_use(), before);
}

// Field by field: padding bytes carry nothing.
bool same_entry(const CatalogEntry& a, const CatalogEntry& b) {
  // A field added to CatalogEntry has to be added here too, or the tests that use this comparison
  // will not notice when a copy loses it.
  return a.owner == b.owner && a.kind == b.kind && a.rows == b.rows && a.dead == b.dead && a.free == b.free &&
         a.crc == b.crc && a.low == b.low && a.high == b.high &&
         std::memcmp(a.summary, b.summary, sizeof a.summary) == 0 && a.frame_page == b.frame_page && a.slot == b.slot &&
         a.size_class == b.size_class && a.compressed == b.compressed && a.stored_length == b.stored_length &&
         a.stride == b.stride;
}

// A copied chunk holds every counted entry as it was, whether the count ends
// inside the chunk, at its last entry or past it; an entry appended after the
// copy reads as written.
TEST(CatalogVersion, ACopiedChunkKeepsEveryCountedEntry) {
  // With 4096 entries a chunk, the last count is 8209 and ends 17 entries into the third chunk. A
  // count of 1 makes the first and the last page the same entry.
  for (uint32_t entries : {1u, 100u, kCatalogChunkEntries - 1, kCatalogChunkEntries, kCatalogChunkEntries + 1,
                           2 * kCatalogChunkEntries + 17}) {
    SCOPED_TRACE("entries " + std::to_string(entries));
    TestHolder t(entries);
    CatalogHolder& h = t.h;
    for (uint32_t page = 0; page < entries; ++page) {
      CatalogEntry* entry = cat_mut(h, page);
      // The values depend on the page, so an entry copied to the wrong place is seen as well as
      // one left out. Adding 1 keeps page 0 from looking like a zeroed entry.
      entry->low = page + 1;
      entry->crc = page * 2654435761u;
      entry->summary[15] = static_cast<uint8_t>(page);
    }
    CatalogVersion* pinned = pin(*h.pin_block, *h.current);
    const uint32_t last = entries - 1;
    // These two writes copy the first and the last chunk, which are the same chunk for counts up
    // to 4096. A chunk in between stays shared.
    cat_mut(h, 0)->high = 9;
    cat_mut(h, last)->high = 11;
    ASSERT_NE(h.current->chunks[last / kCatalogChunkEntries], pinned->chunks[last / kCatalogChunkEntries]);
    for (uint32_t page = 0; page < entries; ++page) {
      CatalogEntry expected = *cat_get(pinned, page);
      // The order of the two conditions follows the writes: with a single entry, page 0 is also
      // the last page and ends up with 11.
      if (page == 0) expected.high = 9;
      if (page == last) expected.high = 11;
      ASSERT_TRUE(same_entry(*cat_get(h, page), expected)) << "page " << page;
    }

    // Makes room for one more entry, which takes a new chunk when the count is exactly 4096. The
    // sum is widened to 64 bits before the addition so that it cannot wrap.
    ASSERT_TRUE(catalog_reserve(h, uint64_t{entries} + 1));
    *cat_mut(h, entries) = CatalogEntry{};
    // The count is raised after the entry has been written. Until then cat_get does not hand the
    // entry out, and in a copied chunk its bytes may be undefined.
    h.current->entry_count = entries + 1;
    EXPECT_TRUE(same_entry(*cat_get(h, entries), CatalogEntry{}));
    // The pinned version has a count of its own, so the append is not visible through it.
    EXPECT_EQ(cat_get(pinned, entries), nullptr);
    unpin(h.pin_block, pinned);
  }
}

// The index is the sorted (kind, owner, page) keys of the used entries,
// whatever mix of kinds and owners (high owner bytes, one owner throughout,
// kinds that sort before and after data), with or without room for the
// sort's scratch.
TEST(CatalogVersion, RebuiltIndexIsTheSortedKeys) {
  struct Case {
    const char* what;
    uint32_t entries;
    uint32_t owners;  // owners drawn from 1 .. owners, spread over the u16 range
    bool one_kind;
    bool tight;
  } cases[] = {
      {"mixed", 9000, 300, false, false},  {"one owner", 5000, 1, true, false},
      {"one kind", 5000, 40, true, false}, {"mixed, no scratch", 9000, 300, false, true},
      {"two entries", 2, 2, false, false},
  };
  const uint8_t kinds[] = {kPageKindData, kPageKindJunction, kPageKindRowMap, kPageKindSchema,
                           kPageKindFile, kPageKindRetired,  kPageKindFree};
  for (const Case& c : cases) {
    TestHolder t(c.entries);
    CatalogHolder& h = t.h;
    // Seeding from the case gives the same entries on each run, so a failure can be repeated.
    std::mt19937 random(c.entries + c.owners);
    std::vector<uint64_t> expected;
    for (uint32_t page = 0; page < c.entries; ++page) {
      // The last kind in the list is the free one, so about one entry in seven of the mixed cases
      // should have no key.
      const uint8_t kind = c.one_kind ? kPageKindData : kinds[random() % 7];
      // With 300 owners the values run from 211 to 300 * 211 = 63300, which fits 16 bits and
      // varies both bytes. With one owner the value is 211 throughout.
      const auto owner = static_cast<uint16_t>((random() % c.owners + 1) * 211);
      catalog_set_page_owner(h, page, kind, owner);
      if (kind != kPageKindFree) expected.push_back(catalog_index_key(kind, owner, page));
    }
    std::sort(expected.begin(), expected.end());
    // Setting owners can keep a valid index up to date by itself, so the index is marked stale to
    // make the rebuild build it from the entries.
    h.current->index_stale.store(1);
    {
      // For 9000 entries the tight limit is 9000 * 8 + 4096 = 76096 bytes, eight for each entry's
      // 64-bit key and a little over. The rebuild must still succeed and give the same order
      // without its scratch.
      TightMemory tight(c.tight ? uint64_t{c.entries} * 8 + 4096 : uint64_t{1} << 40);
      ASSERT_TRUE(catalog_rebuild_index(h)) << c.what;
    }
    EXPECT_EQ(index_of(h.current), expected) << c.what;
  }
}

// An entry appended while its chunk cannot be copied is refused, and the
// count stays: the entry past it was never written (a copied chunk holds
// nothing defined past its count), so counting it would hand out whatever
// bytes lie there as a free entry.
TEST(CatalogVersion, AnAppendWhoseChunkCopyIsRefusedKeepsTheCount) {
  TestHolder t(10);
  CatalogHolder& h = t.h;
  CatalogVersion* first = pin(*h.pin_block, *h.current);
  // This round of pin, write and unpin leaves the holder with a copied chunk, whose bytes past
  // entry 9 are the undefined ones this test is about.
  cat_mut(h, 3)->low = 4;  // the chunk is copied once
  unpin(h.pin_block, first);
  // Pinning again shares the copied chunk, so the append below has to copy it once more.
  CatalogVersion* pinned = pin(*h.pin_block, *h.current);
  FileHeader header;
  {
    // 64 KiB cannot hold a copy of a chunk, so the append is refused.
    TightMemory tight(64 * 1024);
    Outcome<uint32_t> added = catalog_append_entry(header, h);
    EXPECT_EQ(added.status.code, ErrorCode::out_of_memory);
  }
  // The refusal is reported twice: as the returned status, and in the holder, where it stays until
  // someone clears it.
  EXPECT_EQ(h.failed, 1);
  EXPECT_EQ(catalog_entry_count(h), 10u);
  EXPECT_EQ(cat_get(h, 10), nullptr);

  // Cleared by hand so that the second attempt starts clean, now without the memory limit.
  h.failed = 0;
  Outcome<uint32_t> added = catalog_append_entry(header, h);
  ASSERT_TRUE(added.status.ok());
  // The value is the page of the new entry: ten entries are pages 0 to 9, so the next one is 10.
  EXPECT_EQ(added.value, 10u);
  EXPECT_TRUE(same_entry(*cat_get(h, 10), CatalogEntry{}));
  EXPECT_EQ(cat_get(pinned, 10), nullptr);
  unpin(h.pin_block, pinned);
}

TEST(CatalogVersion, RefusedChunkCopyLandsInTheScratchEntry) {
  TestHolder t(2 * kCatalogChunkEntries);
  CatalogHolder& h = t.h;
  catalog_set_page_owner(h, 100, kPageKindData, 3);
  // The index has to be valid before the refused change, because the test checks below that the
  // old key is still in it.
  ASSERT_TRUE(catalog_rebuild_index(h));
  CatalogVersion* pinned = pin(*h.pin_block, *h.current);
  uint64_t changes = pinned->changes;

  {
    // Room for the version and its tables, not for a 320 KiB chunk.
    TightMemory tight(64 * 1024);
    // The caller gets no error from this call. The lost change shows in h.failed, and the entry,
    // the counter and the index must agree on the old owner.
    catalog_set_page_owner(h, 100, kPageKindData, 4);
  }
  EXPECT_EQ(h.failed, 1);
  EXPECT_NE(h.current, pinned) << "the version itself could be copied";
  EXPECT_EQ(h.current->chunks[0], pinned->chunks[0]) << "the chunk is still shared";
  EXPECT_EQ(cat_get(h, 100)->owner, 3) << "the change went to the scratch entry";
  EXPECT_EQ(h.current->changes, changes) << "the counter does not move for a lost change";
  // The search gives the first position whose key is not less than the one asked for, which may be
  // the end of the index, hence the bound check before the key is read.
  uint32_t at = catalog_index_lower_bound(h, catalog_index_key(kPageKindData, 3, 100));
  ASSERT_LT(at, h.current->index_count);
  EXPECT_EQ(h.current->index[at], catalog_index_key(kPageKindData, 3, 100));

  // A value planted in the scratch entry proves that it is cleared when it is handed out, and not
  // just zero from the start.
  h.scratch.low = 99;
  {
    TightMemory tight(64 * 1024);
    // Page 7 lies in chunk 0, which is still shared with the pinned version, so this write needs
    // the same copy and is refused as well.
    CatalogEntry* entry = cat_mut(h, 7);
    EXPECT_TRUE(cat_is_scratch(h, entry));
    EXPECT_EQ(entry->low, 0u) << "the scratch entry comes back zeroed";
  }

  // Nothing at all: not even the version can be copied, and the holder keeps
  // the pinned version.
  h.failed = 0;
  // The holder's version is now a private copy that could be written without copying. Moving the
  // pin over to it makes it shared again, so the next write must copy a version first.
  CatalogVersion* copy = h.current;
  unpin(h.pin_block, pinned);
  pinned = pin(*h.pin_block, *copy);
  {
    // With no memory to be had, neither the write nor the growth to a third chunk can copy the
    // shared version, and h.current must not move.
    TightMemory tight(0);
    EXPECT_TRUE(cat_is_scratch(h, cat_mut(h, 1)));
    EXPECT_FALSE(catalog_reserve(h, 3 * kCatalogChunkEntries));
  }
  EXPECT_EQ(h.failed, 1);
  EXPECT_EQ(h.current, pinned);

  // After the rollback clears the byte, writes land again.
  h.failed = 0;
  // The limit is gone, so this write copies the version and chunk 0, and the pinned version keeps
  // its 0 at page 1.
  cat_mut(h, 1)->low = 5;
  EXPECT_EQ(h.failed, 0);
  EXPECT_EQ(cat_get(h, 1)->low, 5u);
  EXPECT_EQ(cat_get(pinned, 1)->low, 0u);
  unpin(h.pin_block, pinned);
}

TEST(CatalogVersion, GrowthAcrossChunkBoundaries) {
  // The chunk count is the entry count divided by 4096 and rounded up: 4096 entries fit one chunk,
  // 4097 need two and 8193 need three.
  struct Case {
    uint32_t entries;
    uint32_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {8191, 2}, {8192, 2}, {8193, 3}};
  TestHolder t(0);
  CatalogHolder& h = t.h;
  for (const Case& c : cases) {
    ASSERT_TRUE(catalog_reserve(h, c.entries)) << c.entries;
    uint32_t old_count = h.current->entry_count;
    // Reserving makes room, and the count is set here as a separate step once that room exists.
    h.current->entry_count = c.entries;
    EXPECT_EQ(h.current->chunk_count, c.chunks) << c.entries;
    if (c.entries == 0) continue;
    uint32_t last = c.entries - 1;
    cat_mut(h, last)->low = last + 1;
    const CatalogEntry* entry = cat_get(h, last);
    // An entry is found by division and remainder: for 4097 entries the last page is 4096, which
    // is entry 0 of chunk 1.
    EXPECT_EQ(entry, &h.current->chunks[last / 4096]->entries[last % 4096]);
    EXPECT_EQ(entry->low, last + 1);
    EXPECT_EQ(cat_get(h, c.entries), nullptr) << "no entry at the entry count";
    // Entries that came in through the growth and were not written must read as zero. Going from 1
    // to 4095 entries, this checks pages 1 to 4093.
    for (uint32_t page = old_count; page < last; ++page) ASSERT_EQ(cat_get(h, page)->low, 0u);
  }
  EXPECT_EQ(h.current->chunk_capacity, 4u);
  // Five chunks no longer fit the table of four slots.
  ASSERT_TRUE(catalog_reserve(h, 5 * 4096));
  EXPECT_EQ(h.current->chunk_capacity, 8u) << "the chunk table doubles";

  // Growing a pinned version copies the version and shares its chunks.
  CatalogVersion* pinned = pin(*h.pin_block, *h.current);
  // Nine chunks exceed the table of eight as well, so the copy gets a larger table while the
  // pinned version keeps its own with five chunks.
  ASSERT_TRUE(catalog_reserve(h, 9 * 4096));
  EXPECT_NE(h.current, pinned);
  EXPECT_EQ(h.current->chunk_count, 9u);
  EXPECT_EQ(pinned->chunk_count, 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(h.current->chunks[i], pinned->chunks[i]);
  unpin(h.pin_block, pinned);

  // One past the maximum is refused, both when growing and when a holder is created with that many
  // entries.
  EXPECT_FALSE(catalog_reserve(h, uint64_t{kCatalogMaxEntries} + 1));
  CatalogHolder other;
  EXPECT_EQ(catalog_holder_init(other, kCatalogMaxEntries + 1).code, ErrorCode::file_size_limit);
}

TEST(CatalogVersion, SortedIndexFindsATablesPagesByKind) {
  TestHolder t(9000);
  CatalogHolder& h = t.h;
  std::mt19937 random(17);
  const uint8_t kinds[] = {kPageKindData, kPageKindJunction, kPageKindRowMap, kPageKindSchema};
  // Pages are drawn with repeats, so some change kind and owner more than once before the index is
  // built.
  for (int i = 0; i < 3000; ++i) {
    uint32_t page = random() % 9000;
    catalog_set_page_owner(h, page, kinds[random() % 4], static_cast<uint16_t>(1 + random() % 5));
  }
  // A run that crosses a chunk boundary.
  catalog_set_page_owner(h, 4095, kPageKindData, 9);
  catalog_set_page_owner(h, 4096, kPageKindData, 9);
  catalog_set_page_owner(h, 12, kPageKindData, 9);
  ASSERT_TRUE(catalog_rebuild_index(h));
  EXPECT_EQ(pages_of(h.current, kPageKindData, 9), (std::vector<uint32_t>{12, 4095, 4096}));

  auto check_all = [&](const char* when) {
    for (uint8_t kind : kinds) {
      // Owners such as 0, 6 and 10 have no pages of these kinds, so empty results are compared
      // too.
      for (uint16_t owner = 0; owner <= 10; ++owner) {
        ASSERT_EQ(pages_of(h.current, kind, owner), pages_by_scan(h.current, kind, owner))
            << when << " kind " << int{kind} << " owner " << owner;
      }
    }
  };
  check_all("after the rebuild");

  // Changes keep the index valid and equal to a fresh rebuild.
  for (int i = 0; i < 2000; ++i) {
    uint32_t page = random() % 9000;
    bool free_it = random() % 4 == 0;
    // A freed page gets owner 0, while the others move between owners 1 to 5. This may take pages
    // away from owner 9, which is why the list at the end is compared with a scan and not with
    // three fixed pages.
    catalog_set_page_owner(h, page, free_it ? kPageKindFree : kinds[random() % 4],
                           free_it ? 0 : static_cast<uint16_t>(1 + random() % 5));
  }
  // Still not stale after 2000 changes, so the index was edited in place and the checks that
  // follow really read it.
  ASSERT_EQ(h.current->index_stale.load(), 0);
  check_all("after changes");
  std::vector<uint64_t> kept = index_of(h.current);
  // A stale index makes the cursor walk the entries, and this slower path has to give the same
  // answers.
  h.current->index_stale.store(1);
  check_all("walking the entries");
  ASSERT_TRUE(catalog_rebuild_index(h));
  EXPECT_EQ(index_of(h.current), kept);

  uint32_t* listed = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(catalog_list_pages(h.current, kPageKindData, 9, &listed, &count).ok());
  std::vector<uint32_t> list(listed, listed + count);
  // The list belongs to the caller, who frees it with mem_free. It is copied into a vector first.
  mem_free(listed);
  EXPECT_EQ(list, pages_by_scan(h.current, kPageKindData, 9));
  // The two ends of the search: no key is below 0, so the answer is the first position, and the
  // largest value lies past the last key, so it is the index count.
  EXPECT_EQ(catalog_index_lower_bound(h, 0), 0u);
  EXPECT_EQ(catalog_index_lower_bound(h, UINT64_MAX), h.current->index_count);
}

TEST(CatalogVersion, OwnerChangesKeepTheCounterAndTheIndexInStep) {
  TestHolder t(64);
  CatalogHolder& h = t.h;
  ASSERT_TRUE(catalog_rebuild_index(h));
  catalog_set_page_owner(h, 7, kPageKindData, 2);
  // Both the counter and the index are saved after a real change, as the baseline for calls that
  // should have no effect.
  uint64_t changes = h.current->changes;
  std::vector<uint64_t> index = index_of(h.current);
  catalog_set_page_owner(h, 7, kPageKindData, 2);
  EXPECT_EQ(h.current->changes, changes) << "the same kind and owner change nothing";
  EXPECT_EQ(index_of(h.current), index);
  catalog_set_page_owner(h, 64, kPageKindData, 2);  // past the entry count: nothing
  EXPECT_EQ(h.current->changes, changes);

  // A key that is not where the entry says marks the index stale; the next
  // rebuild mends it.
  cat_mut(h, 9)->kind = kPageKindRowMap;
  catalog_set_page_owner(h, 9, kPageKindFree, 0);
  EXPECT_EQ(h.current->index_stale.load(), 1);
  // Lookups stay right while the index is stale, because the cursor then reads the entries.
  EXPECT_EQ(pages_of(h.current, kPageKindData, 2), (std::vector<uint32_t>{7}));
  ASSERT_TRUE(catalog_rebuild_index(h));
  EXPECT_EQ(index_of(h.current), (std::vector<uint64_t>{catalog_index_key(kPageKindData, 2, 7)}));

  // A rebuild of a shared version copies it first; the pinned one stays stale.
  h.current->index_stale.store(1);
  CatalogVersion* pinned = pin(*h.pin_block, *h.current);
  ASSERT_TRUE(catalog_rebuild_index(h));
  EXPECT_NE(h.current, pinned);
  // Readers of the pinned version see no change, not even a mended index.
  EXPECT_EQ(pinned->index_stale.load(), 1);
  unpin(h.pin_block, pinned);
}

TEST(CatalogVersion, FreeingAPageReleasesOrDefersItsFrame) {
  TestHolder t(32);
  CatalogHolder& h = t.h;
  ASSERT_TRUE(framemap_reset(h.frames.map, 10));
  h.frames.map_stale = 0;
  // Pages 20 and 22 use slots 1 and 2 of the same frame page 5, so releasing one must leave the
  // other taken. Page 21 has frame page 6, slot 0. Of the three, page 20 alone is marked as owned.
  struct Placed {
    uint32_t page;
    FrameRef frame;
    bool owned;
  } placed[] = {{20, {5, 1, 1}, true}, {21, {6, 0, 3}, false}, {22, {5, 2, 1}, false}};
  h.pin_block->pin_generation.store(41);  // owned marks are made under the current generation
  for (const Placed& p : placed) {
    ASSERT_TRUE(frame_claim(h.frames.map, p.frame).ok());
    catalog_set_page_owner(h, p.page, kPageKindData, 1);
    CatalogEntry* entry = cat_mut(h, p.page);
    entry->frame_page = p.frame.page;
    entry->slot = p.frame.slot;
    entry->size_class = p.frame.size_class;
    entry->stored_length = 1000;
    entry->compressed = 1;
    if (p.owned) catalog_mark_owned(h, p.page);
  }
  // Set above the pages that will be freed, so that freeing page 20 visibly lowers it.
  h.first_free = 30;

  // Created by this transaction: the slot is free again at once, no mark.
  catalog_set_page_owner(h, 20, kPageKindFree, 0);
  // The bytes checked here fit the size class plus 0x10 shifted by each taken slot: class 1 with
  // slot 2 gives 0x01 + 0x40 = 0x41, and below, class 3 with slot 0 gives 0x03 + 0x10 = 0x13.
  EXPECT_EQ(frame_byte(h.frames.map, 5), 0x41) << "slot 1 cleared, slot 2 still taken";
  EXPECT_FALSE(catalog_bitmap_test(h.freed, 20));
  EXPECT_EQ(h.frames.deferred.count, 0u);
  EXPECT_EQ(h.first_free, 20u);

  // Committed before: the frame is deferred with the generation, and marked.
  catalog_set_page_owner(h, 21, kPageKindFree, 0);
  EXPECT_EQ(frame_byte(h.frames.map, 6), 0x13) << "older readers may still read it";
  EXPECT_TRUE(catalog_bitmap_test(h.freed, 21));
  ASSERT_EQ(h.frames.deferred.count, 1u);
  EXPECT_EQ(h.frames.deferred.frames[0].page, 6u);
  EXPECT_EQ(h.frames.deferred.frames[0].size_class, 3);
  // The generation was stored as 41 above and no pin has advanced it since.
  EXPECT_EQ(h.frames.deferred.generations[0], 41u);

  // Both ways of freeing must leave the entry without its frame fields, or the same frame could be
  // given up a second time.
  for (uint32_t page : {20u, 21u}) {
    const CatalogEntry* entry = cat_get(h, page);
    EXPECT_EQ(entry->kind, kPageKindFree);
    EXPECT_EQ(entry->frame_page, 0u);
    EXPECT_EQ(entry->size_class, 0);
    EXPECT_EQ(entry->stored_length, 0u);
    EXPECT_EQ(entry->compressed, 0);
  }

  // An all-zero page has no frame: nothing to release or defer.
  catalog_set_page_owner(h, 23, kPageKindData, 1);
  catalog_set_page_owner(h, 23, kPageKindFree, 0);
  EXPECT_EQ(h.frames.deferred.count, 1u);

  // The frame alone can be given up too.
  catalog_release_frame(h, 22);
  EXPECT_EQ(h.frames.deferred.count, 2u);
  EXPECT_EQ(cat_get(h, 22)->kind, kPageKindData);
  EXPECT_EQ(cat_get(h, 22)->size_class, 0);
}

TEST(CatalogVersion, VersionsReportCountsOlderPinnedVersions) {
  TestHolder t(3 * kCatalogChunkEntries);
  CatalogHolder& h = t.h;
  ASSERT_TRUE(catalog_rebuild_index(h));
  CatalogVersion* old = pin(*h.pin_block, *h.current);
  cat_mut(h, 1)->low = 1;  // chunk 0 now belongs to the old version alone
  // Pinning the current version puts it on the pin list too, so a count of 1 shows that it is
  // skipped on purpose and not merely absent.
  CatalogVersion* live = pin(*h.pin_block, *h.current);

  uint32_t count = 0;
  uint64_t bytes = catalog_versions_bytes(h, &count, false);
  EXPECT_EQ(count, 1u) << "the live version is not counted";
  // Chunks 1 and 2 are still shared with the current version, so one chunk is charged to the old
  // one: 320 * 1024 = 327680 bytes and 16 more. Each slot of the index and of the chunk table adds
  // 8.
  EXPECT_EQ(bytes, 327696 + 8 * (uint64_t{old->index_capacity} + old->chunk_capacity));

  old->expired = 1;
  // With the last argument true, a version marked expired is left out of both the bytes and the
  // count.
  EXPECT_EQ(catalog_versions_bytes(h, &count, true), 0u);
  EXPECT_EQ(count, 0u);
  unpin(h.pin_block, live);
  unpin(h.pin_block, old);
  EXPECT_EQ(catalog_versions_bytes(h, &count, false), 0u);
}

TEST(CatalogVersionDeathTest, ChangesThroughAPinnedHolderStop) {
  TestHolder t(8);
  // The view borrows the holder's version and pin block without taking a reference. Its pinned
  // flag has to be set, so that releasing the view does not drop a reference it never took.
  CatalogHolder view;
  view.current = t.h.current;
  view.pin_block = t.h.pin_block;
  view.pinned = 1;
  EXPECT_EQ(cat_get(view, 3), cat_get(t.h, 3)) << "reading through the view is fine";
  // The statement runs in a child process, so the holder here is unchanged when the next check
  // starts.
  EXPECT_DEATH(cat_mut(view, 3), "cat_mut on a pinned version");
  EXPECT_DEATH(catalog_set_page_owner(view, 3, kPageKindData, 1), "cat_mut on a pinned version");
  // Unlike the entry writes, the rebuild answers a pinned holder with false instead of stopping
  // the process.
  EXPECT_FALSE(catalog_rebuild_index(view));
  catalog_holder_release(view);  // only forgets the version
  EXPECT_EQ(t.h.current->refs.load(), 1);
}

// Readers pin whatever version the writer last published and check that it
// stays whole and unchanged while the writer copies chunks under them.
TEST(CatalogVersion, ReadersPinWhileTheWriterCopies) {
  constexpr uint32_t kEntries = 3 * kCatalogChunkEntries;
  TestHolder t(kEntries);
  CatalogHolder& h = t.h;
  // The rule the readers check is that high is the complement of low in each entry. It must hold
  // before the first version is published.
  for (uint32_t page = 0; page < kEntries; ++page) {
    CatalogEntry* entry = cat_mut(h, page);
    entry->low = 0;
    entry->high = ~uint64_t{0};
  }
  CatalogPinBlock& block = *h.pin_block;
  // The writer keeps one pin on whatever is published, so the version a reader finds here is alive
  // while the spin is held.
  CatalogVersion* published = pin(block, *h.current);  // guarded by block.spin
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<int> faults{0};

  auto reader = [&] {
    while (!done.load(std::memory_order_acquire)) {
      CatalogVersion* version;
      {
        SpinGuard guard(block.spin);
        version = published;
        // The extra reference keeps the version alive between the end of this scope and the pin
        // below, when the writer may replace and unpin it. The scope has to end first because pin
        // takes the same spin.
        version->refs.fetch_add(1, std::memory_order_relaxed);
      }
      CatalogVersion* mine = pin(block, *version);
      catalog_version_drop(&block, version);
      // Page 0 is written last in each round with the round's number, so no entry of the same
      // version may hold a higher one. A higher value would be a write that reached the version
      // after it was published.
      uint64_t round = cat_get(mine, 0)->low;
      uint64_t sums[2] = {0, 0};
      // Two passes over the version must give the same sum, or an entry changed while it was
      // pinned.
      for (uint64_t& sum : sums) {
        for (uint32_t page = 0; page < kEntries; ++page) {
          const CatalogEntry* entry = cat_get(mine, page);
          if (entry->high != ~entry->low || entry->low > round) faults.fetch_add(1);
          sum += entry->low;
        }
      }
      if (sums[0] != sums[1]) faults.fetch_add(1);
      unpin(&block, mine);
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);

  std::mt19937 random(5);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  uint64_t round = 0;
  // Runs for at least 700 ms, and longer on a slow machine until the readers have finished 20 full
  // checks, so that the test cannot pass without reading.
  while (std::chrono::steady_clock::now() < deadline || reads.load() < 20) {
    ++round;
    for (int i = 0; i < 8; ++i) {
      CatalogEntry* entry = cat_mut(h, random() % kEntries);
      entry->low = round;
      entry->high = ~round;
    }
    CatalogEntry* first = cat_mut(h, 0);
    first->low = round;
    first->high = ~round;
    // Checked before publishing, because a refused copy would leave the round's values in the
    // scratch entry. Breaking out still reaches the code that stops and joins the readers.
    if (h.failed != 0) {
      faults.fetch_add(1);
      break;
    }
    // The new version is pinned before it is published, and the old one unpinned after the swap,
    // so published points to a pinned version at each moment.
    CatalogVersion* next = pin(block, *h.current);
    CatalogVersion* previous;
    {
      SpinGuard guard(block.spin);
      previous = published;
      published = next;
    }
    unpin(&block, previous);
    uint32_t count = 0;
    // The result is not used. The call walks the pinned versions while the readers are changing
    // the pin list.
    catalog_versions_bytes(h, &count, false);
  }
  done.store(true, std::memory_order_release);
  for (std::thread& thread : readers) thread.join();
  // The last pin goes after the readers have joined, since until then they may still pick up the
  // published version.
  unpin(&block, published);

  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(round, 1u);
  EXPECT_EQ(block.listed, 0);
  EXPECT_EQ(block.users, 1);
  // With the pins gone, each chunk must be back to the one reference of the current version. A
  // higher count would be a chunk that is never freed.
  for (uint32_t i = 0; i < h.current->chunk_count; ++i) EXPECT_EQ(h.current->chunks[i]->refs.load(), 1u);
}

}  // namespace
}  // namespace zeq
