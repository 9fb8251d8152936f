#include "table/rowmap_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/memory.h"
#include "platform/cpu_features.h"
#include "storage/catalog_pages.h"
#include "storage/shadow_commit.h"
#include "database/database.h"
#include "table/table_page_support.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

using tabletest::Page;
using tabletest::PageStore;
using tabletest::stamp_head;
using tabletest::zero_page;

RowMapEntry at(uint32_t page, uint16_t slot, uint8_t flag = 0) {
  RowMapEntry entry;
  entry.flag = flag;
  entry.page = page;
  entry.slot = slot;
  return entry;
}

bool same(const RowMapEntry& a, const RowMapEntry& b) {
  return a.flag == b.flag && a.page == b.page && a.slot == b.slot;
}

// A row map that the test owns, with a catalog failed byte of its own.
struct Map {
  TableRowMap rm;
  uint8_t catalog_failed = 0;
  Map() {
    EXPECT_TRUE(new_table_rowmap(0, &rm).ok());
    rm.catalog_failed = &catalog_failed;
  }
  ~Map() { release_rowmap(rm); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  uint64_t add(uint32_t page, uint16_t slot) {
    Outcome<uint64_t> added = rowmap_add_row(rm, at(page, slot));
    EXPECT_TRUE(added.status.ok());
    return added.value;
  }
};

// Every reference names a row whose entry names that page and slot, the
// counts add up, the records are sorted, and (unless told otherwise) every
// entry with a page has its reference.
void expect_consistent(const TableRowMap& rm, bool entries_to_refs = true) {
  const RowMapVersion* v = rm.version;
  ASSERT_NE(v, nullptr);
  uint64_t total = 0;
  for (uint32_t i = 0; i < v->page_count; ++i) {
    const PageRowRefs& record = v->pages[i];
    if (i > 0) {
      EXPECT_LT(v->pages[i - 1].page, record.page);
    }
    ASSERT_NE(record.references, nullptr);
    int32_t used = 0;
    for (uint32_t s = 0; s < record.capacity; ++s) {
      const uint64_t value = page_ref_slots(record.references)[s];
      if (value == 0) continue;
      ++used;
      const RowMapEntry* entry = rowmap_get(rm, value - 1);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->page, record.page);
      EXPECT_EQ(entry->slot, s);
    }
    EXPECT_EQ(used, record.used) << "page " << record.page;
    EXPECT_GT(record.used, 0) << "a record without references stays";
    total += static_cast<uint64_t>(used);
  }
  EXPECT_EQ(total, v->references);
  if (!entries_to_refs) return;
  for (uint64_t row = 0; row < v->covered; ++row) {
    const RowMapEntry* entry = rowmap_get(rm, row);
    if (entry->page == kRowMapNoPage || entry->page == 0) continue;
    PageRefLookup ref = rowmap_get_page_ref(rm, entry->page, entry->slot);
    EXPECT_TRUE(ref.found && ref.row == row) << "row " << row;
  }
}

// ---- Entries and references --------------------------------------------------------

TEST(RowMapEntries, AddSetAndClearKeepEntriesAndReferencesInStep) {
  Map m;
  EXPECT_EQ(m.add(10, 0), 0u);
  EXPECT_EQ(m.add(10, 1), 1u);
  EXPECT_EQ(m.add(11, 0), 2u);
  EXPECT_EQ(m.add(10, 2), 3u);
  EXPECT_EQ(m.rm.version->covered, 4u);
  expect_consistent(m.rm);
  PageRefLookup ref = rowmap_get_page_ref(m.rm, 10, 2);
  EXPECT_TRUE(ref.found);
  EXPECT_EQ(ref.row, 3u);
  EXPECT_FALSE(rowmap_get_page_ref(m.rm, 10, 3).found);
  EXPECT_FALSE(rowmap_get_page_ref(m.rm, 12, 0).found);

  // A row moves to another page: its old slot empties, the only row of page 11 goes.
  ASSERT_TRUE(rowmap_set_entry(m.rm, 2, at(12, 5)).ok());
  EXPECT_FALSE(rowmap_get_page_ref(m.rm, 11, 0).found);
  uint32_t position = 0;
  EXPECT_FALSE(rowmap_find_page(m.rm.version, 11, &position));
  EXPECT_EQ(rowmap_get_page_ref(m.rm, 12, 5).row, 2u);
  expect_consistent(m.rm);

  // Deleting keeps the row number with no page.
  ASSERT_TRUE(rowmap_clear_entry(m.rm, 0).ok());
  EXPECT_TRUE(same(*rowmap_get(m.rm, 0), at(kRowMapNoPage, 0)));
  EXPECT_FALSE(rowmap_get_page_ref(m.rm, 10, 0).found);
  EXPECT_EQ(m.rm.version->covered, 4u);
  expect_consistent(m.rm);
  ASSERT_TRUE(rowmap_clear_entry(m.rm, 1).ok());
  ASSERT_TRUE(rowmap_clear_entry(m.rm, 3).ok());
  EXPECT_FALSE(rowmap_find_page(m.rm.version, 10, &position)) << "the last reference takes the record";

  EXPECT_EQ(rowmap_set_entry(m.rm, 4, at(10, 0)).code, ErrorCode::not_found);
  EXPECT_EQ(rowmap_clear_entry(m.rm, 4).code, ErrorCode::not_found);
  // A deleted row may come back.
  ASSERT_TRUE(rowmap_set_entry(m.rm, 0, at(13, 1)).ok());
  expect_consistent(m.rm);
  EXPECT_EQ(m.catalog_failed, 0);
}

TEST(RowMapEntries, ClearingARowLeavesTheReferenceOfARowThatTookItsSlot) {
  Map m;
  m.add(20, 0);
  m.add(21, 0);
  // Row 1 is put over row 0's slot; row 0's entry is stale.
  ASSERT_TRUE(rowmap_set_entry(m.rm, 1, at(20, 0)).ok());
  EXPECT_EQ(rowmap_get_page_ref(m.rm, 20, 0).row, 1u);
  ASSERT_TRUE(rowmap_clear_entry(m.rm, 0).ok());
  EXPECT_EQ(rowmap_get_page_ref(m.rm, 20, 0).row, 1u);
  expect_consistent(m.rm);
}

TEST(RowMapEntries, MovingAPageRenamesItsRecordOrMergesIntoTheTarget) {
  Map m;
  for (uint16_t s = 0; s < 3; ++s) m.add(30, s);  // rows 0-2
  m.add(50, 0);                                   // row 3
  m.add(70, 0);                                   // row 4
  // Rename to a free number between others: the records stay sorted.
  ASSERT_TRUE(rowmap_move_page(m.rm, 30, 60));
  for (uint64_t row = 0; row < 3; ++row) EXPECT_EQ(rowmap_get(m.rm, row)->page, 60u);
  expect_consistent(m.rm);
  ASSERT_TRUE(rowmap_move_page(m.rm, 70, 10));
  expect_consistent(m.rm);
  ASSERT_TRUE(rowmap_move_page(m.rm, 99, 5)) << "no record: nothing to do";
  ASSERT_TRUE(rowmap_move_page(m.rm, 60, 60));

  // Merge: page 50 holds slot 0 (row 3); page 60 holds slots 0-2 (rows 0-2).
  ASSERT_TRUE(rowmap_move_page(m.rm, 60, 50));
  uint32_t position = 0;
  EXPECT_FALSE(rowmap_find_page(m.rm.version, 60, &position));
  ASSERT_TRUE(rowmap_find_page(m.rm.version, 50, &position));
  EXPECT_EQ(m.rm.version->pages[position].used, 3);
  EXPECT_EQ(rowmap_get_page_ref(m.rm, 50, 0).row, 0u) << "the moved page wins its slots";
  EXPECT_EQ(m.rm.version->references, 4u);  // pages 50 (3) and 10 (1)
  expect_consistent(m.rm, /*entries_to_refs=*/false);
  EXPECT_EQ(m.catalog_failed, 0);
}

// A moved page whose rows straddle two stored pages, beside a
// row whose entry went elsewhere while its slot's reference stayed: every
// row that named the page names the new one, the stale one keeps its entry,
// and exactly the stored pages of the moved rows are dirty, whether the
// chunks are the version's own or shared with a pinned one.
TEST(RowMapEntries, MovingAPageMarksTheStoredPagesOfItsRowsOnly) {
  for (bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "shared chunks" : "private chunks");
    Map m;
    const uint64_t boundary = kRowMapPageEntries;  // first row of stored page 1
    // Rows below boundary - 2 on pages 100 + row / 1000; the last two of
    // stored page 0 and the first two of page 1 on page 7; then three past
    // the second stored page's start on page 8, with slot 3 of page 7.
    for (uint64_t row = 0; row < boundary - 2; ++row) m.add(100 + static_cast<uint32_t>(row / 1000), row % 1000);
    for (uint16_t s = 0; s < 4; ++s) m.add(7, s);
    m.add(8, 0);
    m.add(7, 4);
    const uint64_t stale = m.add(8, 1);
    // The stale row's entry names page 9 while page 8 keeps its reference.
    RowMapEntry elsewhere = at(9, 0);
    *rm_mut(m.rm, stale) = elsewhere;
    rowmap_clear_dirty(m.rm);
    RowMapVersion* held = m.rm.version;
    if (pinned) rowmap_version_retain(*m.rm.lock_block, *held);
    ASSERT_TRUE(rowmap_move_page(m.rm, 7, 70));
    EXPECT_TRUE(rowmap_page_dirty(m.rm, 0));
    EXPECT_TRUE(rowmap_page_dirty(m.rm, 1));
    rowmap_clear_dirty(m.rm);
    ASSERT_TRUE(rowmap_move_page(m.rm, 8, 80));  // its one live row past the boundary
    EXPECT_FALSE(rowmap_page_dirty(m.rm, 0));
    EXPECT_TRUE(rowmap_page_dirty(m.rm, 1));
    for (uint64_t row = boundary - 2; row < boundary + 2; ++row) EXPECT_EQ(rowmap_get(m.rm, row)->page, 70u) << row;
    EXPECT_EQ(rowmap_get(m.rm, boundary + 2)->page, 80u);
    EXPECT_EQ(rowmap_get(m.rm, boundary + 3)->page, 70u);
    EXPECT_EQ(rowmap_get(m.rm, stale)->page, 9u);
    EXPECT_EQ(rowmap_get(m.rm, boundary - 3)->page, 100u + (boundary - 3) / 1000);
    // Moved back with page 7's rows in the order page 1, page 0.
    rowmap_clear_dirty(m.rm);
    ASSERT_TRUE(rowmap_move_page(m.rm, 70, 7));
    EXPECT_TRUE(rowmap_page_dirty(m.rm, 0));
    EXPECT_TRUE(rowmap_page_dirty(m.rm, 1));
    if (pinned) {
      EXPECT_EQ(rowmap_get(held, boundary)->page, 7u);
      EXPECT_EQ(rowmap_get(held, boundary + 2)->page, 8u);
      rowmap_version_drop(m.rm.lock_block, held);
    }
    EXPECT_EQ(m.catalog_failed, 0);
  }
}

