/*
 * Widens a table's stored rows by one column. add_column extends the schema first, because
 * rewrite_page derives both the new and the old row width from the updated table record. It then
 * walks a page list taken beforehand, and rewrite_page compacts a page's surviving rows into one
 * buffer while the surplus goes through a second, which flush_overflow_page writes out. The Work
 * buffers are reused from page to page. The row map is saved and the catalog ranges are reset only
 * after the last page, so an earlier failure or cancel reaches neither step.
 */
#include "database/column_add.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "schema/row_image.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/id_rules.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

constexpr uint8_t kLinkCode = 0;
// A page stores its row count in 16 bits, so this many entries cover any slot index.
constexpr uint32_t kSlotTableRows = 65536;
constexpr uint64_t kNoRow = ~uint64_t{0};

// The call's fixed working memory, freed on every way out.
struct Work {
  uint8_t* source = nullptr;
  uint8_t* destination = nullptr;
  uint8_t* overflow = nullptr;
  // The row number held by each slot of the current source page, or kNoRow for a slot that is
  // dropped.
  uint64_t* slots = nullptr;
  uint32_t* pages = nullptr;
  ~Work() {
    mem_free(source);
    mem_free(destination);
    mem_free(overflow);
    mem_free(slots);
    mem_free(pages);
  }
};

// A fresh page at the new width carrying the source page's layout: head
// bytes 30 to 45 copied, 46 to 63 left for the page write to stamp.
void start_page(uint8_t* image, const uint8_t* source, uint32_t width) {
  std::memset(image, 0, kPageBytes);
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(source, kPageHeadBytes), &head);
  DataPageHead fresh;
  fresh.stride = width;
  fresh.levels = head.levels;
  fresh.blob_bits = head.blob_bits;
  write_data_page_head(std::span<uint8_t>(image, kPageHeadBytes), fresh);
  // Copied after the head is written, so that these bytes end up as the source's.
  std::memcpy(image + 30, source + 30, 16);
}

void set_page_rows(uint8_t* image, uint32_t rows) {
  // The count is cut to 16 bits; rewrite_page caps its capacity at 65535 so that nothing is lost
  // here.
  store_u16_le(kPageBytes, image, data_page::rows, static_cast<uint16_t>(rows));
  std::memset(image + 46, 0, 18);
}

void settle_entry(CatalogHolder& holder, uint32_t page, uint32_t rows, uint32_t width) {
  CatalogEntry* entry = cat_mut(holder, page);
  entry->rows = rows;
  entry->dead = 0;
  // The product is taken in 64 bits. With 10 rows of width 40, the free space is the record area
  // less 400 bytes.
  entry->free = static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{rows} * width);
}

