// Table row maps as the row layer changes them, and their stored form.
//
// A table's TableRowMap (storage/rowmap_version.h) says, for every row
// number, which page and slot hold the row (RowMapEntry; page kRowMapNoPage
// for a deleted row, page 0 slot 0 for an entry never written), and, for
// every page, which row number sits in which slot (the page records). This
// module gives the operations that keep both sides in step, the dirty set of
// stored pages, the check before a save, and the stored form:
//
//   RowMapPage (one page of catalog kind 3 owned by the table):
//     0  u32  magic 0x47504D52 ("RMPG")
//     4  u32  index i of the page within the table's map
//     8  37,448 entries of 7 bytes (flag byte, u32 page, u16 slot): row
//        numbers 37,448 x i to 37,448 x i + 37,447; zero past the covered count
//   8 + 37,448 x 7 = 262,144: the entries fill the page exactly.
//
// The catalog entry of the last stored page (index max(1, ceil(N / 37,448)) -
// 1) carries the table's counters in its summary bytes, which no other
// reader of a row-map entry uses: bytes 0-7 the covered count N, bytes 8-15
// the table's next id (0: not known), both little-endian u64. A save writes
// them into that entry and zeroes the summary of every other stored page it
// writes; when they no longer match the map and its carried next id, the save
// writes the last page again, so that a commit that only appends writes no
// table record. Entries written before carry zeros there. At open the table
// record takes, of the entries of kind 3 the table owns with a non-zero count,
// the one with the largest count (an entry that was last when written holds at
// most its own pages' rows, fewer than the current last page's), and keeps
// the larger of its own value and that entry's for each counter. A commit
// that lowers a counter writes the table record as well. A save that stamps a
// non-zero count sets kFeatureRowMapCounters in the header it was given, so
// that the commit's flip carries the bit with the first counters a reader
// must take; a reader of the table record alone then refuses the file.
//
// A map of covered count N is saved as max(1, ceil(N / 37,448)) pages. The
// load accepts a table without any row-map page only when its row-map length
// is at most 1 and it owns no data or junction page (a table that never held
// a row); every other shortfall, a forged page, an entry that points outside
// the table's pages, an entry left unwritten below the last written one and
// two rows naming one slot answer 70001, so a damaged map is never taken for
// an empty or a shorter one.
//
// Invariants:
//  1. Every entry below the covered count whose page is neither kRowMapNoPage
//     nor 0 has the reference row + 1 in its page record's slot; a page
//     record exists only while it holds a reference.
//  2. A change of an entry marks its stored page dirty (or the whole map, when
//     the bitmap cannot grow); a save writes every dirty page and clears the
//     set, and so does a load.
//  3. A save first checks every dirty page's entries against the catalog:
//     nothing is written for a map that points outside its table.
//  4. Copy-on-write failures inside the changing operations do not fail them:
//     they set the row map's and the catalog's failed bytes, and the check
//     before the next save refuses with 40002.
//
// Threads: only the writer holding the handle exclusively changes, checks or
// saves a row map; snapshot readers keep their pinned versions. The load runs
// at a table's first use under the open database's row-map mutex (readers
// sharing the handle may load at once), before the row map is published.
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

struct Schema;

inline constexpr uint32_t kRowMapPageMagic = 0x47504D52;  // "RMPG"
inline constexpr uint64_t kRowMapStoredEntryBytes = 7;
inline constexpr uint64_t kRowMapEntriesOffset = 8;
// One dirty word covers 64 stored pages.
inline constexpr uint64_t kRowMapRowsPerDirtyWord = 64 * uint64_t{kRowMapPageEntries};
static_assert(kRowMapEntriesOffset + kRowMapPageEntries * kRowMapStoredEntryBytes == 262144);
static_assert(kRowMapRowsPerDirtyWord == 2396672);

namespace rowmap_page {
inline constexpr uint64_t magic = 0;  // u32
inline constexpr uint64_t index = 4;  // u32
inline constexpr uint64_t entries = kRowMapEntriesOffset;
}  // namespace rowmap_page

// Stored pages a map of `covered` row numbers is saved as: max(1, ceil(covered / 37,448)).
constexpr uint64_t rowmap_stored_page_count(uint64_t covered) {
  return covered == 0 ? 1 : (covered + kRowMapPageEntries - 1) / kRowMapPageEntries;
}

// A stored row-map page as read: its index and its entry bytes (37,448 x 7,
// inside the caller's page buffer).
struct RowMapPage {
  uint32_t index = 0;
  const uint8_t* entries = nullptr;
};