TEST(RowMapEntries, APinnedVersionReadsUnchanged) {
  Map m;
  m.add(10, 0);
  m.add(10, 1);
  RowMapVersion* pinned = m.rm.version;
  rowmap_version_retain(*m.rm.lock_block, *pinned);
  ASSERT_TRUE(rowmap_set_entry(m.rm, 0, at(11, 4)).ok());
  m.add(12, 0);
  ASSERT_TRUE(rowmap_move_page(m.rm, 10, 13));
  EXPECT_NE(m.rm.version, pinned);
  EXPECT_EQ(pinned->covered, 2u);
  EXPECT_TRUE(same(*rowmap_get(pinned, 0), at(10, 0)));
  EXPECT_TRUE(same(*rowmap_get(pinned, 1), at(10, 1)));
  uint32_t position = 0;
  ASSERT_TRUE(rowmap_find_page(pinned, 10, &position));
  EXPECT_EQ(pinned->pages[position].used, 2);
  EXPECT_EQ(page_ref_slots(pinned->pages[position].references)[0], 1u);
  expect_consistent(m.rm);
  rowmap_version_drop(m.rm.lock_block, pinned);
}

// The page records of a version as text: each page, its count and its
// slot-to-row references.
std::string records_text(const RowMapVersion* v) {
  std::string out;
  for (uint32_t i = 0; i < v->page_count; ++i) {
    const PageRowRefs& record = v->pages[i];
    out += std::to_string(record.page) + "/" + std::to_string(record.used) + ":";
    for (uint32_t s = 0; s < std::min(record.capacity, record.references->capacity); ++s) {
      const uint64_t ref = page_ref_slots(record.references)[s];
      if (ref != 0) out += " " + std::to_string(s) + "=" + std::to_string(ref - 1);
    }
    out += "\n";
  }
  return out;
}

// Records of a thousand pages lie in shared chunks: pages moved far through
// the order, pages merged, added before and after the others and emptied,
// with a version pinned every few changes. The map stays consistent with
// its entries, each pinned version reads as it was when pinned, and every
// chunk goes with the last version holding it.
TEST(RowMapEntries, RecordChunksSharedWithPinnedVersionsStayAsTheyWere) {
  const uint64_t before = memory_budget().in_use.load();
  {
    Map m;
    std::vector<uint32_t> pages;  // the model: pages with rows
    for (uint32_t p = 0; p < 1000; ++p) {
      pages.push_back(1000 + 2 * p);
      for (uint16_t slot = 0; slot < 3; ++slot) m.add(1000 + 2 * p, slot);
    }
    std::vector<std::pair<RowMapVersion*, std::string>> pins;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % bound;
    };
    for (int step = 0; step < 600; ++step) {
      if (step % 7 == 0) {
        RowMapVersion* pinned = m.rm.version;
        rowmap_version_retain(*m.rm.lock_block, *pinned);
        pins.emplace_back(pinned, records_text(pinned));
      }
      const uint32_t pick = next(static_cast<uint32_t>(pages.size()));
      const uint32_t from = pages[pick];
      switch (next(4)) {
        case 0: {  // far through the order, to a page no record has
          uint32_t to = 1 + next(5000);
          while (std::find(pages.begin(), pages.end(), to) != pages.end()) ++to;
          ASSERT_TRUE(rowmap_move_page(m.rm, from, to));
          pages[pick] = to;
          break;
        }
        case 1: {  // onto another page's record
          const uint32_t onto = pages[next(static_cast<uint32_t>(pages.size()))];
          if (onto == from) break;
          // Both pages' rows sit in slots 0 to 2: the moved ones win slot by slot.
          for (uint16_t slot = 0; slot < 3; ++slot) {
            const PageRefLookup held = rowmap_get_page_ref(m.rm, onto, slot);
            if (held.found && rowmap_get_page_ref(m.rm, from, slot).found) {
              ASSERT_TRUE(rowmap_clear_entry(m.rm, held.row).ok());
            }
          }
          ASSERT_TRUE(rowmap_move_page(m.rm, from, onto));
          pages.erase(pages.begin() + pick);
          break;
        }
        case 2: {  // a new page, at either end or between
          uint32_t page = next(3) == 0 ? 1 + next(50) : 1 + next(9000);
          while (std::find(pages.begin(), pages.end(), page) != pages.end()) ++page;
          m.add(page, 7);
          pages.push_back(page);
          break;
        }
        default: {  // a page emptied row by row
          for (uint16_t slot = 0; slot < 8; ++slot) {
            const PageRefLookup held = rowmap_get_page_ref(m.rm, from, slot);
            if (held.found) {
              ASSERT_TRUE(rowmap_clear_entry(m.rm, held.row).ok());
            }
          }
          uint32_t position = 0;
          EXPECT_FALSE(rowmap_find_page(m.rm.version, from, &position));
          pages.erase(pages.begin() + pick);
          break;
        }
      }
      ASSERT_EQ(m.rm.version->page_count, pages.size()) << "step " << step;
      if (step % 50 == 0) expect_consistent(m.rm);
    }
    expect_consistent(m.rm);
    std::vector<uint32_t> sorted = pages;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(m.rm.version->pages[i].page, sorted[i]);
    EXPECT_LT(m.rm.version->pages.chunk_count, 40u) << "small chunks join their neighbours";
    for (auto& [pinned, text] : pins) {
      EXPECT_EQ(records_text(pinned), text);
      rowmap_version_drop(m.rm.lock_block, pinned);
    }
  }
  EXPECT_EQ(memory_budget().in_use.load(), before);
}

// Everything an add changes, as text: the covered count, each entry, each
// page record's counts and references, and the dirty stored pages.
std::string map_state(const TableRowMap& rm) {
  const RowMapVersion* v = rm.version;
  std::string out = "covered " + std::to_string(v->covered) + " references " + std::to_string(v->references) + "\n";
  for (uint64_t row = 0; row < v->covered; ++row) {
    const RowMapEntry* e = rowmap_get(rm, row);
    out += std::to_string(e->flag) + ":" + std::to_string(e->page) + ":" + std::to_string(e->slot) + " ";
  }
  out += "\n";
  for (uint32_t i = 0; i < v->page_count; ++i) {
    const PageRowRefs& record = v->pages[i];
    out += "page " + std::to_string(record.page) + " used " + std::to_string(record.used) + ":";
    for (uint32_t s = 0; s < std::min(record.capacity, record.references->capacity); ++s) {
      const uint64_t ref = page_ref_slots(record.references)[s];
      if (ref != 0) out += " " + std::to_string(s) + "=" + std::to_string(ref - 1);
    }
    out += "\n";
  }
  for (uint64_t index = 0; index < 4; ++index) out += rowmap_page_dirty(rm, index) ? "d" : "-";
  return out;
}

// An add into a private map (written in place where it can be) lands what
// the same add lands while a pin forces every change through its copies:
// the page added last, an older page, a slot taken again, slots past a
// record's room, new pages before and after the others, entries without a
// page and a stored-page boundary.
TEST(RowMapEntries, AddsInPlaceLandWhatCopiedAddsLand) {
  struct Add {
    uint32_t page;
    uint16_t slot;
    uint32_t repeat;  // consecutive slots from `slot`
  };
  const Add adds[] = {{40, 0, 70},  {41, 0, 3},     {40, 70, 5},           {40, 2, 1},
                      {41, 3, 200}, {7, 0, 2},      {kRowMapNoPage, 0, 2}, {0, 0, 1},
                      {90, 5, 1},   {41, 203, 1},   {40, 75, 1},           {41, 0, 1},
                      {90, 0, 5},   {12, 65535, 1}, {12, 0, 64},           {12, 64, 1}};
  Map fast;
  Map copied;
  rowmap_clear_dirty(fast.rm);
  rowmap_clear_dirty(copied.rm);
  for (const Add& add : adds) {
    for (uint32_t k = 0; k < add.repeat; ++k) {
      const RowMapEntry entry = at(add.page, static_cast<uint16_t>(add.slot + k), k % 3 == 1 ? 1 : 0);
      Outcome<uint64_t> a = rowmap_add_row(fast.rm, entry);
      RowMapVersion* pinned = copied.rm.version;
      rowmap_version_retain(*copied.rm.lock_block, *pinned);
      Outcome<uint64_t> b = rowmap_add_row(copied.rm, entry);
      rowmap_version_drop(copied.rm.lock_block, pinned);
      ASSERT_TRUE(a.status.ok());
      ASSERT_TRUE(b.status.ok());
      ASSERT_EQ(a.value, b.value);
    }
    ASSERT_EQ(map_state(fast.rm), map_state(copied.rm)) << "after page " << add.page << " slot " << add.slot;
  }
  expect_consistent(fast.rm, /*entries_to_refs=*/false);
  // Across a chunk and a stored page: every row keeps its entry and reference.
  for (uint64_t row = fast.rm.version->covered; row < 40000; ++row) {
    ASSERT_TRUE(rowmap_add_row(fast.rm, at(static_cast<uint32_t>(100 + row / 2000), row % 2000)).status.ok());
  }
  expect_consistent(fast.rm, /*entries_to_refs=*/false);
  for (uint64_t row = 1000; row < 40000; ++row) {
    const PageRefLookup ref = rowmap_get_page_ref(fast.rm, static_cast<uint32_t>(100 + row / 2000), row % 2000);
    ASSERT_TRUE(ref.found && ref.row == row) << row;
  }
  EXPECT_TRUE(rowmap_page_dirty(fast.rm, 1));
  EXPECT_EQ(fast.catalog_failed, 0);
  EXPECT_EQ(copied.catalog_failed, 0);
}