// Writes the open overflow page and lets its rows' references follow it.
Status flush_overflow_page(Database& db, TableRowMap& rowmap, uint8_t* image, uint32_t page, uint32_t rows,
                           uint32_t width, uint64_t low, uint64_t high) {
  set_page_rows(image, rows);
  // The write may land the page under another number, so everything after it uses written.value,
  // not page.
  Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, page, image);
  if (!written.status.ok()) return written.status;
  if (!rowmap_move_page(rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
  settle_entry(db.catalog, written.value, rows, width);
  CatalogEntry* entry = cat_mut(db.catalog, written.value);
  // settle_entry leaves the id range alone, so the range of the source page is set here to cover
  // the rows that moved.
  entry->low = low;
  entry->high = high;
  return status_ok();
}

// One row page rewritten at the new width (steps kept in the order the
// header's invariants need: entries first, then the write).
Status rewrite_page(Database& db, TableRowMap& rowmap, const TableRecord& table, uint16_t column, uint32_t page,
                    Work& w) {
  Status s = read_table_page(db.file, db.catalog, page, kPageBytes, w.source);
  if (!s.ok()) return s;
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(w.source, kPageHeadBytes), &head);
  const uint32_t cell = column_cell_width(table, column, &head.levels, &head.blob_bits);
  const uint32_t width = row_image_width(table, &head.levels, &head.blob_bits);
  if (width <= cell) return status_of(ErrorCode::corrupted);
  // The table record already includes the new column, so the old width is found by subtraction:
  // width 40 with a cell of 8 means stored rows of 32.
  const uint32_t old_width = width - cell;
  const uint32_t slots = head.rows;
  // A page with rows must still have the old stride, so one already at the new width is refused
  // rather than widened twice. The stride of an empty page is not compared.
  if (slots > 0 && (head.stride != old_width || uint64_t{slots} * old_width > kPageRecordAreaBytes)) {
    return status_of(ErrorCode::corrupted);
  }
  const uint32_t capacity = std::min<uint32_t>(static_cast<uint32_t>(kPageRecordAreaBytes / width), 65535);

  // Read before any entry moves: the references change as rows are placed.
  const PageRefView refs = rowmap_page_refs(rowmap, page);
  for (uint32_t slot = 0; slot < slots; ++slot) {
    w.slots[slot] = kNoRow;
    if (kPageHeadBytes + (uint64_t{slot} + 1) * old_width > kPageBytes) continue;
    const PageRefLookup ref = page_ref_at(refs, slot);
    // A row the map still places in a deleted slot would be left pointing
    // at whatever the compaction puts there.
    if (w.source[kPageHeadBytes + uint64_t{slot} * old_width + kRowDeletedOffset] != 0) {
      if (ref.found) return status_of(ErrorCode::corrupted);
      continue;
    }
    if (ref.found) w.slots[slot] = ref.row;
  }

  const CatalogEntry* source_entry = cat_get(db.catalog, page);
  // Without a catalog entry the range is the empty one, low all ones and high 0.
  const uint64_t low = source_entry != nullptr ? source_entry->low : ~uint64_t{0};
  const uint64_t high = source_entry != nullptr ? source_entry->high : 0;
  start_page(w.destination, w.source, width);
  uint32_t kept = 0;
  uint32_t spilled = 0;
  uint32_t overflow_page = 0;
  // If 100 rows fit at the new width and 250 are live, the first 100 stay, the next 100 fill an
  // overflow page that is flushed when row 201 arrives, and the last 50 are flushed after the
  // loop.
  for (uint32_t slot = 0; slot < slots; ++slot) {
    const uint64_t row = w.slots[slot];
    if (row == kNoRow) continue;
    const uint8_t* from = w.source + kPageHeadBytes + uint64_t{slot} * old_width;
    const RowMapEntry* known = rowmap_get(rowmap, row);
    if (known == nullptr) return status_of(ErrorCode::corrupted);
    RowMapEntry entry = *known;
    if (kept < capacity) {
      copy_row_with_new_cell(from, old_width, w.destination + kPageHeadBytes + uint64_t{kept} * width, cell, column);
      // Rows before the first gap keep their slot and need no map update. If slot 1 of 0 to 3 is
      // dead, row 0 stays, while slots 2 and 3 become 1 and 2.
      if (kept != slot) {
        entry.page = page;
        entry.slot = static_cast<uint16_t>(kept);
        s = rowmap_set_entry(rowmap, row, entry);
        if (!s.ok()) return s;
      }
      ++kept;
      continue;
    }
    // Must come before the test for zero below: the flush resets the count, which makes that test
    // open the next overflow page for this same row.
    if (spilled == capacity) {
      s = flush_overflow_page(db, rowmap, w.overflow, overflow_page, spilled, width, low, high);
      if (!s.ok()) return s;
      spilled = 0;
    }
    if (spilled == 0) {
      // The destination already carries the source's layout, so it serves as the template.
      start_page(w.overflow, w.destination, width);
      // The page is added while still empty because the row entries set below need its number; its
      // rows reach the file with the flush.
      Outcome<uint32_t> added = catalog_add_page(db.file, db.header, db.catalog, w.overflow, table.id, kPageKindData);
      if (!added.status.ok()) return added.status;
      overflow_page = added.value;
    }
    copy_row_with_new_cell(from, old_width, w.overflow + kPageHeadBytes + uint64_t{spilled} * width, cell, column);
    entry.page = overflow_page;
    entry.slot = static_cast<uint16_t>(spilled);
    s = rowmap_set_entry(rowmap, row, entry);
    if (!s.ok()) return s;
    ++spilled;
  }
  if (spilled > 0) {
    s = flush_overflow_page(db, rowmap, w.overflow, overflow_page, spilled, width, low, high);
    if (!s.ok()) return s;
  }
  // Reached even when no row was kept, so an empty page also takes the new stride.
  set_page_rows(w.destination, kept);
  Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, page, w.destination);
  if (!written.status.ok()) return written.status;
  if (!rowmap_move_page(rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
  settle_entry(db.catalog, written.value, kept, width);
  return status_ok();
}

}  // namespace

uint32_t* catalog_table_pages(const CatalogHolder& holder, uint16_t table_id, uint32_t* count, bool* refused) {
  uint32_t* pages = nullptr;
  *refused = !catalog_list_pages(holder.current, kPageKindData, table_id, &pages, count).ok();
  return pages;
}

