/*
 * Removes a column from a table by changing the schema first and then rewriting the table's data
 * pages in the narrower row layout. A private copy of the old table record supplies the old cell
 * widths, because the live record already describes the new layout by the time pages are read.
 * Each page is read, rebuilt in a second buffer and written under a new number, with the row map
 * and the catalog entry updated to match. Page ranges are reset and the row map saved only after
 * the last page has moved.
 */
#include "mutation/column_drop.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/column_add.h"
#include "mutation/unique_junctions.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_entry.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Owns the array the catalog listing hands over and frees it on every return path. Copying is
// deleted because two owners would free it twice.
struct PageList {
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  PageList() = default;
  PageList(const PageList&) = delete;
  PageList& operator=(const PageList&) = delete;
  ~PageList() { mem_free(pages); }
};

// The table's data pages as they stand now: the rewrite moves pages to new
// numbers, which a live iterator could meet a second time.
bool list_table_pages(const CatalogHolder& holder, uint16_t table_id, PageList* out) {
  return catalog_list_pages(holder.current, kPageKindData, table_id, &out->pages, &out->count).ok();
}

// Two bits per column, four columns to a byte: column 5 lies in byte 1, bits 2 and 3.
uint8_t state_at(const uint8_t* states, uint32_t column) {
  return static_cast<uint8_t>((states[column / 4] >> (2 * (column % 4))) & 3);
}

// Clears the column's two bits before setting them, leaving the other three columns of the byte
// alone. The state must be 0 to 3, or it would spill into a neighbour.
void put_state(uint8_t* states, uint32_t column, uint8_t state) {
  const uint32_t shift = 2 * (column % 4);
  states[column / 4] = static_cast<uint8_t>((states[column / 4] & ~(3u << shift)) | (uint32_t{state} << shift));
}

// Position p taken out of a layout: entries above it move down one, the
// freed top entry is empty.
void drop_layout_position(const DataPageHead& from, uint16_t p, uint16_t old_count, DataPageHead* to) {
  to->levels = TextLevelMap{};
  to->blob_bits = 0;
  for (uint32_t c = 0; c < old_count && c < 64; ++c) {
    if (c == p) continue;
    // Dropping position 2 of 5 keeps 0 and 1, moves 3 to 2 and 4 to 3, and leaves entry 4 as
    // initialised.
    const uint32_t l = c < p ? c : c - 1;
    to->levels.set(l, from.levels.get(c));
    if (blob_bit(from.blob_bits, c)) to->blob_bits |= BlobLevelBits{1} << l;
  }
}

// A table record with its own column array, which must outlive the page rewrite.
struct ColumnCopy {
  TableRecord table{};
  ~ColumnCopy() { mem_free(table.columns); }
};

bool copy_table_record(const TableRecord& from, ColumnCopy* out) {
  out->table = from;
  // The struct assignment also copied the schema's array pointer. It is cleared at once so that a
  // failed allocation cannot make the destructor free the schema's own array.
  out->table.columns = nullptr;
  if (from.column_count == 0) return true;
  const uint64_t bytes = uint64_t{from.column_count} * sizeof(ColumnRecord);
  out->table.columns = static_cast<ColumnRecord*>(mem_alloc(bytes));
  if (out->table.columns == nullptr) return false;
  std::memcpy(static_cast<void*>(out->table.columns), from.columns, bytes);
  return true;
}

}  // namespace