TEST(RowMapEntries, RefusedMemoryFailsTheReferenceAndTheNextCheck) {
  Map m;
  m.add(10, 0);
  init_memory_budget();
  const uint64_t limit = memory_info().limit;
  set_memory_limit(memory_info().in_use + 64);
  Status refused = page_ref_set(m.rm, 40, 100, 0);
  set_memory_limit(limit);
  EXPECT_EQ(refused.code, ErrorCode::out_of_memory);
  EXPECT_EQ(m.rm.failed, 1);
  EXPECT_EQ(m.catalog_failed, 1);
  EXPECT_FALSE(rowmap_find_page(m.rm.version, 40, nullptr)) << "no empty record is left behind";

  PageStore store(4);
  EXPECT_EQ(check_table_rowmap(store.file, store.holder, m.rm, 1).code, ErrorCode::out_of_memory);
  EXPECT_NE(std::string(thread_last_error().message).find("out of memory while changing the catalog or a row map"),
            std::string::npos);
}

// ---- The dirty set ----------------------------------------------------------------

TEST(RowMapDirty, OneBitPerStoredPageGrowingByWords) {
  Map m;
  rowmap_clear_dirty(m.rm);
  EXPECT_EQ(m.rm.dirty_word_count, 4u);
  struct Case {
    uint64_t row;
    uint64_t page_index;
  };
  const Case cases[] = {{0, 0}, {37447, 0}, {37448, 1}, {2396671, 63}, {2396672, 64}, {30000000, 801}};
  for (const Case& c : cases) {
    rowmap_clear_dirty(m.rm);
    rowmap_mark_dirty(m.rm, c.row);
    for (uint64_t index = 0; index < 900; ++index) {
      EXPECT_EQ(rowmap_page_dirty(m.rm, index), index == c.page_index) << "row " << c.row << " page " << index;
    }
  }
  EXPECT_GE(m.rm.dirty_word_count, 13u);  // word 12 holds page 801
  rowmap_clear_dirty(m.rm);
  EXPECT_FALSE(rowmap_page_dirty(m.rm, 801));
  m.rm.all_dirty = 1;
  EXPECT_TRUE(rowmap_page_dirty(m.rm, 5000));
}

// ---- Loading hand-placed pages --------------------------------------------------------

constexpr uint16_t kTable = 7;

// Rows a data page of the fixture counts: room for every row spread() places
// there, each in a slot of its own.
constexpr uint32_t kPlacedRows = 14560;

// A catalog with data pages of the table at 1 to `data_pages` (kPlacedRows
// rows each), and room for row-map pages after them.
struct Placed {
  PageStore store{64};
  uint64_t next_frame = 1;
  explicit Placed(uint32_t data_pages = 8) {
    for (uint32_t p = 1; p <= data_pages; ++p) {
      catalog_set_page_owner(store.holder, p, kPageKindData, kTable);
      store.entry(p).rows = kPlacedRows;
    }
  }
  void put_rowmap(uint32_t page, const Page& image, uint16_t owner = kTable) {
    store.put(page, image, kPageKindRowMap, owner, next_frame++);
  }
  Status load(uint64_t length, TableRowMap* out) {
    return load_table_rowmap(store.file, store.holder, kTable, length, out);
  }
};

// The entries of `rows` row numbers spread over data pages 1 to 8, each row
// in a slot of its own (below 8 x kPlacedRows rows).
RowMapEntry spread(uint64_t row) {
  if (row % 11 == 5) return at(kRowMapNoPage, 0);
  return at(static_cast<uint32_t>(1 + row % 8), static_cast<uint16_t>(row / 8), row % 13 == 0 ? 1 : 0);
}

std::vector<Page> stored_pages(uint64_t rows, RowMapEntry (*entry_of)(uint64_t) = spread) {
  Map m;
  for (uint64_t row = 0; row < rows; ++row) {
    EXPECT_TRUE(rowmap_add_row(m.rm, entry_of(row)).status.ok());
  }
  std::vector<Page> pages;
  for (uint64_t i = 0; i < rowmap_stored_page_count(rows); ++i) {
    Page page = zero_page();
    EXPECT_TRUE(build_rowmap_page(page, m.rm.version, static_cast<uint32_t>(i)));
    pages.push_back(page);
  }
  return pages;
}

// The stored form written out byte by byte, for comparison with the builder.
Page reference_rowmap_page(const RowMapVersion* v, uint32_t index) {
  Page page = zero_page();
  store_u32_le(kPageBytes, page.data(), 0, kRowMapPageMagic);
  store_u32_le(kPageBytes, page.data(), 4, index);
  const uint64_t first = uint64_t{index} * kRowMapPageEntries;
  for (uint64_t row = first; row < v->covered && row < first + kRowMapPageEntries; ++row) {
    const RowMapEntry& e = v->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries];
    const uint64_t offset = 8 + (row - first) * 7;
    page[offset] = e.flag;
    for (int b = 0; b < 4; ++b) page[offset + 1 + b] = static_cast<uint8_t>(e.page >> (8 * b));
    for (int b = 0; b < 2; ++b) page[offset + 5 + b] = static_cast<uint8_t>(e.slot >> (8 * b));
  }
  return page;
}

TEST(RowMapStoredForm, EveryEntryInSevenBytesAndZerosPastTheCoveredCount) {
  // Around the chunk and stored-page boundaries; a full page ends with an
  // entry in its last seven bytes.
  const uint64_t counts[] = {
      0, 1, kRowMapChunkEntries - 1, kRowMapChunkEntries, kRowMapChunkEntries + 1, 37447, 37448, 37449, 74896};
  Map m;
  uint64_t added = 0;
  for (uint64_t covered : counts) {
    for (; added < covered; ++added) {
      RowMapEntry entry = spread(added);
      if (added % 7 == 3) entry = at(0xFEDCBA98u - static_cast<uint32_t>(added), 0xFFFF, 0xFF);  // every byte used
      ASSERT_TRUE(rowmap_add_row(m.rm, entry).status.ok());
    }
    for (uint32_t index = 0; index <= rowmap_stored_page_count(covered); ++index) {
      Page built(kPageBytes, 0xAB);  // what a reused buffer held before
      ASSERT_TRUE(build_rowmap_page(built, m.rm.version, index));
      const Page expected = reference_rowmap_page(m.rm.version, index);
      ASSERT_TRUE(built == expected) << "covered " << covered << " page " << index << ": first difference at "
                                     << (std::mismatch(built.begin(), built.end(), expected.begin()).first -
                                         built.begin());
    }
  }
  Page short_page(kPageBytes - 1, 0);
  EXPECT_FALSE(build_rowmap_page(short_page, m.rm.version, 0));
}

TEST(RowMapLoad, ReadsPagesFoundInAnyOrder) {
  const uint64_t rows = 100000;  // three stored pages
  std::vector<Page> pages = stored_pages(rows);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(load_u32_le(kPageBytes, pages[2].data(), 0), kRowMapPageMagic);
  EXPECT_EQ(std::memcmp(pages[2].data(), "RMPG", 4), 0);
  Placed placed;
  placed.put_rowmap(40, pages[2]);
  placed.put_rowmap(20, pages[0]);
  placed.put_rowmap(30, pages[1]);
  TableRowMap loaded;
  ASSERT_EQ(placed.load(rows, &loaded).code, ErrorCode::none);
  EXPECT_EQ(loaded.version->covered, rows);
  for (uint64_t row = 0; row < rows; ++row) {
    ASSERT_TRUE(same(*rowmap_get(loaded, row), spread(row))) << row;
  }
  ASSERT_EQ(loaded.rowmap_page_count, 3u);
  EXPECT_EQ(loaded.rowmap_pages[0], 20u);
  EXPECT_EQ(loaded.rowmap_pages[1], 30u);
  EXPECT_EQ(loaded.rowmap_pages[2], 40u);
  EXPECT_FALSE(rowmap_page_dirty(loaded, 0));
  EXPECT_FALSE(rowmap_page_dirty(loaded, 2));
  uint64_t last_in_slot = 0;  // a slot named twice keeps the later row
  for (uint64_t row = 0; row < rows; ++row) {
    if (spread(row).page == 2 && spread(row).slot == 1) last_in_slot = row;
  }
  EXPECT_EQ(rowmap_get_page_ref(loaded, 2, 1).row, last_in_slot);
  expect_consistent(loaded);
  release_rowmap(loaded);
}

TEST(RowMapLoad, EmptyAndNewTablesLoadEmpty) {
  struct Case {
    const char* what;
    uint64_t length;
    bool rowmap_page;
  };
  const Case cases[] = {{"length 0", 0, false}, {"length 0 with a page", 0, true}, {"new table", 1, false}};
  for (const Case& c : cases) {
    Placed placed(0);
    if (c.rowmap_page) placed.put_rowmap(20, stored_pages(0)[0]);
    TableRowMap loaded;
    ASSERT_EQ(placed.load(c.length, &loaded).code, ErrorCode::none) << c.what;
    EXPECT_EQ(loaded.version->covered, 0u) << c.what;
    EXPECT_EQ(loaded.rowmap_pages, nullptr) << c.what;
    release_rowmap(loaded);
  }
  // Trailing entries never written are not counted.
  Placed placed;
  Map m;
  for (int i = 0; i < 5; ++i) m.add(2, static_cast<uint16_t>(i));
  Page page = zero_page();
  build_rowmap_page(page, m.rm.version, 0);
  placed.put_rowmap(20, page);
  TableRowMap loaded;
  ASSERT_EQ(placed.load(9, &loaded).code, ErrorCode::none);
  EXPECT_EQ(loaded.version->covered, 5u);
  release_rowmap(loaded);
}