void copy_row_with_new_cell(const uint8_t* row, uint32_t old_width, uint8_t* destination, uint32_t new_cell_width,
                            uint16_t column) {
  // The copy includes the row head, so the new column's state has to be set after it. Old cells
  // keep their offsets: with an old width of 32 and a cell of 8, bytes 0 to 31 are copied and 32
  // to 39 zeroed.
  std::memcpy(destination, row, old_width);
  std::memset(destination + old_width, 0, new_cell_width);
  set_cell_state(kRowStatesBytes, destination + kRowStatesOffset, column, CellState::empty);
}

Status catalog_reset_page_ranges(CatalogHolder& holder, uint16_t table_id, bool reset_ids) {
  PageIterator it;
  uint32_t page = 0;
  page_iter_init(&it, holder, kPageKindData, table_id);
  while (page_iter_next(&it, &page)) {
    CatalogEntry* entry = cat_mut(holder, page);
    // Tested before anything is written through the entry. Entries reset earlier in the walk stay
    // reset on this return.
    if (cat_is_scratch(holder, entry)) return status_of(ErrorCode::out_of_memory);
    std::memset(entry->summary, 0, sizeof entry->summary);
    if (reset_ids) {
      entry->low = ~uint64_t{0};
      entry->high = 0;
    }
  }
  return status_ok();
}

uint64_t rowmap_count_live(const TableRowMap& rowmap) {
  const RowMapVersion* version = rowmap.version;
  if (version == nullptr) return 0;
  uint64_t live = 0;
  // Visits every covered row, so the cost grows with the row numbers handed out, not with the live
  // rows.
  for (uint64_t row = 0; row < version->covered; ++row) {
    const RowMapEntry* entry = rowmap_get(version, row);
    // Page 0 is the file's own: an entry naming it was never written.
    if (entry->page != kRowMapNoPage && entry->page != 0) ++live;
  }
  return live;
}

Status add_column(Database& database, TableRowMap& rowmap, const char* table_name, const char* column_name,
                  uint8_t storage_code, uint8_t flags, AddColumnProgress progress, void* context) {
  if (storage_code == kLinkCode || table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  TableRecord* table = schema_table_by_name(database.schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const uint16_t table_id = table->id;
  Status s = schema_add_column(&database.schema, table_name, column_name, storage_code);
  if (!s.ok()) return s;
  // Looked up again by id, since the schema may have moved its tables while adding the column.
  table = schema_table_by_id(database.schema, table_id);
  if (table == nullptr || table->column_count == 0) return status_of(ErrorCode::table_not_found);
  const uint16_t column = static_cast<uint16_t>(table->column_count - 1);
  // schema_add_column is not given the flags, so they are set here, before any page is rewritten.
  table->columns[column].flags = flags;

  Work w;
  uint32_t page_count = 0;
  bool refused = false;
  // Listed before any overflow page exists, so pages added during the rewrite, already at the new
  // width, are not visited. A null list is no failure by itself; refused tells that apart from a
  // table without pages.
  w.pages = catalog_table_pages(database.catalog, table_id, &page_count, &refused);
  w.source = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  w.destination = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  w.overflow = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  w.slots = static_cast<uint64_t*>(mem_alloc(kSlotTableRows * sizeof(uint64_t)));
  if (refused || w.source == nullptr || w.destination == nullptr || w.overflow == nullptr || w.slots == nullptr) {
    return status_of(ErrorCode::out_of_memory);
  }
  for (uint32_t i = 0; i < page_count; ++i) {
    const CatalogEntry* entry = cat_get(database.catalog, w.pages[i]);
    if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table_id) continue;
    // The schema may have grown its table array while pages were added.
    const TableRecord* current = schema_table_by_id(database.schema, table_id);
    if (current == nullptr) return status_of(ErrorCode::table_not_found);
    s = rewrite_page(database, rowmap, *current, column, w.pages[i], w);
    if (!s.ok()) return s;
    // Called after the page is done, so three pages report 1, 2 and 3 of 3. A 0 on the last one
    // still cancels, before the row map is saved.
    if (progress != nullptr && progress(context, "add_column", uint64_t{i} + 1, page_count) == 0) {
      return status_of(ErrorCode::cancelled);
    }
  }
  s = save_table_rowmap(database.file, database.header, database.catalog, rowmap, table_id);
  if (!s.ok()) return s;
  table = schema_table_by_id(database.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const ColumnRecord& last = table->columns[table->column_count - 1];
  // The walk starts afresh and so reaches the overflow pages too. Id ranges are emptied only when
  // the new column is itself the id, in any letter case such as "ID": its cells are all unset, so
  // no page holds an id yet.
  return catalog_reset_page_ranges(database.catalog, table_id,
                                   ascii_fold_equal(last.name, fixed_field_length(last.name, 64), "id", 2));
}

}  // namespace zeq
