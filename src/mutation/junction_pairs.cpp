/*
 * Keeps link pairs as fixed-width slots in junction pages, with the catalog entry and the
 * junction's row map updated beside each page change. Adding first searches the pages whose source
 * range admits the source, for a duplicate and for the cap, then picks a page with room and
 * appends. Removing finds the live slot, marks it and drops its row id; clearing a whole row
 * collects its pairs first and removes them one by one. A changed page goes out through a shadow
 * write that answers the page number to use from then on, so catalog and row map are touched under
 * that number, and the row map is saved last.
 */
#include "mutation/junction_pairs.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "storage/catalog_pages.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr uint32_t kSlotBytes = kJunctionStride;
// The two ids close the slot: the source fills bytes 18 to 25, the target 26 to 33, the last of
// the 34.
constexpr uint32_t kSourceOffset = 18;
constexpr uint32_t kTargetOffset = 26;

uint8_t* slot_bytes(uint8_t* page, uint32_t slot) { return page + kPageHeadBytes + uint64_t{slot} * kSlotBytes; }

// Bytes left after that many slots. With 7,707 slots 42 bytes remain and one more pair fits; with
// 7,708 only 8 remain. A count above the limit gives 0, so the subtraction cannot wrap.
uint32_t room_of(uint32_t slots) {
  return slots <= kJunctionSlotLimit ? static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{kSlotBytes} * slots) : 0;
}

bool on_list(const uint32_t* tried, uint32_t count, uint32_t page) {
  for (uint32_t i = 0; i < count; ++i) {
    if (tried[i] == page) return true;
  }
  return false;
}

// The page the next pair goes to, read into the buffer; 0 in *page means a
// new page was made.
Status choose_append_page(const JunctionWriteTarget& t, uint16_t junction, uint8_t* buffer, uint32_t* chosen) {
  uint32_t tried[kJunctionTriedPages];
  uint32_t tried_count = 0;
  // Each pass restarts the page walk and takes the first page whose catalog entry promises a
  // slot's room. The promise is checked against the page's own slot count, and after 16 pages that
  // break it a new page is made, which bounds the reads.
  while (tried_count < kJunctionTriedPages) {
    PageIterator it;
    page_iter_init(&it, *t.holder, kPageKindJunction, junction);
    uint32_t page = 0;
    bool found = false;
    while (page_iter_next(&it, &page)) {
      const CatalogEntry* entry = cat_get(*t.holder, page);
      if (entry != nullptr && entry->free > kSlotBytes - 1 && !on_list(tried, tried_count, page)) {
        found = true;
        break;
      }
    }
    if (!found) break;
    Status status = read_table_page(*t.file, *t.holder, page, kPageBytes, buffer);
    if (!status.ok()) return status;
    const uint32_t room = room_of(load_u16_le(kPageBytes, buffer, 0));
    if (room > kSlotBytes - 1) {
      *chosen = page;
      return status_ok();
    }
    // The page is fuller than its entry says. Lowering the figure lets later calls pass the page
    // over without reading it; it is never raised here.
    CatalogEntry* entry = cat_mut(*t.holder, page);
    if (entry->free > room) entry->free = room;
    tried[tried_count++] = page;
  }
  // An empty page image: slot count 0 and the slot width in the head. The caller appends to this
  // buffer, so it must match what the catalog has just added.
  std::memset(buffer, 0, kPageBytes);
  store_u32_le(kPageBytes, buffer, 2, kSlotBytes);
  Outcome<uint32_t> added = catalog_add_page(*t.file, *t.header, *t.holder, buffer, junction, kPageKindJunction);
  if (!added.status.ok()) return added.status;
  CatalogEntry* entry = cat_mut(*t.holder, added.value);
  entry->free = static_cast<uint32_t>(kPageRecordAreaBytes);
  entry->rows = 0;
  *chosen = added.value;
  return status_ok();
}

bool valid_target(const JunctionWriteTarget& t) {
  return t.file != nullptr && t.header != nullptr && t.holder != nullptr;
}

}  // namespace

// Only byte 0 decides whether the pair is live; the ids of a removed slot still read back as they
// were.
JunctionSlot junction_slot_at(const uint8_t* page, uint32_t slot) {
  const uint8_t* s = page + kPageHeadBytes + uint64_t{slot} * kSlotBytes;
  return JunctionSlot{s[0] == 0, load_u64_le(kSlotBytes, s, kSourceOffset), load_u64_le(kSlotBytes, s, kTargetOffset)};
}

// The cap keeps slot loops inside the page when the stored count is too high: a count of 9,000 is
// read as 7,708.
uint32_t junction_slot_count(const uint8_t* page) {
  const uint32_t n = load_u16_le(kPageBytes, page, 0);
  return n < kJunctionSlotLimit ? n : kJunctionSlotLimit;
}