// Expects the schema to be changed already: old_table gives the layout on disk, new_table the one
// to write, and dropped is a position in the old one. Pages finished before an error or a cancel
// are not put back here.
Status rewrite_pages_without_column(Database& db, TableRowMap& rowmap, uint16_t table_id, const TableRecord& old_table,
                                    const TableRecord& new_table, uint16_t dropped, uint16_t old_count,
                                    ProgressCheck progress, void* context, const char* stage) {
  auto* source = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  auto* target = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  struct Freer {
    uint8_t* a;
    uint8_t* b;
    ~Freer() {
      mem_free(a);
      mem_free(b);
    }
  } freer{source, target};
  PageList list;
  if (source == nullptr || target == nullptr || !list_table_pages(db.catalog, table_id, &list)) {
    return status_of(ErrorCode::out_of_memory);
  }
  for (uint32_t i = 0; i < list.count; ++i) {
    const uint32_t page = list.pages[i];
    const CatalogEntry* listed = cat_get(db.catalog, page);
    // The list is a snapshot, so each number is checked again and skipped unless it is still a
    // data page of this table.
    if (listed == nullptr || listed->kind != kPageKindData || listed->owner != table_id) continue;
    Status s = read_table_page(db.file, db.catalog, page, kPageBytes, source);
    if (!s.ok()) return s;
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(source, kPageBytes), &head);
    DataPageHead fresh;
    drop_layout_position(head, dropped, old_count, &fresh);
    const uint32_t old_width = row_image_width(old_table, &head.levels, &head.blob_bits);
    const uint64_t slots = head.rows;
    // The stored stride must equal the width computed from the old record, and all rows must fit
    // the record area; this bounds the slot reads below. A page without rows has no stride to
    // check.
    if (old_width == 0 || (slots > 0 && (head.stride != old_width || slots * old_width > kPageRecordAreaBytes))) {
      return status_of(ErrorCode::corrupted);
    }
    const uint32_t new_width = row_image_width(new_table, &fresh.levels, &fresh.blob_bits);
    std::memset(target, 0, kPageBytes);
    fresh.rows = head.rows;
    fresh.stride = new_width;
    fresh.check_word = head.check_word;
    write_data_page_head(std::span<uint8_t>(target, kPageBytes), fresh);
    uint32_t live = 0;
    for (uint64_t slot = 0; slot < slots; ++slot) {
      // Every slot keeps its number, deleted ones included, so the row map needs only the page's
      // new number and no change per row.
      const uint8_t* from = source + kPageHeadBytes + slot * old_width;
      uint8_t* to = target + kPageHeadBytes + slot * new_width;
      to[kRowDeletedOffset] = from[kRowDeletedOffset];
      to[kRowSummaryOffset] = from[kRowSummaryOffset];
      if (from[kRowDeletedOffset] == 0) ++live;
      uint32_t old_offset = kRowHeadBytes;
      uint32_t new_offset = kRowHeadBytes;
      for (uint16_t m = 0; m < old_count; ++m) {
        const uint32_t old_cell = column_cell_width(old_table, m, &head.levels, &head.blob_bits);
        // The old offset advances past the dropped cell while the new one stands still. With cells
        // of 4, 8 and 2 bytes and the middle one dropped, the third is read at 12 and written at
        // 4, both past the row head.
        if (m == dropped) {
          old_offset += old_cell;
          continue;
        }
        const uint16_t l = m < dropped ? m : static_cast<uint16_t>(m - 1);
        if (m < 64) put_state(to + kRowStatesOffset, l, state_at(from + kRowStatesOffset, m));
        const uint32_t new_cell = column_cell_width(new_table, l, &fresh.levels, &fresh.blob_bits);
        // Copies the smaller of the two widths, so neither cell is overrun; any wider remainder
        // stays zero from the memset.
        std::memcpy(to + new_offset, from + old_offset, old_cell < new_cell ? old_cell : new_cell);
        old_offset += old_cell;
        new_offset += new_cell;
      }
    }
    Outcome<uint32_t> written = shadow_write_page(db.file, db.header, db.catalog, page, target);
    if (!written.status.ok()) return written.status;
    // The write returns the number the page now has, and the row map must follow it or it would
    // still point at the old page.
    if (!rowmap_move_page(rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
    CatalogEntry* entry = cat_mut(db.catalog, written.value);
    // A scratch entry is reported as out of memory before any count is stored in it.
    if (cat_is_scratch(db.catalog, entry)) return status_of(ErrorCode::out_of_memory);
    entry->rows = live;
    entry->dead = static_cast<uint32_t>(slots - live);
    // Deleted rows still occupy their slots, so free space is reckoned from all slots and not from
    // the live ones.
    entry->free = static_cast<uint32_t>(kPageRecordAreaBytes - slots * new_width);
    if (progress != nullptr && progress(context, stage, i + 1, list.count) == 0) {
      return status_of(ErrorCode::cancelled);
    }
  }
  return status_ok();
}

Status drop_column(Database& db, TableRowMap& rowmap, const char* table_name, const char* column_name,
                   ProgressCheck progress, void* context) {
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  const TableRecord* table = schema_table_by_name(db.schema, table_name);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (column_name == nullptr || table->column_count == 0) return status_of(ErrorCode::column_not_found);
  const ColumnLookup found = find_column_by_name(*table, column_name);
  if (!found.found) return status_of(ErrorCode::column_not_found);
  const uint16_t position = found.index;
  const ColumnRecord& column = table->columns[position];
  if (column.type == code_of(ColumnType::link)) return status_of(ErrorCode::invalid_argument);
  // Taken before the schema changes, since the page rewrite needs the dropped column's type and
  // width.
  ColumnCopy old;
  if (!copy_table_record(*table, &old)) return status_of(ErrorCode::out_of_memory);
  const uint16_t table_id = table->id;
  const uint16_t old_count = table->column_count;
  const uint16_t name_length = fixed_field_length(column.name, 64);
  // Both comparisons and the name copy come before the removal because column refers into the
  // schema's own array.
  const bool was_sort = ascii_fold_equal(table->sort_column, fixed_field_length(table->sort_column, 64), column.name,
                                         name_length);
  const bool was_id = ascii_fold_equal(column.name, name_length, "id", 2);
  char name[65] = {};
  std::memcpy(name, column.name, name_length);
  Status s = schema_remove_column(&db.schema, table_name, name);
  if (!s.ok()) return s;
  // Looked up again by id, since the pointer fetched before the removal is not relied on
  // afterwards.
  TableRecord* changed = schema_table_by_id(db.schema, table_id);
  if (changed == nullptr) return status_of(ErrorCode::table_not_found);
  if (was_sort) std::memset(changed->sort_column, 0, sizeof changed->sort_column);
  // Without its column an id rule would number nothing.
  if (was_id) changed->id_rule = kIdRuleNone;
  unique_mask_drop_bit(&changed->unique_group, position);
  schema_shift_junction_columns(db.schema, table_id, position);
  changed = schema_table_by_id(db.schema, table_id);
  if (changed == nullptr) return status_of(ErrorCode::table_not_found);
  // From the removal onwards an error returns with the schema already changed; nothing in this
  // function restores it.
  s = rewrite_pages_without_column(db, rowmap, table_id, old.table, *changed, position, old_count, progress, context,
                                   "drop_column");
  if (!s.ok()) return s;
  s = catalog_reset_page_ranges(db.catalog, table_id, was_id);
  if (!s.ok()) return s;
  // Saved last, so that the stored map holds every page move made by the rewrite.
  return save_table_rowmap(db.file, db.header, db.catalog, rowmap, table_id);
}

}  // namespace zeq