TEST(RowMapLoad, DamagedOrForgedMapsAnswerCorrupted) {
  struct Case {
    const char* what;
    uint64_t length;
    void (*forge)(Placed&, std::vector<Page>&);
  };
  const Case cases[] = {
      {"no magic", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         pages[1][0] = 'X';
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"index past the expected count", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         store_u32_le(kPageBytes, pages[1].data(), 4, 2);
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"an index twice", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[0]);
       }},
      {"a page missing", 80000,
       [](Placed& p, std::vector<Page>& pages) {
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"a page too many", 37448,
       [](Placed& p, std::vector<Page>& pages) {
         p.put_rowmap(20, pages[0]);
         Page extra = pages[0];
         store_u32_le(kPageBytes, extra.data(), 4, 1);
         p.put_rowmap(21, extra);
       }},
      {"no page for a table with rows", 50000,
       [](Placed& p, std::vector<Page>&) {
         for (uint32_t page = 1; page <= 8; ++page) catalog_set_page_owner(p.store.holder, page, kPageKindFree, 0);
       }},
      {"no page for a table with one row and data pages", 1, [](Placed&, std::vector<Page>&) {}},
      {"a length no page count matches", uint64_t{1} << 60,
       [](Placed& p, std::vector<Page>& pages) { p.put_rowmap(20, pages[0]); }},
      {"an entry past the catalog", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         store_u32_le(kPageBytes, pages[1].data(), 8 + 100 * 7 + 1, 64);
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"an entry on another table's page", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         catalog_set_page_owner(p.store.holder, 3, kPageKindData, kTable + 1);
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"an entry on a row-map page", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         store_u32_le(kPageBytes, pages[0].data(), 8 + 3 * 7 + 1, 21);
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"an entry on page 0 with a slot", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         store_u32_le(kPageBytes, pages[0].data(), 8 + 3 * 7 + 1, 0);
         store_u16_le(kPageBytes, pages[0].data(), 8 + 3 * 7 + 5, 9);
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"a slot past the rows of its page", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         // Page 1 has 20 rows in the catalog and 20 in its head: rows 0, 8, ..., 152 fit it.
         Page data = zero_page();
         store_u16_le(kPageBytes, data.data(), 0, 20);
         store_u32_le(kPageBytes, data.data(), 2, 18);
         stamp_head(data, 1, kTable, kPageKindData);
         p.store.put(1, data, kPageKindData, kTable, 60);
         p.store.entry(1).rows = 20;
         store_u16_le(kPageBytes, pages[0].data(), 8 + 0 * 7 + 5, 20);  // row 0 is on page 1
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"a slot no page can have", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         store_u16_le(kPageBytes, pages[0].data(), 8 + 1 * 7 + 5, 65535);
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
       }},
      {"a damaged stored image", 50000,
       [](Placed& p, std::vector<Page>& pages) {
         p.put_rowmap(20, pages[0]);
         p.put_rowmap(21, pages[1]);
         p.store.entry(21).crc ^= 0x100;
       }},
  };
  for (const Case& c : cases) {
    Placed placed;
    std::vector<Page> pages = stored_pages(std::min<uint64_t>(c.length, 80000));
    c.forge(placed, pages);
    TableRowMap loaded;
    loaded.version = reinterpret_cast<RowMapVersion*>(1);  // must come back empty
    EXPECT_EQ(placed.load(c.length, &loaded).code, ErrorCode::corrupted) << c.what;
    EXPECT_EQ(loaded.version, nullptr) << c.what;
  }
}

// Catalog entries alone, without any stored page behind them, must not make
// the load ask for the memory of the length they would cover: that would fail
// the whole open with 40002 instead of marking one table damaged.
TEST(RowMapLoad, FramelessMapPagesAreRefusedBeforeTheLengthIsAllocated) {
  Placed placed;
  const uint32_t forged = 50;
  for (uint32_t page = 10; page < 10 + forged; ++page) {
    catalog_set_page_owner(placed.store.holder, page, kPageKindRowMap, kTable);
  }
  const uint64_t saved = memory_budget().limit.load();
  set_memory_limit(memory_budget().in_use.load() + (uint64_t{4} << 20));
  TableRowMap loaded;
  Status status = placed.load(uint64_t{forged} * kRowMapPageEntries, &loaded);
  set_memory_limit(saved);
  EXPECT_EQ(status.code, ErrorCode::corrupted);
  EXPECT_EQ(loaded.version, nullptr);
}

TEST(RowMapLoad, ASlotBeyondTheCatalogCountsIsCheckedAgainstThePageHead) {
  // The catalog says 4 rows, the page head 30: the head decides.
  Placed placed;
  Page data = zero_page();
  store_u16_le(kPageBytes, data.data(), 0, 30);
  store_u32_le(kPageBytes, data.data(), 2, 18);
  stamp_head(data, 2, kTable, kPageKindData);
  placed.store.put(2, data, kPageKindData, kTable, 60);
  placed.store.entry(2).rows = 4;
  Map m;
  m.add(2, 29);
  Page page = zero_page();
  build_rowmap_page(page, m.rm.version, 0);
  placed.put_rowmap(20, page);
  TableRowMap loaded;
  ASSERT_EQ(placed.load(1, &loaded).code, ErrorCode::none);
  EXPECT_TRUE(same(*rowmap_get(loaded, 0), at(2, 29)));
  release_rowmap(loaded);
}

// ---- The check before a save ----------------------------------------------------------

TEST(RowMapCheck, RefusesEntriesOutsideTheTablesPages) {
  struct Case {
    const char* what;
    RowMapEntry entry;
    const char* reason;
  };
  const Case cases[] = {
      {"past the catalog", at(64, 0), "a page past the catalog"},
      {"another table's page", at(9, 0), "a page not this table's"},
      {"a row-map page", at(10, 0), "a page not this table's"},
      {"page 0", at(0, 3), "a page not this table's"},
      {"a slot past the rows", at(11, 5), "a slot past the rows of the page"},
  };
  for (const Case& c : cases) {
    Placed placed;
    catalog_set_page_owner(placed.store.holder, 9, kPageKindData, kTable + 1);
    catalog_set_page_owner(placed.store.holder, 10, kPageKindRowMap, kTable);
    Page data = zero_page();
    store_u16_le(kPageBytes, data.data(), 0, 5);
    store_u32_le(kPageBytes, data.data(), 2, 18);
    stamp_head(data, 11, kTable, kPageKindData);
    placed.store.put(11, data, kPageKindData, kTable, 60);
    placed.store.entry(11).rows = 2;  // slots 2 to 4: the head is read

    Map m;
    m.add(1, 0);
    m.add(11, 4);  // fine through the head
    ASSERT_TRUE(rowmap_add_row(m.rm, c.entry).status.ok());
    Status status = check_table_rowmap(placed.store.file, placed.store.holder, m.rm, kTable);
    EXPECT_EQ(status.code, ErrorCode::internal_error) << c.what;
    char expected[200];
    std::snprintf(expected, sizeof(expected),
                  "row 2 of table 7 points at page %u slot %u, %s: the row map is not saved; roll back", c.entry.page,
                  c.entry.slot, c.reason);
    EXPECT_STREQ(thread_last_error().message, expected) << c.what;
  }
}

TEST(RowMapCheck, NamesTheFirstBadRowAcrossChunks) {
  // Rows in the first chunk, at its end, at the next one's start, and in the
  // second stored page.
  const uint64_t bad_rows[] = {
      0, 5, kRowMapChunkEntries - 1, kRowMapChunkEntries, kRowMapChunkEntries + 1, 37447, 37448, 40000};
  for (uint64_t bad : bad_rows) {
    Placed placed;
    Map m;
    for (uint64_t row = 0; row < 2 * uint64_t{kRowMapPageEntries}; ++row) {
      m.add(static_cast<uint32_t>(1 + row / 5000 % 8), static_cast<uint16_t>(row % 20));
    }
    ASSERT_TRUE(rowmap_set_entry(m.rm, bad, at(63, 1)).ok());
    ASSERT_TRUE(rowmap_set_entry(m.rm, bad + 3, at(63, 2)).ok());  // a later one is not the one named
    Status status = check_table_rowmap(placed.store.file, placed.store.holder, m.rm, kTable);
    EXPECT_EQ(status.code, ErrorCode::internal_error) << bad;
    char expected[200];
    std::snprintf(expected, sizeof(expected),
                  "row %llu of table 7 points at page 63 slot 1, a page not this table's: the row map is not saved; "
                  "roll back",
                  static_cast<unsigned long long>(bad));
    EXPECT_STREQ(thread_last_error().message, expected) << bad;
  }
}

TEST(RowMapCheck, LooksOnlyAtDirtyPages) {
  Placed placed;
  Map m;
  for (uint64_t row = 0; row < 37448 + 10; ++row) m.add(static_cast<uint32_t>(1 + row % 8), 0);
  ASSERT_TRUE(rowmap_set_entry(m.rm, 5, at(63, 0)).ok());  // a free page: not the table's
  rowmap_clear_dirty(m.rm);
  rowmap_mark_dirty(m.rm, 37448);
  EXPECT_EQ(check_table_rowmap(placed.store.file, placed.store.holder, m.rm, kTable).code, ErrorCode::none);
  rowmap_mark_dirty(m.rm, 0);
  EXPECT_EQ(check_table_rowmap(placed.store.file, placed.store.holder, m.rm, kTable).code, ErrorCode::internal_error);
}

// ---- Save and load through the page writers ---------------------------------------------

// A new database whose table kTable has data pages of `rows_per_page` rows of
// 18 bytes, enough for `rows` rows.
struct Db {
  filetest::ScratchDir dir;
  Database db;
  std::vector<uint32_t> data_pages;
  static constexpr uint32_t kRowsPerPage = 14560;  // 262,080 / 18

