/*
 * Narrows a search for row numbers or ids to the pages that can hold them, using the low and high
 * the catalog keeps for a page, and then probes data pages for the ids themselves. Ranges are
 * either tested straight from the catalog for one query, or loaded into a set ordered by low that
 * answers many. A range only says that a page may hold an id, so the probes go on to read the live
 * rows, checking the page's owner and row layout first. They report matches to a visitor, whose
 * true answer ends the probe and becomes its result.
 */
#include "table/page_minmax.h"

#include <cstring>
#include <optional>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "table/page_buffer.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Shared by the direct search and by both passes of the set loader, so they agree on which pages
// count. A page without rows, or with low above high, has no usable range. `low` and `high` may be
// written even when the answer is false.
bool entry_admits(const CatalogEntry* entry, uint8_t kind, uint16_t table_id, uint8_t side, uint64_t* low,
                  uint64_t* high) {
  if (entry == nullptr || entry->kind != kind || entry->owner != table_id || entry->rows == 0) return false;
  entry_range(*entry, side, low, high);
  return *low <= *high;
}

// Drops the pages gathered so far, so a caller that sees the failure has nothing to free.
Outcome<PageList> fail_list(PageList* list) {
  page_list_free(list);
  return {status_of(ErrorCode::out_of_memory), PageList{}};
}

}  // namespace

// On false the list still describes its old array, and the caller has to free it.
bool page_list_push(PageList* list, uint32_t page) {
  if (list->count >= list->capacity) {
    const uint64_t grown = list->capacity == 0 ? kPageListFirstCapacity : list->capacity * 2;
    if (grown > 0xFFFFFFFFull) return false;
    auto* pages = static_cast<uint32_t*>(mem_realloc(list->pages, grown * 4));
    if (pages == nullptr) return false;
    list->pages = pages;
    list->capacity = grown;
  }
  list->pages[list->count++] = page;
  return true;
}

void page_list_free(PageList* list) {
  mem_free(list->pages);
  *list = PageList{};
}

void page_minmax_free(PageMinMaxSet* set) {
  mem_free(set->entries);
  *set = PageMinMaxSet{};
}

// An entry has room for two ranges: the main one in its low and high fields, the second packed
// into the 16 summary bytes as low, then high, little-endian. Any side other than the second reads
// the main range.
void entry_range(const CatalogEntry& entry, uint8_t side, uint64_t* low, uint64_t* high) {
  if (side == kRangeSideSecond) {
    *low = load_u64_le(16, entry.summary, 0);
    *high = load_u64_le(16, entry.summary, 8);
  } else {
    *low = entry.low;
    *high = entry.high;
  }
}

// Must keep the byte layout that entry_range reads back.
void set_entry_second_range(CatalogEntry& entry, uint64_t low, uint64_t high) {
  store_u64_le(16, entry.summary, 0, low);
  store_u64_le(16, entry.summary, 8, high);
}

Outcome<PageList> minmax_candidate_pages(const CatalogHolder& holder, uint16_t table_id, uint8_t kind, uint8_t side,
                                         uint64_t low, uint64_t high) {
  PageList list;
  // A reversed interval holds nothing, so the answer is an empty list and not an error.
  if (high < low) return {status_ok(), list};
  PageIterator it;
  page_iter_init(&it, holder, kind, table_id);
  uint32_t page = 0;
  while (page_iter_next(&it, &page)) {
    uint64_t lo = 0;
    uint64_t hi = 0;
    if (!entry_admits(cat_get(holder, page), kind, table_id, side, &lo, &hi)) continue;
    // Two closed intervals overlap when each starts no later than the other ends: a page of 10 to
    // 20 is kept for 20 to 35 and dropped for 21 to 35.
    if (lo <= high && hi >= low && !page_list_push(&list, page)) return fail_list(&list);
  }
  return {status_ok(), list};
}