// 70001 for a page shorter than 262,144 bytes or without the magic.
Outcome<RowMapPage> read_rowmap_page(std::span<const uint8_t> page);
// Entry k (0 to 37,447) of a page read by read_rowmap_page.
RowMapEntry rowmap_page_entry(const RowMapPage& page, uint32_t k);
// Stored page `index` of a version into page[0 .. 262,144): zeros, the magic,
// the index and the entries of its row numbers below the covered count.
// False for a span shorter than a page (nothing written), and for a partly
// read version whose range cannot be read in.
bool build_rowmap_page(std::span<uint8_t> page, const RowMapVersion* version, uint32_t index);

// ---- Entries ----------------------------------------------------------------

// Appends the entry under the next row number (the old covered count) and
// answers that number. 40002 when the map cannot grow, or when the entry's
// page reference cannot be stored.
Outcome<uint64_t> rowmap_add_row(TableRowMap& rowmap, const RowMapEntry& entry);
// 10002 at or past the covered count.
Status rowmap_set_entry(TableRowMap& rowmap, uint64_t row, const RowMapEntry& entry);
// The row number keeps its place with page kRowMapNoPage. 10002 at or past
// the covered count.
Status rowmap_clear_entry(TableRowMap& rowmap, uint64_t row);
// After page `from` was rewritten as page `to`: every row whose entry still
// names `from` moves to `to` (and is marked dirty), and the page records
// follow. False when a copy was refused (the failed bytes are then set).
bool rowmap_move_page(TableRowMap& rowmap, uint32_t from, uint32_t to);

// ---- The reverse lookup -------------------------------------------------------

struct PageRefLookup {
  bool found = false;
  uint64_t row = 0;
};

// The row number in a slot of a page, by binary search of the page records.
PageRefLookup rowmap_get_page_ref(const TableRowMap& rowmap, uint32_t page, uint16_t slot);
// One page's slot-to-row references, found once for a walk over its slots.
struct PageRefView {
  const uint64_t* slots = nullptr;  // row + 1 per slot, 0 for none
  uint32_t capacity = 0;
};
PageRefView rowmap_page_refs(const TableRowMap& rowmap, uint32_t page);
inline PageRefLookup page_ref_at(const PageRefView& view, uint32_t slot) {
  if (slot >= view.capacity || view.slots[slot] == 0) return {};
  return {true, view.slots[slot] - 1};
}

// Stores row + 1 in the slot of the page's record, making the record when the
// page has none. 40002 (and the failed bytes set) when a copy is refused.
Status page_ref_set(TableRowMap& rowmap, uint32_t page, uint16_t slot, uint64_t row);
// Empties the slot; the record goes with its last reference. A refused copy
// sets the failed bytes and changes nothing.
void page_ref_clear(TableRowMap& rowmap, uint32_t page, uint16_t slot);
// Moves page `from`'s record to page `to`; when `to` has one, the two merge
// with `from`'s references winning slot by slot. False when a copy is refused.
bool page_ref_move(TableRowMap& rowmap, uint32_t from, uint32_t to);

// ---- The dirty set ------------------------------------------------------------

// Marks the stored page of a row number changed; the all-dirty flag when the
// bitmap cannot grow.
void rowmap_mark_dirty(TableRowMap& rowmap, uint64_t row);
// Whether stored page `page_index` counts as changed.
bool rowmap_page_dirty(const TableRowMap& rowmap, uint64_t page_index);
// Nothing changed: the all-dirty flag cleared, the bitmap zeroed (4 words when
// there was none; the all-dirty flag again when they are refused).
void rowmap_clear_dirty(TableRowMap& rowmap);

// ---- Check, save and load -----------------------------------------------------

// Checks every entry of the dirty stored pages against the catalog: its page
// must be in the catalog, a data or junction page of the table, and its slot
// below the page's slots in use. 40002 with its message after a copy-on-write
// failure; 90001 with the row, table, page, slot and reason in the thread's
// last error; the codes of read_table_page when a page must be read.
Status check_table_rowmap(FileRecord& file, const CatalogHolder& holder, const TableRowMap& rowmap, uint16_t table_id);

// Checks and writes the dirty stored pages inside the open transaction:
// listed pages through shadow_write_page, new ones through catalog_add_page
// (kind 3, owner the table). A map without a page list first gives up every
// row-map page the catalog holds for the table and writes itself anew.
// Check failures, 40002, and the page writers' codes (pages written before a
// failure stay in the transaction).
Status save_table_rowmap(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap,
                         uint16_t table_id);