  explicit Db(uint64_t rows) {
    EXPECT_EQ(create_database(path().c_str(), &db).code, ErrorCode::none);
    for (uint64_t made = 0; made < std::max<uint64_t>(rows, 1); made += kRowsPerPage) {
      Page data = zero_page();
      store_u16_le(kPageBytes, data.data(), 0, kRowsPerPage);
      store_u32_le(kPageBytes, data.data(), 2, 18);
      Outcome<uint32_t> added = catalog_add_page(db.file, db.header, db.catalog, data.data(), kTable, kPageKindData);
      EXPECT_TRUE(added.status.ok());
      cat_mut(db.catalog, added.value)->rows = kRowsPerPage;
      data_pages.push_back(added.value);
    }
  }
  ~Db() { close_database(db); }
  std::string path() const { return dir.file("rowmaps.zeq"); }

  RowMapEntry entry_of(uint64_t row) const {
    if (row % 17 == 3) return at(kRowMapNoPage, 0);
    return at(data_pages[row / kRowsPerPage], static_cast<uint16_t>(row % kRowsPerPage));
  }
  void fill(TableRowMap& rm, uint64_t rows) const {
    for (uint64_t row = 0; row < rows; ++row) ASSERT_TRUE(rowmap_add_row(rm, entry_of(row)).status.ok());
  }
  Status save(TableRowMap& rm) { return save_table_rowmap(db.file, db.header, db.catalog, rm, kTable); }
  Status load(uint64_t length, TableRowMap* out) { return load_table_rowmap(db.file, db.catalog, kTable, length, out); }
  std::vector<uint32_t> stored_rowmap_pages() const {
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    EXPECT_TRUE(catalog_list_pages(db.catalog.current, kPageKindRowMap, kTable, &pages, &count).ok());
    std::vector<uint32_t> out(pages, pages + count);
    mem_free(pages);
    return out;
  }
  void reopen() {
    ASSERT_EQ(commit_database(db).code, ErrorCode::none);
    close_database(db);
    ASSERT_EQ(open_database(path().c_str(), false, &db).code, ErrorCode::none);
  }
};

void expect_entries(const TableRowMap& rm, const Db& d, uint64_t rows) {
  ASSERT_EQ(rm.version->covered, rows);
  for (uint64_t row = 0; row < rows; ++row) {
    ASSERT_TRUE(same(*rowmap_get(rm, row), d.entry_of(row))) << "row " << row;
  }
}

TEST(RowMapSave, RoundTripsAcrossStoredPageBoundaries) {
  for (uint64_t rows : {uint64_t{0}, uint64_t{1}, uint64_t{37447}, uint64_t{37448}, uint64_t{37449}, uint64_t{74897}}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    Db d(rows);
    Map m;
    d.fill(m.rm, rows);
    ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
    const uint64_t expected_pages = rowmap_stored_page_count(rows);
    EXPECT_EQ(m.rm.rowmap_page_count, expected_pages);
    std::vector<uint32_t> stored = d.stored_rowmap_pages();
    std::vector<uint32_t> listed(m.rm.rowmap_pages, m.rm.rowmap_pages + m.rm.rowmap_page_count);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(stored, listed);
    EXPECT_FALSE(rowmap_page_dirty(m.rm, 0));

    // The last stored page holds the last rows and zeros after them.
    Page image = zero_page();
    ASSERT_TRUE(read_table_page(d.db.file, d.db.catalog, m.rm.rowmap_pages[expected_pages - 1], image).ok());
    EXPECT_EQ(std::memcmp(image.data(), "RMPG", 4), 0);
    EXPECT_EQ(load_u32_le(kPageBytes, image.data(), 4), expected_pages - 1);
    const uint64_t on_last = rows - (expected_pages - 1) * kRowMapPageEntries;
    for (uint64_t k = on_last * 7 + 8; k < kPageBytes; ++k) ASSERT_EQ(image[k], 0) << "byte " << k;

    // Read back now, and from the file after a commit.
    for (int pass = 0; pass < 2; ++pass) {
      TableRowMap loaded;
      ASSERT_EQ(d.load(rows, &loaded).code, ErrorCode::none) << "pass " << pass;
      expect_entries(loaded, d, rows);
      if (rows > 0) {
        EXPECT_EQ(loaded.rowmap_page_count, expected_pages);
      }
      release_rowmap(loaded);
      if (pass == 0) d.reopen();
    }
  }
}

TEST(RowMapSave, AfterASaveOnlyChangedPagesAreWrittenAgain) {
  const uint64_t rows = 74897;  // three stored pages
  Db d(rows);
  Map m;
  d.fill(m.rm, rows);
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  d.reopen();
  const std::vector<uint32_t> before(m.rm.rowmap_pages, m.rm.rowmap_pages + 3);
  m.rm.catalog_failed = &d.db.catalog.failed;

  ASSERT_TRUE(rowmap_clear_entry(m.rm, 40000).ok());  // stored page 1
  EXPECT_FALSE(rowmap_page_dirty(m.rm, 0));
  EXPECT_TRUE(rowmap_page_dirty(m.rm, 1));
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  EXPECT_EQ(m.rm.rowmap_pages[0], before[0]);
  EXPECT_NE(m.rm.rowmap_pages[1], before[1]) << "a committed page is rewritten as a shadow";
  EXPECT_EQ(m.rm.rowmap_pages[2], before[2]);
  EXPECT_EQ(cat_get(d.db.catalog, before[1])->kind, kPageKindFree);
  EXPECT_EQ(d.stored_rowmap_pages().size(), 3u);

  d.reopen();
  TableRowMap loaded;
  ASSERT_EQ(d.load(rows, &loaded).code, ErrorCode::none);
  EXPECT_EQ(rowmap_get(loaded, 40000)->page, kRowMapNoPage);
  EXPECT_EQ(rowmap_get(loaded, 39999)->page, d.entry_of(39999).page);
  release_rowmap(loaded);
}

// A one-page save packs only what changed since the save before into the
// page it kept: whatever the change (appends, a page's rows moved, rows
// cleared, the covered count lowered, a rolled-back version put back, another
// map saved between), the stored page is the one a whole build gives.
TEST(RowMapSave, AKeptPageRepacksOnlyTheChangedEntriesAndAlwaysMatchesAWholeBuild) {
  const uint64_t rows = 40000;  // two stored pages: the saves below write the last
  Db d(rows + 2000);
  Map m;
  m.rm.catalog_failed = &d.db.catalog.failed;
  d.fill(m.rm, rows);
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  auto expect_stored_as_built = [&](const char* what) {
    SCOPED_TRACE(what);
    const uint32_t last = static_cast<uint32_t>(rowmap_stored_page_count(m.rm.version->covered) - 1);
    Page stored = zero_page();
    ASSERT_TRUE(read_table_page(d.db.file, d.db.catalog, m.rm.rowmap_pages[last], stored).ok());
    Page built = zero_page();
    ASSERT_TRUE(build_rowmap_page(built, m.rm.version, last));
    EXPECT_TRUE(stored == built);
  };
  expect_stored_as_built("the first save");

  // Appends, then a data page's rows moved to another page.
  for (uint64_t row = rows; row < rows + 100; ++row) ASSERT_TRUE(rowmap_add_row(m.rm, d.entry_of(row)).status.ok());
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  expect_stored_as_built("appends");
  ASSERT_TRUE(rowmap_clear_entry(m.rm, 37500).ok());
  ASSERT_TRUE(rowmap_clear_entry(m.rm, rows + 99).ok());
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  expect_stored_as_built("cleared rows, one of them early in the page");

  // A version pinned, changed and saved, then put back as a rollback does:
  // the kept page holds the changed one, which the old version must not take.
  RowMapVersion* pinned = m.rm.version;
  rowmap_version_retain(*m.rm.lock_block, *pinned);
  for (uint64_t row = rows + 100; row < rows + 150; ++row) {
    ASSERT_TRUE(rowmap_add_row(m.rm, d.entry_of(row)).status.ok());
  }
  ASSERT_TRUE(rowmap_clear_entry(m.rm, 38000).ok());
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  expect_stored_as_built("changed after a pin");
  RowMapVersion* changed = m.rm.version;
  m.rm.version = pinned;  // the pin's count goes to the map
  rowmap_version_drop(m.rm.lock_block, changed);
  rowmap_mark_dirty(m.rm, 38000);
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  expect_stored_as_built("the pinned version put back");

  // Another table's map saves its page of the same index in between.
  Map other;
  other.rm.catalog_failed = &d.db.catalog.failed;
  for (int row = 0; row < 38000; ++row) other.add(kRowMapNoPage, 0);
  ASSERT_TRUE(rowmap_add_row(m.rm, d.entry_of(rows + 150)).status.ok());
  ASSERT_EQ(save_table_rowmap(d.db.file, d.db.header, d.db.catalog, other.rm, kTable + 1).code, ErrorCode::none);
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  expect_stored_as_built("after another map's save");

  // The covered count lowered under the kept page.
  m.rm.version->covered = 39000;
  rowmap_mark_dirty(m.rm, 38999);
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  expect_stored_as_built("a shorter map");
}

TEST(RowMapSave, AMapWithoutAPageListReplacesTheTablesStoredPages) {
  const uint64_t rows = 40000;
  Db d(rows);
  Map m;
  d.fill(m.rm, rows);
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  d.reopen();
  const std::vector<uint32_t> old = d.stored_rowmap_pages();
  ASSERT_EQ(old.size(), 2u);
  mem_free(m.rm.rowmap_pages);
  m.rm.rowmap_pages = nullptr;
  m.rm.rowmap_page_count = 0;
  m.rm.rowmap_page_capacity = 0;
  rowmap_clear_dirty(m.rm);
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  std::vector<uint32_t> now = d.stored_rowmap_pages();
  ASSERT_EQ(now.size(), 2u);
  for (uint32_t page : old) {
    EXPECT_EQ(std::count(now.begin(), now.end(), page), 0);
    EXPECT_EQ(cat_get(d.db.catalog, page)->kind, kPageKindFree);
  }
  TableRowMap loaded;
  ASSERT_EQ(d.load(rows, &loaded).code, ErrorCode::none);
  expect_entries(loaded, d, rows);
  release_rowmap(loaded);
}