// Uses the stored count as the new slot's position without checking it, so the caller must have
// made sure of the room, as choose_append_page does. Byte 0 of the image stays 0, which makes the
// pair live.
void junction_append_slot(uint8_t* page, uint64_t source, uint64_t target) {
  const uint32_t slot = load_u16_le(kPageBytes, page, 0);
  // The slot is built aside and copied in one piece: writing it field by field
  // through the page pointer sends GCC's object-size tracking astray.
  uint8_t image[kSlotBytes] = {};
  image[1] = 2;
  store_u64_le(kSlotBytes, image, kSourceOffset, source);
  store_u64_le(kSlotBytes, image, kTargetOffset, target);
  std::memcpy(slot_bytes(page, slot), image, kSlotBytes);
  store_u16_le(kPageBytes, page, 0, static_cast<uint16_t>(slot + 1));
  std::memset(page + 46, 0, 18);
}

void junction_widen_ranges(CatalogEntry& entry, uint64_t source, uint64_t target) {
  // Low above high marks an empty range, which the first pair sets to its own id. After that the
  // range only grows: 5 to 9 with source 12 becomes 5 to 12.
  if (entry.low > entry.high) {
    entry.low = entry.high = source;
  } else {
    if (source < entry.low) entry.low = source;
    if (source > entry.high) entry.high = source;
  }
  uint64_t low = 0;
  uint64_t high = 0;
  entry_range(entry, kRangeSideSecond, &low, &high);
  if (low > high) {
    low = high = target;
  } else {
    if (target < low) low = target;
    if (target > high) high = target;
  }
  set_entry_second_range(entry, low, high);
}