// Walks the catalog twice, first to count the admitted pages and size the array exactly, then to
// fill it. The caller frees the set with page_minmax_free.
Outcome<PageMinMaxSet> load_page_minmax(const CatalogHolder& holder, uint16_t table_id, uint8_t kind, uint8_t side) {
  PageMinMaxSet set;
  uint64_t count = 0;
  PageIterator it;
  uint32_t page = 0;
  uint64_t lo = 0;
  uint64_t hi = 0;
  page_iter_init(&it, holder, kind, table_id);
  while (page_iter_next(&it, &page)) {
    if (entry_admits(cat_get(holder, page), kind, table_id, side, &lo, &hi)) ++count;
  }
  if (count == 0) return {status_ok(), set};
  set.entries = static_cast<PageMinMax*>(mem_alloc(count * sizeof(PageMinMax)));
  if (set.entries == nullptr) return {status_of(ErrorCode::out_of_memory), PageMinMaxSet{}};
  set.capacity = count;
  page_iter_init(&it, holder, kind, table_id);
  // The bound on `count` keeps the fill inside the array sized by the first pass.
  while (set.count < count && page_iter_next(&it, &page)) {
    if (!entry_admits(cat_get(holder, page), kind, table_id, side, &lo, &hi)) continue;
    // Stable insertion by low: an entry passes another only when strictly smaller.
    uint32_t at = set.count;
    // Lows arriving as 30, 10, 20 become 10, 30 and then 10, 20, 30. minmax_pages_in_range relies
    // on this order.
    while (at > 0 && set.entries[at - 1].low > lo) {
      set.entries[at] = set.entries[at - 1];
      --at;
    }
    set.entries[at] = PageMinMax{page, lo, hi};
    ++set.count;
  }
  return {status_ok(), set};
}

// Needs the set ordered by low, as load_page_minmax leaves it. The pages come out in that order
// too, not by page number.
Outcome<PageList> minmax_pages_in_range(const PageMinMaxSet& set, uint64_t low, uint64_t high) {
  PageList list;
  if (high < low || set.count == 0 || set.entries == nullptr) return {status_ok(), list};
  uint32_t first = 0;
  uint32_t last = set.count;
  while (first < last) {  // the first entry whose low passes high
    // For lows 1, 50, 90 and a high of 60, the middle entry 50 moves `first` to 2, then 90 moves
    // `last` to 2: entries 0 and 1 remain.
    const uint32_t mid = first + (last - first) / 2;
    if (set.entries[mid].low > high) {
      last = mid;
    } else {
      first = mid + 1;
    }
  }
  // The highs are in no particular order, so each remaining entry has to be tested.
  for (uint32_t i = 0; i < first; ++i) {
    if (set.entries[i].high >= low && !page_list_push(&list, set.entries[i].page)) return fail_list(&list);
  }
  return {status_ok(), list};
}

// Works out once per page where the id cell lies, so that the row loops need not repeat it. The
// answer depends on the levels and blob bits in the page's head and must not be carried over to
// another page.
IdCellPlace id_cell_place(const TableRecord& table, uint16_t id_column, const DataPageHead& head, uint32_t width) {
  IdCellPlace place;
  if (id_column >= table.column_count) return place;
  if (id_column >= 64) {
    place.generic = true;
    return place;
  }
  // A computed column, or one whose cell is not 8 bytes wide on this page, gets no direct offset.
  if ((table.columns[id_column].flags & kColumnFlagComputed) != 0) return place;
  if (column_cell_width(table, id_column, &head.levels, &head.blob_bits) != 8) return place;
  place.offset = cell_offset(table, id_column, &head.levels, &head.blob_bits);
  // The cell must end within the row: in a 32-byte row offset 24 is usable and 25 is not. The sum
  // is made in 64 bits so that it cannot wrap.
  place.usable = uint64_t{place.offset} + 8 <= width;
  return place;
}