TEST(RowMapSave, PagesPastTheCoveredCountAreGivenUp) {
  Db d(10);
  Map m;
  d.fill(m.rm, 10);
  for (uint64_t row = 10; row < 80000; ++row) ASSERT_TRUE(rowmap_add_row(m.rm, at(0, 0)).status.ok());
  ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
  ASSERT_EQ(d.stored_rowmap_pages().size(), 3u);
  TableRowMap loaded;
  ASSERT_EQ(d.load(80000, &loaded).code, ErrorCode::none);
  EXPECT_EQ(loaded.version->covered, 10u) << "entries never written are not counted";
  EXPECT_EQ(loaded.rowmap_page_count, 3u);
  loaded.catalog_failed = &d.db.catalog.failed;
  ASSERT_EQ(d.save(loaded).code, ErrorCode::none);
  EXPECT_EQ(loaded.rowmap_page_count, 1u);
  EXPECT_EQ(d.stored_rowmap_pages().size(), 1u);
  release_rowmap(loaded);
}

TEST(RowMapSave, AnInconsistentMapIsNotWritten) {
  Db d(5);
  Map m;
  d.fill(m.rm, 5);
  ASSERT_TRUE(rowmap_set_entry(m.rm, 2, at(3, 0)).ok());  // the schema page
  EXPECT_EQ(d.save(m.rm).code, ErrorCode::internal_error);
  EXPECT_NE(std::string(thread_last_error().message).find("row 2 of table 7 points at page 3 slot 0"),
            std::string::npos);
  EXPECT_TRUE(d.stored_rowmap_pages().empty());
  EXPECT_EQ(m.rm.rowmap_pages, nullptr);

  ASSERT_TRUE(rowmap_set_entry(m.rm, 2, d.entry_of(2)).ok());
  d.db.catalog.failed = 1;
  EXPECT_EQ(d.save(m.rm).code, ErrorCode::out_of_memory);
  d.db.catalog.failed = 0;
  EXPECT_TRUE(d.stored_rowmap_pages().empty());
  EXPECT_EQ(d.save(m.rm).code, ErrorCode::none);
  EXPECT_EQ(d.stored_rowmap_pages().size(), 1u);
}

// A bad entry stops the save before any page is written, whether one stored
// page is saved (its entries checked as they are packed) or several.
TEST(RowMapSave, ABadEntryOnAnyDirtyPageStopsTheSaveBeforeAWrite) {
  const uint64_t rows = 74897;  // three stored pages, the last holding one row
  struct Case {
    const char* name;
    uint64_t bad_row;
    std::vector<uint64_t> also_changed;  // rewritten as they were: their pages turn dirty
  };
  const Case cases[] = {
      {"one page, its first row", 37448, {}},         {"one page, its last row", 74895, {}},
      {"the last page, its only row", 74896, {}},     {"one page, a settled run broken", 37450, {37449, 37451}},
      {"two pages, the bad one first", 100, {74896}}, {"two pages, the bad one last", 74896, {5}},
  };
  for (const Case& c : cases) {
    for (int bad = 0; bad < 3; ++bad) {
      SCOPED_TRACE(std::string(c.name) + ", bad kind " + std::to_string(bad));
      Db d(rows);
      Map m;
      d.fill(m.rm, rows);
      ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
      d.reopen();
      m.rm.catalog_failed = &d.db.catalog.failed;
      const std::vector<uint32_t> listed(m.rm.rowmap_pages, m.rm.rowmap_pages + m.rm.rowmap_page_count);
      const std::vector<uint32_t> stored = d.stored_rowmap_pages();
      const uint32_t past_catalog = catalog_entry_count(d.db.catalog) + 10;
      const RowMapEntry wrong = bad == 0   ? at(3, 0)  // the schema page
                                : bad == 1 ? at(d.data_pages[0], Db::kRowsPerPage + 5)
                                           : at(past_catalog, 0);
      for (uint64_t row : c.also_changed) ASSERT_TRUE(rowmap_set_entry(m.rm, row, d.entry_of(row)).ok());
      ASSERT_TRUE(rowmap_set_entry(m.rm, c.bad_row, wrong).ok());

      EXPECT_EQ(d.save(m.rm).code, ErrorCode::internal_error);
      const std::string expected = "row " + std::to_string(c.bad_row) + " of table 7 points at page " +
                                   std::to_string(wrong.page) + " slot " + std::to_string(wrong.slot);
      EXPECT_NE(std::string(thread_last_error().message).find(expected), std::string::npos)
          << thread_last_error().message;
      EXPECT_EQ(std::vector<uint32_t>(m.rm.rowmap_pages, m.rm.rowmap_pages + m.rm.rowmap_page_count), listed);
      EXPECT_EQ(d.stored_rowmap_pages(), stored);
      EXPECT_TRUE(rowmap_page_dirty(m.rm, c.bad_row / kRowMapPageEntries));

      ASSERT_TRUE(rowmap_set_entry(m.rm, c.bad_row, d.entry_of(c.bad_row)).ok());
      ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
      d.reopen();
      TableRowMap loaded;
      ASSERT_EQ(d.load(rows, &loaded).code, ErrorCode::none);
      expect_entries(loaded, d, rows);
      release_rowmap(loaded);
    }
  }
}

// The one-page save checks entries four at a time where the processor can:
// a bad entry in any place of a group, or a slot just past the rows, is
// named as the entry-by-entry check names it, and good maps store the same
// bytes either way.
TEST(RowMapSave, EveryPlaceInAGroupOfEntriesIsChecked) {
  const uint64_t rows = 2 * uint64_t{kRowMapPageEntries} - 40;  // the second stored page starts mid data page
  const uint64_t first = kRowMapPageEntries;
  for (platform::SimdLevel level : {platform::SimdLevel::scalar, platform::SimdLevel::avx2}) {
    platform::set_simd_level_for_testing(level);
    SCOPED_TRACE("level " + std::to_string(static_cast<int>(level)));
    Db d(rows);
    Map m;
    d.fill(m.rm, rows);
    ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
    const uint32_t page = d.data_pages[first / Db::kRowsPerPage];
    struct Case {
      uint64_t row;
      RowMapEntry wrong;
    };
    std::vector<Case> cases;
    for (uint64_t k = 0; k < 9; ++k) cases.push_back({first + 1 + k, at(3, 0)});  // the schema page
    cases.push_back({first + 6, at(page, Db::kRowsPerPage)});                     // the first slot past the rows
    cases.push_back({first + 7, at(d.data_pages[0], 0)});  // another data page of the table: fine
    cases.push_back({rows - 1, at(page, 0xFFFF)});
    for (const Case& c : cases) {
      const RowMapEntry kept = *rowmap_get(m.rm, c.row);
      ASSERT_TRUE(rowmap_set_entry(m.rm, c.row, c.wrong).ok());
      const Status status = d.save(m.rm);
      if (c.wrong.page == d.data_pages[0]) {
        EXPECT_EQ(status.code, ErrorCode::none) << "row " << c.row;
      } else {
        EXPECT_EQ(status.code, ErrorCode::internal_error) << "row " << c.row;
        const std::string expected = "row " + std::to_string(c.row) + " of table 7 points at page " +
                                     std::to_string(c.wrong.page) + " slot " + std::to_string(c.wrong.slot) + ",";
        EXPECT_NE(std::string(thread_last_error().message).find(expected), std::string::npos)
            << thread_last_error().message;
      }
      ASSERT_TRUE(rowmap_set_entry(m.rm, c.row, kept).ok());
    }
    ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
    Page image = zero_page();
    ASSERT_TRUE(read_table_page(d.db.file, d.db.catalog, m.rm.rowmap_pages[1], image).ok());
    const Page expected = reference_rowmap_page(m.rm.version, 1);
    EXPECT_TRUE(image == expected) << "first difference at "
                                   << (std::mismatch(image.begin(), image.end(), expected.begin()).first -
                                       image.begin());
  }
  platform::set_simd_level_for_testing(platform::SimdLevel::avx2);
}

TEST(RowMapSave, CatalogClearEntryFreesAPageOutright) {
  Db d(1);
  const uint32_t page = d.data_pages[0];
  ASSERT_EQ(catalog_clear_entry(d.db.catalog, page).code, ErrorCode::none);
  const CatalogEntry* entry = cat_get(d.db.catalog, page);
  EXPECT_EQ(entry->kind, kPageKindFree);
  EXPECT_EQ(entry->owner, 0);
  EXPECT_EQ(entry->rows, 0u);
  EXPECT_EQ(entry->size_class, 0);
  EXPECT_EQ(catalog_clear_entry(d.db.catalog, catalog_entry_count(d.db.catalog)).code, ErrorCode::not_found);
}

// ---- Maps read range by range ----------------------------------------------------------