Status junction_add_pairs(const JunctionWriteTarget& t, TableRowMap& junction_rowmap, uint16_t junction_table,
                          uint64_t source_id, uint64_t target_id, const TableRowMap& target_rowmap, uint32_t link_cap) {
  if (!valid_target(t)) return status_of(ErrorCode::invalid_argument);
  const RowMapEntry* target_entry = rowmap_get(target_rowmap, target_id);
  // A row map entry without a page stands for a row that does not exist, just as a missing entry
  // does.
  if (target_entry == nullptr || target_entry->page == kRowMapNoPage || target_entry->page == 0) {
    return status_of(ErrorCode::not_found);
  }
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);

  Outcome<PageList> pages = minmax_candidate_pages(*t.holder, junction_table, kPageKindJunction, kRangeSideFirst,
                                                   source_id, source_id);
  if (!pages.status.ok()) return pages.status;
  // Counts the source's live pairs for the cap. The scan runs to its end before the cap is tested,
  // so a pair that exists already is reported as such even when the source is full.
  uint64_t held = 0;
  for (uint32_t i = 0; i < pages.value.count; ++i) {
    if (!read_table_page(*t.file, *t.holder, pages.value.pages[i], kPageBytes, buffer.data()).ok()) continue;
    const uint32_t slots = junction_slot_count(buffer.data());
    for (uint32_t s = 0; s < slots; ++s) {
      const JunctionSlot pair = junction_slot_at(buffer.data(), s);
      if (!pair.live || pair.source != source_id) continue;
      if (pair.target == target_id) {
        page_list_free(&pages.value);
        return status_of(ErrorCode::already_exists);
      }
      ++held;
    }
  }
  page_list_free(&pages.value);
  if (link_cap != 0 && held >= link_cap) return status_of(ErrorCode::invalid_value);

  uint32_t page = 0;
  Status status = choose_append_page(t, junction_table, buffer.data(), &page);
  if (!status.ok()) return status;
  // Taken before the append raises the count: the old count is the new pair's slot number, needed
  // below for the free bytes and the row map.
  const uint16_t slot = load_u16_le(kPageBytes, buffer.data(), 0);
  junction_append_slot(buffer.data(), source_id, target_id);
  Outcome<uint32_t> written = shadow_write_page(*t.file, *t.header, *t.holder, page, buffer.data());
  if (!written.status.ok()) return written.status;
  CatalogEntry* entry = cat_mut(*t.holder, written.value);
  ++entry->rows;
  // Worked out from the slot count, not by subtracting from the old figure: the first pair on a
  // page leaves 262,080 - 34 = 262,046.
  entry->free = room_of(uint32_t{slot} + 1);
  junction_widen_ranges(*entry, source_id, target_id);
  // Rows already on this page must follow it to its new number, or their row ids would still point
  // at the old one.
  if (!rowmap_move_page(junction_rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
  RowMapEntry row;
  row.page = written.value;
  row.slot = slot;
  Outcome<uint64_t> added = rowmap_add_row(junction_rowmap, row);
  if (!added.status.ok()) return added.status;
  return save_table_rowmap(*t.file, *t.header, *t.holder, junction_rowmap, junction_table);
}

Status junction_remove_pairs(const JunctionWriteTarget& t, TableRowMap& junction_rowmap, uint16_t junction_table,
                             uint64_t source_id, uint64_t target_id) {
  if (!valid_target(t)) return status_of(ErrorCode::invalid_argument);
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  // Ranges never narrow, so the pages whose source range admits the source
  // are every page that can hold the pair, in page order.
  Outcome<PageList> pages = minmax_candidate_pages(*t.holder, junction_table, kPageKindJunction, kRangeSideFirst,
                                                   source_id, source_id);
  if (!pages.status.ok()) return pages.status;
  for (uint32_t i = 0; i < pages.value.count; ++i) {
    const uint32_t page = pages.value.pages[i];
    if (!read_table_page(*t.file, *t.holder, page, kPageBytes, buffer.data()).ok()) continue;
    const uint32_t slots = junction_slot_count(buffer.data());
    for (uint32_t s = 0; s < slots; ++s) {
      const JunctionSlot pair = junction_slot_at(buffer.data(), s);
      if (!pair.live || pair.source != source_id || pair.target != target_id) continue;
      // The page number is already held in a local, and every path below returns, so the list is
      // released here.
      page_list_free(&pages.value);
      // Only the mark changes. The slot keeps its place, so the slot numbers the row map holds for
      // other pairs stay right, and the entry's free bytes do not grow.
      slot_bytes(buffer.data(), s)[0] = 1;
      Outcome<uint32_t> written = shadow_write_page(*t.file, *t.header, *t.holder, page, buffer.data());
      if (!written.status.ok()) return written.status;
      CatalogEntry* entry = cat_mut(*t.holder, written.value);
      if (entry->rows != 0) --entry->rows;
      ++entry->dead;
      // Must come before the lookup below, which asks for the slot under the new page number.
      if (!rowmap_move_page(junction_rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
      const PageRefLookup ref = rowmap_get_page_ref(junction_rowmap, written.value, static_cast<uint16_t>(s));
      if (ref.found) {
        Status status = rowmap_clear_entry(junction_rowmap, ref.row);
        if (!status.ok()) return status;
      }
      return save_table_rowmap(*t.file, *t.header, *t.holder, junction_rowmap, junction_table);
    }
  }
  page_list_free(&pages.value);
  return status_of(ErrorCode::not_found);
}

// Works in two phases because each removal rewrites a page under a new number, which would make a
// page list still being walked stale. With bit 0 of side set, row 5 with pairs (5, 7) and (5, 9)
// collects 7 and 9; with it clear, row 9 collects the sources that point at it.
Outcome<uint64_t> junction_remove_row_pairs(const JunctionWriteTarget& t, TableRowMap& junction_rowmap,
                                            uint16_t junction_table, uint64_t row_id, uint8_t side) {
  if (!valid_target(t)) return {status_of(ErrorCode::invalid_argument), 0};
  const bool as_source = (side & 1) != 0;
  uint64_t* others = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  {
    // The inner block ends this buffer's life before the removals, each of which makes its own.
    PageBuffer buffer;
    if (!buffer.ok()) return {status_of(ErrorCode::out_of_memory), 0};
    Outcome<PageList> pages = minmax_candidate_pages(*t.holder, junction_table, kPageKindJunction,
                                                     as_source ? kRangeSideFirst : kRangeSideSecond, row_id, row_id);
    if (!pages.status.ok()) return {pages.status, 0};
    for (uint32_t i = 0; i < pages.value.count; ++i) {
      if (!read_table_page(*t.file, *t.holder, pages.value.pages[i], kPageBytes, buffer.data()).ok()) continue;
      const uint32_t slots = junction_slot_count(buffer.data());
      for (uint32_t s = 0; s < slots; ++s) {
        const JunctionSlot pair = junction_slot_at(buffer.data(), s);
        if (!pair.live || (as_source ? pair.source : pair.target) != row_id) continue;
        if (count == capacity) {
          // Room grows 16, 32, 64 and so on, at 8 bytes an id. A failed realloc leaves the old
          // block allocated, so it is freed before returning.
          const uint64_t grown = capacity == 0 ? 16 : capacity * 2;
          auto* more = static_cast<uint64_t*>(mem_realloc(others, grown * 8));
          if (more == nullptr) {
            mem_free(others);
            page_list_free(&pages.value);
            return {status_of(ErrorCode::out_of_memory), 0};
          }
          others = more;
          capacity = grown;
        }
        others[count++] = as_source ? pair.target : pair.source;
      }
    }
    page_list_free(&pages.value);
  }
  uint64_t removed = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Puts the pair back in stored order, whichever side the row stands on.
    const uint64_t source = as_source ? row_id : others[i];
    const uint64_t target = as_source ? others[i] : row_id;
    const Status status = junction_remove_pairs(t, junction_rowmap, junction_table, source, target);
    if (status.ok()) {
      ++removed;
    } else if (status.code != ErrorCode::not_found) {
      // A pair left behind would outlive a change that replaced it.
      mem_free(others);
      return {status, removed};
    }
  }
  mem_free(others);
  return {status_ok(), removed};
}

}  // namespace zeq