// Reads the id through the general cell reader. A cell that fails to read, holds no value or is
// not 8 bytes long gives false and leaves `*id` untouched.
bool row_id_generic(const uint8_t* row, uint32_t width, const TableRecord& table, const DataPageHead& head,
                    uint16_t id_column, uint64_t* id) {
  CellView cell = read_row_cell(width, row, table, &head.levels, id_column, &head.blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length != 8) return false;
  *id = load_u64_le(8, cell.data, 0);
  return true;
}

Outcome<bool> probe_id_slots(FileRecord& file, const CatalogHolder& holder, const TableRecord& table,
                             uint16_t id_column, const PageList& pages, uint64_t id, const PageSource* source,
                             IdSlotVisitor visitor, void* user) {
  if (pages.count == 0) return {status_ok(), false};
  PageBuffer buffer;
  if (!buffer.ok()) return {status_of(ErrorCode::out_of_memory), false};
  for (uint32_t i = 0; i < pages.count; ++i) {
    const uint32_t page = pages.pages[i];
    const CatalogEntry* entry = cat_get(holder, page);
    // The page list may come from ranges loaded earlier, so the catalog is asked again whether the
    // page is still a data page of this table.
    if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table.id) continue;
    Outcome<const uint8_t*> image = fetch_page_image(file, holder, source, page, buffer.data());
    if (!image.status.ok()) continue;
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image.value, kPageHeadBytes), &head);
    const uint32_t w = row_image_width(table, &head.levels, &head.blob_bits);
    // The width computed from the table must equal the stride stored in the page, and the rows
    // must fit the record area; otherwise the slot addresses below would be wrong. The product is
    // made in 64 bits.
    if ((head.rows > 0 && (w == 0 || w != head.stride || uint64_t{head.rows} * w > kPageRecordAreaBytes)) ||
        (head.rows == 0 && w == 0)) {
      return {status_of(ErrorCode::corrupted), false};
    }
    const IdCellPlace place = id_cell_place(table, id_column, head, w);
    for (uint32_t s = 0; s < head.rows; ++s) {
      const uint8_t* row = image.value + kPageHeadBytes + uint64_t{s} * w;
      if (row[kRowDeletedOffset] != 0) continue;
      uint64_t held = 0;
      if (!row_id_at(row, w, table, head, id_column, place, &held) || held != id) continue;
      // A visitor that answers false lets the probe go on to further rows with the same id. The
      // image may lie in the local buffer, which is reused for the next page and freed on return,
      // so a visitor must copy what it wants to keep.
      if (visitor(user, page, static_cast<uint16_t>(s), image.value)) return {status_ok(), true};
    }
  }
  return {status_ok(), false};
}