namespace ranges {

// Four stored ranges, the last one short.
constexpr uint64_t kRows = 3 * uint64_t{kRowMapPageEntries} + 500;

// Stored pages 20 to 23, page 20 + k holding range order[k].
struct Ranged : Placed {
  std::vector<Page> pages = stored_pages(kRows);
  explicit Ranged(std::vector<uint32_t> order = {0, 1, 2, 3}) {
    for (uint32_t k = 0; k < order.size(); ++k) put_rowmap(20 + k, pages[order[k]]);
  }
  Status open(TableRowMap* out) { return open_table_rowmap(store.file, store.holder, kTable, kRows, out); }
};

uint64_t first_of(uint32_t range) { return uint64_t{range} * kRowMapPageEntries; }

void expect_range(const TableRowMap& rm, uint32_t range) {
  for (uint64_t row = first_of(range); row < std::min(kRows, first_of(range + 1)); ++row) {
    const RowMapEntry* entry = rowmap_get(rm, row);
    ASSERT_NE(entry, nullptr) << row;
    ASSERT_TRUE(same(*entry, spread(row))) << row;
  }
}

TEST(RowMapRanges, ARowReadsOnlyItsOwnRange) {
  Ranged placed;
  const uint64_t start = rowmap_pages_read();
  auto read_since = [&] { return rowmap_pages_read() - start; };
  TableRowMap rm;
  ASSERT_EQ(placed.open(&rm).code, ErrorCode::none);
  EXPECT_EQ(read_since(), 1u) << "the open reads the last range, for the covered count";
  EXPECT_EQ(rm.version->covered, kRows);
  EXPECT_TRUE(rowmap_is_partial(rm.version));
  EXPECT_TRUE(same(*rowmap_get(rm, 5), spread(5)));
  EXPECT_EQ(read_since(), 2u);
  EXPECT_TRUE(same(*rowmap_get(rm, first_of(1) - 1), spread(first_of(1) - 1)));
  EXPECT_EQ(read_since(), 2u) << "a row of a range already read";
  EXPECT_EQ(rowmap_need_rows(rm.version, first_of(1), first_of(1) + 10).code, ErrorCode::none);
  EXPECT_EQ(read_since(), 3u);
  EXPECT_TRUE(rowmap_is_partial(rm.version));

  // Read whole, the map is the one the whole load gives, page records too.
  ASSERT_EQ(rowmap_need_all(rm.version).code, ErrorCode::none);
  EXPECT_EQ(read_since(), 4u);
  EXPECT_FALSE(rowmap_is_partial(rm.version));
  TableRowMap whole;
  ASSERT_EQ(placed.load(kRows, &whole).code, ErrorCode::none);
  for (uint32_t range = 0; range < 4; ++range) expect_range(rm, range);
  for (uint32_t page = 1; page <= 8; ++page) {
    for (uint16_t slot = 0; slot < 20; ++slot) {
      const PageRefLookup a = rowmap_get_page_ref(rm, page, slot);
      const PageRefLookup b = rowmap_get_page_ref(whole, page, slot);
      EXPECT_TRUE(a.found == b.found && a.row == b.row) << page << "/" << slot;
    }
  }
  expect_consistent(rm, /*entries_to_refs=*/false);
  release_rowmap(whole);
  release_rowmap(rm);
}

// A reverse lookup or a change needs the page records: the map is read whole
// first, whoever asks.
TEST(RowMapRanges, APartlyReadMapBuildsTheStoredPagesItWasReadFrom) {
  Ranged placed({2, 0, 3, 1});
  TableRowMap rm;
  ASSERT_EQ(placed.open(&rm).code, ErrorCode::none);
  // The last range first is read at the open; the others as the builder needs them.
  for (uint32_t index : {1u, 3u, 0u, 2u}) {
    Page built(kPageBytes, 0xCD);
    ASSERT_TRUE(build_rowmap_page(built, rm.version, index));
    EXPECT_TRUE(built == placed.pages[index]) << "page " << index;
  }
  release_rowmap(rm);

  // A range whose stored page is damaged cannot be built.
  Ranged damaged;
  Page broken = damaged.pages[1];
  broken[0] ^= 0xFF;  // the magic
  damaged.put_rowmap(21, broken);
  ASSERT_EQ(damaged.open(&rm).code, ErrorCode::none);
  Page built = zero_page();
  EXPECT_FALSE(build_rowmap_page(built, rm.version, 1));
  EXPECT_TRUE(build_rowmap_page(built, rm.version, 0));
  EXPECT_TRUE(built == damaged.pages[0]);
  release_rowmap(rm);
}

TEST(RowMapRanges, ReverseLookupsAndChangesReadTheMapWhole) {
  Ranged placed;
  TableRowMap rm;
  ASSERT_EQ(placed.open(&rm).code, ErrorCode::none);
  uint64_t last_in_slot = 0;
  for (uint64_t row = 0; row < kRows; ++row) {
    if (spread(row).page == 2 && spread(row).slot == 1) last_in_slot = row;
  }
  const PageRefLookup ref = rowmap_get_page_ref(rm, 2, 1);
  EXPECT_TRUE(ref.found && ref.row == last_in_slot);
  EXPECT_FALSE(rowmap_is_partial(rm.version));
  release_rowmap(rm);

  Ranged again;
  ASSERT_EQ(again.open(&rm).code, ErrorCode::none);
  uint8_t failed = 0;
  rm.catalog_failed = &failed;
  ASSERT_EQ(rowmap_set_entry(rm, first_of(2) + 7, at(3, 4)).code, ErrorCode::none);
  EXPECT_FALSE(rowmap_is_partial(rm.version));
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(rowmap_page_dirty(rm, 2));
  EXPECT_FALSE(rowmap_page_dirty(rm, 1));
  // The save writes back into the stored pages the map came from.
  ASSERT_EQ(rm.rowmap_page_count, 4u);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rm.rowmap_pages[k], 20 + k);
  EXPECT_TRUE(same(*rowmap_get(rm, first_of(2) + 7), at(3, 4)));
  EXPECT_TRUE(same(*rowmap_get(rm, first_of(2) + 8), spread(first_of(2) + 8)));
  release_rowmap(rm);
}

// Stored pages out of range order: each is read once, into the range it
// holds, whichever range was asked for.
TEST(RowMapRanges, PagesOutOfRangeOrderAreEachReadOnce) {
  struct Case {
    const char* what;
    std::vector<uint32_t> order;
    uint64_t after_open;
    uint64_t after_row_5;
  };
  const Case cases[] = {
      {"two ranges swapped", {1, 0, 2, 3}, 1, 3},
      {"every range elsewhere", {2, 0, 3, 1}, 4, 4},
  };
  for (const Case& c : cases) {
    Ranged placed(c.order);
    const uint64_t start = rowmap_pages_read();
    TableRowMap rm;
    ASSERT_EQ(placed.open(&rm).code, ErrorCode::none) << c.what;
    EXPECT_EQ(rowmap_pages_read() - start, c.after_open) << c.what;
    EXPECT_TRUE(same(*rowmap_get(rm, 5), spread(5))) << c.what;
    EXPECT_EQ(rowmap_pages_read() - start, c.after_row_5) << c.what;
    ASSERT_EQ(rowmap_need_all(rm.version).code, ErrorCode::none) << c.what;
    EXPECT_EQ(rowmap_pages_read() - start, 4u) << c.what;
    for (uint32_t range = 0; range < 4; ++range) expect_range(rm, range);
    uint8_t failed = 0;
    rm.catalog_failed = &failed;
    ASSERT_TRUE(rowmap_clear_entry(rm, 9).ok()) << c.what;
    ASSERT_TRUE(rowmap_adopt_stored_pages(rm)) << c.what;  // as a save does first
    ASSERT_EQ(rm.rowmap_page_count, 4u) << c.what;
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rm.rowmap_pages[c.order[k]], 20 + k) << c.what;
    release_rowmap(rm);
  }
}

// Ways to damage the stored page of range 1.
struct DamagedRange {
  const char* what;
  void (*forge)(Ranged&);
};
const DamagedRange kDamagedRange1[] = {
    {"no magic",
     [](Ranged& p) {
       Page page = p.pages[1];
       page[0] = 'X';
       p.put_rowmap(21, page);
     }},
    {"a damaged stored image", [](Ranged& p) { p.store.entry(21).crc ^= 0x100; }},
    {"an entry on another table's page",
     [](Ranged& p) {
       Page page = p.pages[1];
       store_u32_le(kPageBytes, page.data(), 8 + 100 * 7 + 1, 30);
       p.put_rowmap(21, page);
     }},
    {"another range's page in its place", [](Ranged& p) { p.put_rowmap(21, p.pages[0]); }},
    {"a slot past the rows of the page the entry before it is on",
     [](Ranged& p) {
       // Entry 102 of the range is on page 7; entry 103 follows it there
       // with a slot under the page limit but past the page's rows (no
       // sound entry of the table has a slot that high).
       p.store.entry(7).rows = kPlacedRows - 20;
       Page page = p.pages[1];
       store_u32_le(kPageBytes, page.data(), 8 + 103 * 7 + 1, 1 + (first_of(1) + 102) % 8);
       store_u16_le(kPageBytes, page.data(), 8 + 103 * 7 + 5, kPlacedRows - 10);
       p.put_rowmap(21, page);
     }},
};

// The stored page of range 1 damaged: its rows answer 70001, so does reading
// the map whole, and the other ranges read on.
TEST(RowMapRanges, ADamagedStoredPageFailsOnlyTheRowsOfItsRange) {
  for (const DamagedRange& c : kDamagedRange1) {
    Ranged placed;
    c.forge(placed);
    TableRowMap rm;
    ASSERT_EQ(placed.open(&rm).code, ErrorCode::none) << c.what;
    expect_range(rm, 0);
    EXPECT_EQ(rowmap_need_rows(rm.version, first_of(1) + 3, first_of(1) + 4).code, ErrorCode::corrupted) << c.what;
    EXPECT_EQ(rowmap_get(rm, first_of(1) + 3), nullptr) << c.what;
    EXPECT_EQ(rowmap_need_all(rm.version).code, ErrorCode::corrupted) << c.what;
    EXPECT_FALSE(rowmap_find_page(rm.version, 2, nullptr)) << c.what;
    expect_range(rm, 2);
    expect_range(rm, 3);
    EXPECT_EQ(rowmap_need_rows(rm.version, 0, kRows).code, ErrorCode::corrupted) << c.what;
    // A change cannot be made on a map that is not whole.
    uint8_t failed = 0;
    rm.catalog_failed = &failed;
    EXPECT_NE(rowmap_set_entry(rm, 4, at(3, 4)).code, ErrorCode::none) << c.what;
    EXPECT_EQ(failed, 1) << c.what;
    release_rowmap(rm);
  }
  // The last range fixes the covered count: without it nothing is opened.
  Ranged placed;
  placed.store.entry(23).crc ^= 0x100;
  TableRowMap rm;
  EXPECT_EQ(placed.open(&rm).code, ErrorCode::corrupted);
  EXPECT_EQ(rm.version, nullptr);
}