// The counters a row-map page's catalog entry carries (both 0 when none).
struct RowMapCounters {
  uint64_t covered = 0;
  uint64_t next_id = 0;
};
RowMapCounters rowmap_entry_counters(const CatalogEntry& entry);
// The counters the catalog's stored row-map pages carry for a table (the
// entry with the largest covered count); zeros when none carries any.
RowMapCounters carried_rowmap_counters(const CatalogVersion* catalog, uint16_t table_id);
// At open: every table record takes the larger of its row-map length and next
// id and those its stored row-map pages carry. Answers whether any carries some.
bool take_carried_rowmap_counters(const CatalogVersion* catalog, Schema& schema);

// Before the saves of a commit: every loaded map of the cache takes its
// table's next id to carry, and a map whose last stored page does not carry
// its counters has that page marked changed. Maps of tables not in the schema
// are left alone. The codes of reading a stored range.
Status carry_rowmap_counters(const CatalogHolder& holder, RowMapCache& cache, const Schema& schema);
// Whether the next save of the map stamps its counters: it covers a row, so
// its last stored page is written whenever they move.
inline bool rowmap_carries_counters(const TableRowMap* rowmap) {
  return rowmap != nullptr && rowmap->version != nullptr && rowmap->version->covered > 0;
}

// Frees a page's catalog entry outright (kind 0, owner 0, then zeroed).
// 10002 at or past the entry count.
Status catalog_clear_entry(CatalogHolder& holder, uint32_t page);

// Loads a table's row map from its row-map pages into *out (a fresh row map
// that the caller owns and releases). Row-map length 0: an empty map. A table
// without row-map pages: an empty map without a page list when the length is
// at most 1 and the table owns no data or junction page, else 70001. Pages
// found: exactly ceil(length / 37,448), each with the magic and a distinct
// index below that count, and every entry below the length either without a
// page (deleted), all zero (never written: only past the last written entry)
// or naming a data or junction page of the table with its slot in use, no
// slot named by two rows; else 70001. Trailing entries that are all zero are
// dropped from the covered count; the page list is kept and the dirty set
// cleared. 40002 when memory is refused; the codes of read_table_page as they
// come. On failure *out is empty.
Status load_table_rowmap(FileRecord& file, const CatalogHolder& holder, uint16_t table_id, uint64_t rowmap_length,
                         TableRowMap* out);

// The same map, opened without reading it whole: only the last stored pages
// are read now (back to the last entry ever written, which fixes the covered
// count); every other range is read at its first use, under the same rules,
// and the page records when a reverse lookup or a change first needs them
// (see RowMapPartial). What the whole load refuses without reading a page it
// refuses alike. A range whose stored page is damaged or missing answers
// 70001 to the reads of its rows, and to a reading of the whole map; the
// other ranges read on. Stored pages are tried at their range's own place in
// the catalog first, so a map saved in range order reads one page per range.
// A map of one range is read whole at the open, its page records too. Two
// rows naming one slot in different ranges are found when the records are
// built (a reverse lookup, a change or a reading of the whole map).
// The map keeps a pointer to `file`: rebind it when the record moves.
Status open_table_rowmap(FileRecord& file, const CatalogHolder& holder, uint16_t table_id, uint64_t rowmap_length,
                         TableRowMap* out);
void rowmap_rebind_file(TableRowMap& rowmap, FileRecord& file);
// Notes a walk in page order over a partly read version and answers whether
// one came before (true as well for a version read whole): a map walked so
// again is worth its page records, built once, rather than every walk
// finding its pages' rows anew.
bool rowmap_note_page_walk(const RowMapVersion* version);
// Notes a walk over every row of a partly read version in row order and
// answers whether one came before (true as well for a version read whole): a
// second such walk is worth the ranges read into the map, the first reads
// each stored page once without keeping it (rowmap_view_range).
bool rowmap_note_row_walk(const RowMapVersion* version);
// For a walk that reads each row once: the stored page of range `range` of a
// partly read version read into `buffer` (a 262,144-byte page slot the caller
// keeps) and judged as a read into the version judges it, but not copied into
// the version; its entries then start at buffer + 8 (7 bytes each, as stored,
// the range's first row first). False when the version holds the range
// already or the page is not found sound at the place a read tries first:
// the version's own read (rowmap_need_rows) then reads the range or answers
// its damage.
bool rowmap_view_range(const RowMapVersion* version, uint64_t range, uint8_t* buffer);
// Stored row-map pages read by partly read maps in this process so far.
uint64_t rowmap_pages_read();

}  // namespace zeq