namespace {

// The first index in ids[from, to) whose id is at least `value`.
uint64_t lower_id(const uint64_t* ids, uint64_t from, uint64_t to, uint64_t value) {
  // For ids 3, 8, 15, 20 and value 9 the bounds go from [0, 4) to [0, 2) to [2, 2), giving index
  // 2. If every id is smaller the result is `to`, which callers must check before indexing.
  while (from < to) {
    const uint64_t mid = from + (to - from) / 2;
    if (ids[mid] < value) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  return from;
}

// The live slots of one page whose id is among ids[0, count), ascending.
bool scan_page_ids(const uint8_t* image, const DataPageHead& head, uint32_t w, const TableRecord& table,
                   uint16_t id_column, const IdCellPlace& place, const uint64_t* ids, uint64_t count, uint32_t page,
                   IdHolderVisitor visitor, void* user) {
  // Reads both ends of the id list, so `count` must not be 0; probe_sorted_ids passes a non-empty
  // slice.
  const uint64_t least = ids[0];
  const uint64_t most = ids[count - 1];
  const uint8_t* row = image + kPageHeadBytes;
  for (uint32_t s = 0; s < head.rows; ++s, row += w) {
    if (row[kRowDeletedOffset] != 0) continue;
    uint64_t held = 0;
    // The comparison with the two ends spares the binary search for rows outside the slice.
    if (!row_id_at(row, w, table, head, id_column, place, &held) || held < least || held > most) continue;
    const uint64_t at = lower_id(ids, 0, count, held);
    if (at < count && ids[at] == held && visitor(user, page, static_cast<uint16_t>(s), held)) return true;
  }
  return false;
}

}  // namespace

// Looks up many ids in one pass over the ranges, so a page is scanned once for all the ids it may
// hold. `ids` must be ascending.
Outcome<bool> probe_sorted_ids(FileRecord& file, const CatalogHolder& holder, const TableRecord& table,
                               uint16_t id_column, const PageMinMaxSet& ranges, const uint64_t* ids, uint64_t count,
                               const PageSource* source, IdHolderVisitor visitor, void* user) {
  if (count == 0 || ranges.count == 0 || ranges.entries == nullptr) return {status_ok(), false};
  // Made at the first page the source does not hold: the pages of new rows
  // mostly are the source's.
  std::optional<PageBuffer> buffer;
  for (uint32_t i = 0; i < ranges.count; ++i) {
    const PageMinMax& range = ranges.entries[i];
    if (range.low > range.high) continue;
    // The ids this page's range admits: ids[first, last).
    const uint64_t first = lower_id(ids, 0, count, range.low);
    // The first test also keeps `ids[first]` inside the array; the second drops a page whose range
    // falls between two wanted ids.
    if (first == count || ids[first] > range.high) continue;
    // With ids 3, 8, 15, 20 and a range of 5 to 15, `first` is 1 and `last` is 3, leaving 8 and
    // 15. A high of the largest 64-bit value is handled apart because adding 1 would wrap to 0.
    const uint64_t last = range.high == ~uint64_t{0} ? count : lower_id(ids, first, count, range.high + 1);
    const CatalogEntry* entry = cat_get(holder, range.page);
    if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table.id) continue;
    const uint8_t* image = page_source_image(source, range.page);
    if (image == nullptr) {
      // Once made, the buffer is reused for later pages that the source does not hold.
      if (!buffer) buffer.emplace();
      if (!buffer->ok()) return {status_of(ErrorCode::out_of_memory), false};
      Outcome<const uint8_t*> read = fetch_page_image(file, holder, nullptr, range.page, buffer->data());
      if (!read.status.ok()) continue;
      image = read.value;
    }
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(image, kPageHeadBytes), &head);
    const uint32_t w = row_image_width(table, &head.levels, &head.blob_bits);
    if (w == 0 || (head.rows > 0 && (w != head.stride || uint64_t{head.rows} * w > kPageRecordAreaBytes))) continue;
    const IdCellPlace place = id_cell_place(table, id_column, head, w);
    if (scan_page_ids(image, head, w, table, id_column, place, ids + first, last - first, range.page, visitor, user)) {
      return {status_ok(), true};
    }
  }
  return {status_ok(), false};
}

// Tells whether a live row holds `id`, using the ranges already loaded in the probe. A false with
// an ok status is also the answer when the probe is off, not loaded or has no id column, so it
// does not by itself prove that the id is free.
Outcome<bool> unique_probe_pages(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                 const IdProbe& probe, uint64_t id) {
  if (probe.probe_on != 1 || probe.loaded == 0 || probe.id_column == 0) return {status_ok(), false};
  const TableRecord* table = schema_table_by_id(schema, probe.table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), false};
  if (probe.id_index >= table->column_count) return {status_ok(), false};
  // Passing the id as both ends selects the pages whose range contains it.
  Outcome<PageList> pages = minmax_pages_in_range(probe.set, id, id);
  if (!pages.status.ok()) return {pages.status, false};
  // The visitor accepts the first match, since one holder settles the question. The page list is
  // freed after the probe whatever its outcome.
  Outcome<bool> found = probe_id_slots(
      file, holder, *table, probe.id_index, pages.value, id, nullptr,
      [](void*, uint32_t, uint16_t, const uint8_t*) { return true; }, nullptr);
  page_list_free(&pages.value);
  return found;
}

}  // namespace zeq