// A walk that reads each row once sees a range through the caller's buffer,
// judged as a read into the map judges it: the entries are the stored ones,
// the map keeps none of them (a later read of the range reads its page), and
// one buffer serves range after range. A range the map holds already, or a
// damaged one, is not viewed, and the map's own read still answers 70001.
TEST(RowMapRanges, AViewShowsASoundRangeWithoutReadingItIntoTheMap) {
  Ranged placed;
  TableRowMap rm;
  ASSERT_EQ(placed.open(&rm).code, ErrorCode::none);
  EXPECT_FALSE(rowmap_note_row_walk(rm.version)) << "the first walk";
  EXPECT_TRUE(rowmap_note_row_walk(rm.version));
  uint8_t* buffer = static_cast<uint8_t*>(mem_alloc_page_slot());
  ASSERT_NE(buffer, nullptr);
  EXPECT_FALSE(rowmap_view_range(rm.version, 3, buffer)) << "the last range, kept at the open";
  for (uint32_t range : {1u, 0u, 2u, 1u}) {
    std::memset(buffer, 0xEE, kPageBytes);
    const uint64_t start = rowmap_pages_read();
    ASSERT_TRUE(rowmap_view_range(rm.version, range, buffer)) << range;
    EXPECT_EQ(rowmap_pages_read() - start, 1u) << range;
    const RowMapPage view{range, buffer + rowmap_page::entries};
    for (uint64_t row = first_of(range); row < first_of(range + 1); ++row) {
      ASSERT_TRUE(same(rowmap_page_entry(view, static_cast<uint32_t>(row - first_of(range))), spread(row))) << row;
    }
    EXPECT_FALSE(rowmap_range_held(rm.version, range)) << range;
  }
  EXPECT_TRUE(rowmap_is_partial(rm.version));
  const uint64_t start = rowmap_pages_read();
  expect_range(rm, 1);
  EXPECT_EQ(rowmap_pages_read() - start, 1u) << "the range viewed is read from the page it was viewed in";
  EXPECT_FALSE(rowmap_view_range(rm.version, 1, buffer)) << "a range the map holds";
  ASSERT_EQ(rowmap_need_all(rm.version).code, ErrorCode::none);
  for (uint32_t range = 0; range < 4; ++range) expect_range(rm, range);
  EXPECT_FALSE(rowmap_view_range(rm.version, 0, buffer)) << "a map read whole";
  release_rowmap(rm);

  for (const DamagedRange& c : kDamagedRange1) {
    Ranged damaged;
    c.forge(damaged);
    ASSERT_EQ(damaged.open(&rm).code, ErrorCode::none) << c.what;
    EXPECT_FALSE(rowmap_view_range(rm.version, 1, buffer)) << c.what;
    ASSERT_TRUE(rowmap_view_range(rm.version, 2, buffer)) << c.what;
    EXPECT_TRUE(same(rowmap_page_entry(RowMapPage{2, buffer + rowmap_page::entries}, 7), spread(first_of(2) + 7)))
        << c.what;
    EXPECT_EQ(rowmap_need_rows(rm.version, first_of(1), first_of(1) + 1).code, ErrorCode::corrupted) << c.what;
    EXPECT_FALSE(rowmap_view_range(rm.version, 1, buffer)) << c.what;
    expect_range(rm, 0);
    expect_range(rm, 2);
    release_rowmap(rm);
  }
  mem_free_page_slot(buffer);
}

// Rows that run page by page, as appends place them, are judged many at a
// time; one slot past its page's rows anywhere in such a run, up to the
// last entry of a full stored page, still keeps the range out of view and
// fails the map's read of it.
TEST(RowMapRanges, ASlotPastItsPageInARunOfRowsIsFoundWherever) {
  const auto in_runs = [](uint64_t row) {
    return at(static_cast<uint32_t>(1 + row / kPlacedRows), static_cast<uint16_t>(row % kPlacedRows));
  };
  std::vector<uint64_t> forged;
  for (uint64_t k = 0; k < 9; ++k) forged.push_back(first_of(1) + 1000 + k);
  for (uint64_t k = 1; k <= 5; ++k) forged.push_back(first_of(2) - k);
  uint8_t* buffer = static_cast<uint8_t*>(mem_alloc_page_slot());
  ASSERT_NE(buffer, nullptr);
  for (const uint64_t row : forged) {
    for (const bool bad : {false, true}) {
      Placed placed;
      std::vector<Page> pages = stored_pages(kRows, in_runs);
      if (bad) {
        const uint64_t at_byte = 8 + (row - first_of(1)) * 7;
        store_u16_le(kPageBytes, pages[1].data(), at_byte + 5, kPlacedRows + 3);
      }
      for (uint32_t k = 0; k < 4; ++k) placed.put_rowmap(20 + k, pages[k]);
      TableRowMap rm;
      ASSERT_EQ(open_table_rowmap(placed.store.file, placed.store.holder, kTable, kRows, &rm).code, ErrorCode::none);
      EXPECT_EQ(rowmap_view_range(rm.version, 1, buffer), !bad) << row;
      EXPECT_EQ(rowmap_need_rows(rm.version, first_of(1), first_of(1) + 1).code,
                bad ? ErrorCode::corrupted : ErrorCode::none)
          << row;
      release_rowmap(rm);
    }
  }
  mem_free_page_slot(buffer);
}

// The maps the whole load refuses are refused by a map read range by range
// too: at the open, or when read whole.
TEST(RowMapRanges, ForgedMapsAreRefusedWhenReadWhole) {
  Placed placed;
  std::vector<Page> pages = stored_pages(80000);
  placed.put_rowmap(20, pages[0]);
  placed.put_rowmap(21, pages[0]);  // range 0 twice, range 1 nowhere
  TableRowMap rm;
  const Status opened = open_table_rowmap(placed.store.file, placed.store.holder, kTable, 50000, &rm);
  EXPECT_EQ(opened.code, ErrorCode::corrupted);
  if (opened.ok()) release_rowmap(rm);
  Placed frameless;
  for (uint32_t page = 10; page < 60; ++page) {
    catalog_set_page_owner(frameless.store.holder, page, kPageKindRowMap, kTable);
  }
  EXPECT_EQ(open_table_rowmap(frameless.store.file, frameless.store.holder, kTable, 50 * uint64_t{kRowMapPageEntries},
                              &rm)
                .code,
            ErrorCode::corrupted);
}

// Memory refused anywhere in a range's read: 40002, and the range reads at a
// later try; nothing is held once the map goes.
TEST(RowMapRanges, EveryRefusedAllocationLeavesTheRangeToALaterTry) {
  // Pages the shared cache would keep are not the map's to give back.
  const bool cached = shared_page_cache_enabled();
  set_shared_page_cache_enabled(false);
  struct Restore {
    bool on;
    ~Restore() { set_shared_page_cache_enabled(on); }
  } restore{cached};
  Ranged placed;
  {
    // The process-wide scratch pages of compressed reads are taken once.
    TableRowMap warm;
    ASSERT_EQ(placed.open(&warm).code, ErrorCode::none);
    ASSERT_EQ(rowmap_need_all(warm.version).code, ErrorCode::none);
    release_rowmap(warm);
  }
  const uint64_t saved = memory_budget().limit.load();
  const uint64_t start = memory_budget().in_use.load();
  for (uint64_t budget = 0;; budget += 16384) {
    ASSERT_LT(budget, uint64_t{64} << 20);
    TableRowMap rm;
    set_memory_limit(memory_budget().in_use.load() + budget + 1);
    const Status opened = placed.open(&rm);
    Status read = opened;
    if (opened.ok()) read = rowmap_need_rows(rm.version, first_of(1), first_of(1) + 1);
    set_memory_limit(saved);
    if (!opened.ok()) {
      EXPECT_EQ(opened.code, ErrorCode::out_of_memory) << budget;
      EXPECT_EQ(memory_budget().in_use.load(), start) << budget;
      continue;
    }
    EXPECT_TRUE(read.ok() || read.code == ErrorCode::out_of_memory) << budget;
    ASSERT_EQ(rowmap_need_all(rm.version).code, ErrorCode::none) << budget;
    for (uint32_t range = 0; range < 4; ++range) expect_range(rm, range);
    release_rowmap(rm);
    EXPECT_EQ(memory_budget().in_use.load(), start) << budget;
    if (read.ok()) break;
  }
}

// Opened range by range, changed and saved: only the changed range's stored
// page is written again, the others stay where they are.
TEST(RowMapRanges, ASaveAfterARangedOpenWritesOnlyTheChangedPage) {
  const uint64_t rows = 74897;  // three stored pages
  for (bool read_whole_first : {false, true}) {
    SCOPED_TRACE(read_whole_first ? "read whole first" : "read whole by the change");
    Db d(rows);
    Map m;
    d.fill(m.rm, rows);
    ASSERT_EQ(d.save(m.rm).code, ErrorCode::none);
    d.reopen();
    const std::vector<uint32_t> before(m.rm.rowmap_pages, m.rm.rowmap_pages + 3);
    TableRowMap rm;
    ASSERT_EQ(open_table_rowmap(d.db.file, d.db.catalog, kTable, rows, &rm).code, ErrorCode::none);
    rm.catalog_failed = &d.db.catalog.failed;
    EXPECT_TRUE(rowmap_is_partial(rm.version));
    if (read_whole_first) {
      ASSERT_EQ(rowmap_need_all(rm.version).code, ErrorCode::none);
    }
    ASSERT_TRUE(rowmap_clear_entry(rm, 40000).ok());
    ASSERT_EQ(d.save(rm).code, ErrorCode::none);
    ASSERT_EQ(rm.rowmap_page_count, 3u);
    EXPECT_EQ(rm.rowmap_pages[0], before[0]);
    EXPECT_NE(rm.rowmap_pages[1], before[1]);
    EXPECT_EQ(rm.rowmap_pages[2], before[2]);
    EXPECT_EQ(d.stored_rowmap_pages().size(), 3u);
    TableRowMap loaded;
    ASSERT_EQ(d.load(rows, &loaded).code, ErrorCode::none);
    EXPECT_EQ(rowmap_get(loaded, 40000)->page, kRowMapNoPage);
    EXPECT_TRUE(same(*rowmap_get(loaded, 39999), d.entry_of(39999)));
    release_rowmap(loaded);
    release_rowmap(rm);
  }
}

}  // namespace ranges

}  // namespace
}  // namespace zeq
