// Choosing pages by the ranges their catalog entries keep: the ids of a data
// page's rows (low/high), and the two row-number columns of a junction
// page's pairs (low/high for the first, low2/high2 in the summary bytes for
// the second). A lookup of one id reads only the pages whose range admits it.
//
// Ranges are compared as unsigned 64-bit integers; a range with low > high is
// empty (a new page, or a page without ids) and admits nothing. Page
// selection runs on the catalog alone; only the probes read pages.
//
// A PageMinMaxSet is a snapshot of one table's ranges sorted by low: it does
// not follow later writes.
//
// Threads: no locks; the caller holds the handle's lock and the catalog
// version it passes does not change during a call. Lists and sets belong to
// the caller, who frees them.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"
#include "table/page_source.h"

namespace zeq {

inline constexpr uint64_t kEmptyRangeLow = ~uint64_t{0};
inline constexpr uint64_t kEmptyRangeHigh = 0;
inline constexpr uint32_t kPageListFirstCapacity = 16;

// An accounted array of page numbers; free with page_list_free.
struct PageList {
  uint32_t* pages = nullptr;
  uint64_t capacity = 0;
  uint32_t count = 0;
};

// Appends a page number, doubling the array when full (16 when empty); false
// when the growth is refused (the list is then unchanged).
bool page_list_push(PageList* list, uint32_t page);
void page_list_free(PageList* list);

struct PageMinMax {
  uint32_t page = 0;
  uint64_t low = 0;
  uint64_t high = 0;
};

// Entries sorted by low ascending, ties in page order; free with
// page_minmax_free.
struct PageMinMaxSet {
  uint64_t capacity = 0;
  PageMinMax* entries = nullptr;
  uint32_t count = 0;
};
void page_minmax_free(PageMinMaxSet* set);

// Side 0: low/high. Side 1: the junction page's low2/high2.
inline constexpr uint8_t kRangeSideFirst = 0;
inline constexpr uint8_t kRangeSideSecond = 1;

// The chosen range of an entry.
void entry_range(const CatalogEntry& entry, uint8_t side, uint64_t* low, uint64_t* high);
// Writes low2/high2 of a junction page's entry.
void set_entry_second_range(CatalogEntry& entry, uint64_t low, uint64_t high);

// Pages of (kind, table) with live rows whose chosen range overlaps
// [low, high], ascending. 40002 when the list cannot grow (none returned).
Outcome<PageList> minmax_candidate_pages(const CatalogHolder& holder, uint16_t table_id, uint8_t kind, uint8_t side,
                                         uint64_t low, uint64_t high);
// The sorted ranges of the pages of (kind, table) with live rows and a
// non-empty range. 40002 when refused.
Outcome<PageMinMaxSet> load_page_minmax(const CatalogHolder& holder, uint16_t table_id, uint8_t kind, uint8_t side);
// The set's pages whose range overlaps [low, high], in the set's order.
Outcome<PageList> minmax_pages_in_range(const PageMinMaxSet& set, uint64_t low, uint64_t high);

// Where the id cells of a page's rows lie, so that a probe of many slots
// reads each id without decoding the row: usable when the id column has an
// 8-byte cell within the row under the page's layout.
struct IdCellPlace {
  uint32_t offset = 0;
  bool usable = false;
  bool generic = false;  // a column past 63: read each cell with read_row_cell
};
IdCellPlace id_cell_place(const TableRecord& table, uint16_t id_column, const DataPageHead& head, uint32_t width);
// The id a live slot's row holds in that place; false when its cell holds
// none (what read_row_cell reports as absent or not 8 bytes wide). Inline:
// the probes call it for every slot of a page.
bool row_id_generic(const uint8_t* row, uint32_t width, const TableRecord& table, const DataPageHead& head,
                    uint16_t id_column, uint64_t* id);
inline bool row_id_at(const uint8_t* row, uint32_t width, const TableRecord& table, const DataPageHead& head,
                      uint16_t id_column, const IdCellPlace& place, uint64_t* id) {
  if (place.generic) return row_id_generic(row, width, table, head, id_column, id);
  // A usable place has a column below 64: its two state bits are in the head.
  if (!place.usable || ((row[kRowStatesOffset + id_column / 4] >> (2 * (id_column % 4))) & 3) != 0) return false;
  const uint8_t* cell = row + place.offset;
  *id = uint64_t{cell[0]} | (uint64_t{cell[1]} << 8) | (uint64_t{cell[2]} << 16) | (uint64_t{cell[3]} << 24) |
        (uint64_t{cell[4]} << 32) | (uint64_t{cell[5]} << 40) | (uint64_t{cell[6]} << 48) | (uint64_t{cell[7]} << 56);
  return true;
}

// Many ids at once (`ids` ascending, repeats allowed): every live slot of a
// data page of the table whose id is one of the ids that the page's range in
// `ranges` admits, each such page read once (from the source when it holds
// it); the visitor answers true to stop, and the result is whether it
// stopped. A page that cannot be read or whose head disagrees with the table
// is passed over. 40002 when the page buffer is refused.
using IdHolderVisitor = bool (*)(void* user, uint32_t page, uint16_t slot, uint64_t id);
Outcome<bool> probe_sorted_ids(FileRecord& file, const CatalogHolder& holder, const TableRecord& table,
                               uint16_t id_column, const PageMinMaxSet& ranges, const uint64_t* ids, uint64_t count,
                               const PageSource* source, IdHolderVisitor visitor, void* user);

// The insert path's view of one table's id ranges, loaded once per insert run.
struct IdProbe {
  PageMinMaxSet set;
  uint8_t loaded = 0;
  uint8_t id_column = 0;  // the table has an id column
  uint16_t id_index = 0;
  uint16_t table_id = 0;
  uint8_t probe_on = 0;
};

// Whether a live row of the probe's table holds the id. Not found without
// reading when the probe is off or not loaded. 11301 no table; 70001 a
// candidate page whose head disagrees with the table; 40002. Unreadable
// candidates are skipped.
Outcome<bool> unique_probe_pages(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                                 const IdProbe& probe, uint64_t id);

// The step under the probe, for callers that judge each holder themselves:
// visits, in list order, every live slot of the candidate data pages of the
// table whose id cell holds the id (8 bytes), with the page image taken from
// the source when it holds one. The visitor answers true to stop; the result
// is whether it stopped. Checks and codes as unique_probe_pages.
using IdSlotVisitor = bool (*)(void* user, uint32_t page, uint16_t slot, const uint8_t* image);
Outcome<bool> probe_id_slots(FileRecord& file, const CatalogHolder& holder, const TableRecord& table,
                             uint16_t id_column, const PageList& pages, uint64_t id, const PageSource* source,
                             IdSlotVisitor visitor, void* user);

}  // namespace zeq
