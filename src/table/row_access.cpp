/*
 * Reads, updates and deletes single rows through a table's row map, which turns a row number into
 * a page and slot, and looks for duplicate column values by scanning pages. A change is made in a
 * page buffer, written with shadow_write_page, and the map is then pointed at the page number that
 * write returns. An update first works out the layout its values need and widens the page where
 * the head offers less, so that the row can be encoded in place. A delete marks the slot and moves
 * no other row. Callers may defer saving the map.
 */
#include "table/row_access.h"

#include <bit>
#include <cstring>

#include "core/le_fields.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/change_capture.h"
#include "table/page_buffer.h"
#include "table/row_widen.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/text_cells.h"
#include "table/tier_upgrades.h"
#include "table/unique_keys.h"

namespace zeq {
namespace {

// An entry can exist and still point at no page, so a null test alone does not tell whether the
// row is stored.
bool entry_has_row(const RowMapEntry* entry) { return entry != nullptr && entry->page != kRowMapNoPage; }

// Little-endian 16-bit number at the start of a value: bytes 0x34 0x12 give 0x1234. The caller
// makes sure that two bytes are there.
uint16_t value_prefix(const uint8_t* value) { return static_cast<uint16_t>(value[0] | (value[1] << 8)); }

// 10004 for a required column without value or a computed column with one.
Status check_required_and_computed(const TableRecord& table, const uint8_t* const* values, const uint8_t* states) {
  // State 0 means that a value is given. An update must therefore supply every required column,
  // also those it does not mean to change, and leave every computed column without a value.
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const uint8_t flags = table.columns[c].flags;
    if ((flags & kColumnFlagRequired) != 0 && states[c] != 0) return status_of(ErrorCode::invalid_value);
    if ((flags & kColumnFlagComputed) != 0 && states[c] == 0) return status_of(ErrorCode::invalid_value);
  }
  (void)values;
  return status_ok();
}

}  // namespace

// The sum wraps for the sixteen largest values of n (2^64 - 16 gives 0), and these are refused
// before the allocator sees them. Zero, wrap and refusal all give the same empty slice, so callers
// test only the data pointer.
MemSlice alloc_bytes(uint64_t n) {
  if (n == 0 || n + 16 < n) return MemSlice{0, nullptr};
  void* block = mem_alloc(n);
  if (block == nullptr) return MemSlice{0, nullptr};
  return MemSlice{n, block};
}

// The smallest layout that this row's own values ask for, whatever page it goes to. Columns past
// 63 are left out, as the blob bits and the column mask have one bit per column up to 63.
RowLayout pending_row_layout(const TableRecord& table, const uint8_t* const* values, const uint8_t* states) {
  RowLayout layout;
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (states[c] != 0 || values == nullptr || values[c] == nullptr) continue;
    if ((column.flags & kColumnFlagComputed) != 0) continue;
    if (column.type >= 4 && column.type <= 6) {
      // The level is capped at kTextMaxTier first and then raised to the type's own minimum. If
      // the length needs 1 and the type asks for 2, the result is 2; level 0 is the default and is
      // not stored.
      uint8_t level = text_tier_needed(value_prefix(values[c]));
      if (level > kTextMaxTier) level = kTextMaxTier;
      const uint8_t code_tier = text_code_tier(column.type);
      if (level < code_tier) level = code_tier;
      if (level > 0) layout.levels.set(c, level);
    } else if (column.type == code_of(ColumnType::blob) && value_prefix(values[c]) >= kBlobWideThreshold) {
      layout.blob_bits |= BlobLevelBits{1} << c;
    }
  }
  return layout;
}

// The columns whose values can change a row's layout, as a mask to be computed once and reused for
// many rows. With an integer, a text and a blob column in that order the mask is binary 110.
uint64_t layout_columns_of(const TableRecord& table) {
  uint64_t columns = 0;
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    const ColumnRecord& column = table.columns[c];
    if ((column.flags & kColumnFlagComputed) != 0) continue;
    if ((column.type >= 4 && column.type <= 6) || column.type == code_of(ColumnType::blob)) columns |= uint64_t{1} << c;
  }
  return columns;
}

// Gives the same layout as pending_row_layout but visits only the columns of the mask. The mask
// must come from layout_columns_of for this table, because neither the column index nor the
// computed flag is checked again here.
RowLayout pending_row_layout_of(const TableRecord& table, uint64_t layout_columns, const uint8_t* const* values,
                                const uint8_t* states) {
  RowLayout layout;
  if (values == nullptr) return layout;
  // Each round clears the lowest set bit: mask 110 yields column 1, leaves 100, yields column 2
  // and ends at 0.
  for (uint64_t bits = layout_columns; bits != 0; bits &= bits - 1) {
    const uint32_t c = static_cast<uint32_t>(std::countr_zero(bits));
    if (states[c] != 0 || values[c] == nullptr) continue;
    const uint8_t type = table.columns[c].type;
    if (type == code_of(ColumnType::blob)) {
      if (value_prefix(values[c]) >= kBlobWideThreshold) layout.blob_bits |= BlobLevelBits{1} << c;
      continue;
    }
    uint8_t level = text_tier_needed(value_prefix(values[c]));
    if (level > kTextMaxTier) level = kTextMaxTier;
    const uint8_t code_tier = text_code_tier(type);
    if (level < code_tier) level = code_tier;
    if (level > 0) layout.levels.set(c, level);
  }
  return layout;
}

// On entry the buffer must hold the image of *page; on success it holds the image of the page that
// *page then names. Columns are only widened, never narrowed, and one at a time. A failure part
// way leaves the upgrades already made in place, so the caller must not go on using its old page
// number.
Status widen_page_for_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                          TableRowMap& rowmap, uint16_t table_id, const TableRecord& table, const RowLayout& layout,
                          uint64_t follow_row, uint32_t* page, uint8_t* buffer) {
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    // The head is read again for each column because an upgrade in an earlier round has replaced
    // the buffer with a new image.
    DataPageHead head;
    read_data_page_head(std::span<const uint8_t>(buffer, kPageHeadBytes), &head);
    const uint8_t code = table.columns[c].type;
    Outcome<uint32_t> landed{status_ok(), *page};
    bool widened = false;
    if (code == code_of(ColumnType::blob) && blob_bit(layout.blob_bits, c) && !blob_bit(head.blob_bits, c)) {
      landed = upgrade_blob_level(file, header, holder, schema, rowmap, table_id, *page, c);
      widened = true;
    } else if (code >= 4 && code <= 6 && layout.levels.get(c) > head.levels.get(c)) {
      landed = upgrade_text_tier(file, header, holder, schema, rowmap, table_id, *page, c, layout.levels.get(c));
      widened = true;
    }
    if (!widened) continue;
    if (!landed.status.ok()) return landed.status;
    *page = landed.value;
    // An upgrade may put the row on another page than the one it reports, so the map decides where
    // a followed row is now. The value ~0 means that there is no row to follow, and the reported
    // page stands.
    if (follow_row != ~uint64_t{0}) {
      const RowMapEntry* entry = rowmap_get(rowmap, follow_row);
      if (!entry_has_row(entry)) return status_of(ErrorCode::not_found);
      *page = entry->page;
    }
    // Without this read the next round would compare against the old head, and the caller would
    // edit an image from before the upgrade.
    Status status = read_table_page(file, holder, *page, kPageBytes, buffer);
    if (!status.ok()) return status;
  }
  return status_ok();
}

// The view's row pointer leads into page_buffer, so the view holds only as long as the caller
// keeps that buffer unchanged. Failures are reported in view.status, with the row fields not
// filled in.
RowView read_row(FileRecord& file, const CatalogHolder& holder, const Schema& schema, const TableRowMap& rowmap,
                 uint16_t table_id, uint64_t row, uint8_t* page_buffer) {
  RowView view;
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (!entry_has_row(entry)) {
    // A row of a range that cannot be read is not a missing row.
    const Status range = entry == nullptr && rowmap.version != nullptr && row < rowmap.version->covered
                             ? rowmap_need_rows(rowmap.version, row, row + 1)
                             : status_ok();
    view.status = range.ok() ? status_of(ErrorCode::not_found) : range;
    return view;
  }
  if (page_buffer == nullptr) {
    view.status = status_of(ErrorCode::invalid_argument);
    return view;
  }
  const uint32_t page = entry->page;
  const uint16_t slot = entry->slot;
  view.status = read_table_page(file, holder, page, kPageBytes, page_buffer);
  if (!view.status.ok()) return view;
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) {
    view.status = status_of(ErrorCode::table_not_found);
    return view;
  }
  DataPageHead head;
  read_data_page_head(std::span<const uint8_t>(page_buffer, kPageHeadBytes), &head);
  const uint32_t width = checked_page_stride(*table, head);
  // The slot comes from the map and the row count from the page, so the two are checked against
  // each other before the row's address is formed.
  if (const char* fault = placed_row_fault(page_buffer, head.rows, width, slot)) [[unlikely]] {
    set_thread_last_error(ErrorCode::corrupted, "table %u: row %llu is placed at slot %u of page %u, which %s",
                          unsigned{table_id}, static_cast<unsigned long long>(row), unsigned{slot}, page, fault);
    view.status = status_of(ErrorCode::corrupted);
    return view;
  }
  // Rows lie back to back after the page head: slot 3 at width 100 starts 300 bytes past it. The
  // slot is widened to 64 bits before the multiplication.
  const uint8_t* image = page_buffer + kPageHeadBytes + uint64_t{slot} * width;
  view.row_length = width;
  view.row = image;
  view.row_width = width;
  view.blob_bits = head.blob_bits;
  view.page = page;
  view.slot = slot;
  return view;
}

// Success means that no live row holds the value; already_exists means that one does. Without an
// index to help, the cost is a read of every data page with live rows. An unreadable page fails
// the call, since it might hold the duplicate.
Status find_duplicate_value(FileRecord& file, const CatalogHolder& holder, const Schema& schema,
                            const TableRowMap& rowmap, uint16_t table_id, uint16_t column, const uint8_t* value,
                            uint32_t value_length, uint64_t excluded) {
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (column >= table->column_count) return status_of(ErrorCode::internal_error);
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  Status status = catalog_list_pages(holder.current, kPageKindData, table_id, &pages, &count);
  if (!status.ok()) return status;
  PageBuffer buffer;
  if (!buffer.ok()) {
    mem_free(pages);
    return status_of(ErrorCode::out_of_memory);
  }
  const ColumnRecord& col = table->columns[column];
  const bool exact = (col.flags & kColumnFlagExact) != 0;
  for (uint32_t i = 0; i < count && status.ok(); ++i) {
    const CatalogEntry* entry = cat_get(holder, pages[i]);
    // A page whose live count is 0 can hold no duplicate, so it is passed over without a read.
    if (entry == nullptr || entry->kind != kPageKindData || entry->owner != table_id || entry->rows == 0) continue;
    status = read_table_page(file, holder, pages[i], kPageBytes, buffer.data());
    if (!status.ok()) break;
    DataPageHead head;
    read_data_page_head(buffer.span(), &head);
    const uint32_t width = checked_page_stride(*table, head);
    if (width == 0) {
      status = status_of(ErrorCode::corrupted);
      break;
    }
    // head.rows counts slots, deleted ones included, so the deleted byte has to be tested for each
    // slot.
    for (uint32_t s = 0; s < head.rows; ++s) {
      const uint8_t* image = buffer.slot(s, width);
      if (image[kRowDeletedOffset] != 0) continue;
      // An updated row would otherwise match its own stored value. The slot is turned back into a
      // row number through the map, and only when there is a row to exclude.
      if (excluded != kNoExcludedRow) {
        PageRefLookup ref = rowmap_get_page_ref(rowmap, pages[i], static_cast<uint16_t>(s));
        if (ref.found && ref.row == excluded) continue;
      }
      CellView cell = read_row_cell(width, image, *table, &head.levels, column, &head.blob_bits);
      // A cell without a value matches nothing, so any number of rows may leave the column empty.
      if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) continue;
      if (cells_equal_bounded(col.type, exact, value, value_length, cell.data, cell.width)) {
        status = status_of(ErrorCode::already_exists);
        // This leaves only the slot loop; the outer loop then stops on the failed status, and the
        // page list is still freed below.
        break;
      }
    }
  }
  mem_free(pages);
  return status;
}

// Replaces the whole row, not single cells. The argument checks, the id check and the text check
// come before the first write, so an update they refuse changes neither pages nor map.
Status update_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema, TableRowMap& rowmap,
                  uint16_t table_id, uint64_t row, const uint8_t* const* values, const uint8_t* states,
                  uint16_t state_count, bool defer_save) {
  const RowMapEntry* found = rowmap_get(rowmap, row);
  if (!entry_has_row(found)) return status_of(ErrorCode::not_found);
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (states == nullptr || state_count != table->column_count) return status_of(ErrorCode::internal_error);
  Status status = check_required_and_computed(*table, values, states);
  if (!status.ok()) return status;

  uint32_t page = found->page;
  uint16_t slot = found->slot;
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  PageRewrite rewrite;
  status = read_page_for_rewrite(file, holder, page, buffer.data(), &rewrite);
  if (!status.ok()) return status;
  DataPageHead head;
  read_data_page_head(buffer.span(), &head);
  uint32_t width = checked_page_stride(*table, head);
  // The slot's end, not its start, must lie within the record area: slot 3 at width 100 needs 400
  // bytes.
  if (width == 0 || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) return status_of(ErrorCode::corrupted);

  const ColumnLookup id = find_id_column(*table);
  if (id.found && id.index < 64) {
    const uint8_t* stored = buffer.slot(slot, width);
    const bool stored_has = cell_state(kRowStatesBytes, stored + kRowStatesOffset, id.index) == CellState::value;
    const bool gives = states[id.index] == 0 && values != nullptr && values[id.index] != nullptr;
    // Both sides without an id count as unchanged; giving an id to a row that has none, or leaving
    // out a stored one, counts as a change. The bytes are compared only when both have one.
    bool same = gives == stored_has;
    if (same && gives) {
      const uint32_t offset = cell_offset(*table, id.index, &head.levels, &head.blob_bits);
      same = offset + 8 <= width && std::memcmp(values[id.index], stored + offset, 8) == 0;
    }
    if (!same) {
      set_thread_last_error(ErrorCode::invalid_argument,
                            "an id does not change: a row keeps the id it was given (reference 3.2)");
      return status_of(ErrorCode::invalid_argument);
    }
  }

  {
    const uint8_t* stored = buffer.slot(slot, width);
    // These cells point into the page buffer and use its present head, so they have to be used
    // before widening loads another image.
    const StoredRowCells kept{stored, width, &head.levels, &head.blob_bits};
    status = check_row_texts(*table, values, states, &kept);
    if (!status.ok()) return status;
  }

  // The capture needs the old row together with the head, slot and width that describe it. After
  // widening, the buffer no longer holds that image.
  if (change_capture_of(rowmap) != nullptr) capture_row_change(rowmap, row, buffer.data(), &head, table, slot, width);
  const RowLayout layout = pending_row_layout(*table, values, states);
  status = widen_page_for_row(file, header, holder, schema, rowmap, table_id, *table, layout, row, &page,
                              buffer.data());
  if (!status.ok()) return status;
  // Widening may have moved the row to another page and slot, and it reports only the page. Entry,
  // slot, head and width are therefore all taken afresh before the row is written.
  found = rowmap_get(rowmap, row);
  if (!entry_has_row(found)) return status_of(ErrorCode::not_found);
  page = found->page;
  slot = found->slot;
  read_data_page_head(buffer.span(), &head);
  width = checked_page_stride(*table, head);
  if (width == 0 || (uint64_t{slot} + 1) * width > kPageRecordAreaBytes) return status_of(ErrorCode::corrupted);

  // The row is encoded beside the page and copied into its slot only when encoding succeeds. The
  // slice is freed before the status is tested, so both outcomes release it.
  MemSlice encoded = alloc_bytes(width);
  if (encoded.data == nullptr) return status_of(ErrorCode::out_of_memory);
  auto* image = static_cast<uint8_t*>(encoded.data);
  status = encode_row(width, image, width, *table, &head.levels, values, states, state_count, &head.blob_bits);
  if (status.ok()) status = page_row_slot(kPageBytes, buffer.data(), slot, width, width, image);
  mem_free_slice(&encoded);
  if (!status.ok()) return status;

  Outcome<uint32_t> written = shadow_write_page(file, header, holder, page, buffer.data());
  end_page_rewrite(&rewrite);
  if (!written.status.ok()) return written.status;
  // The write may land on a new page number, so all the map's references to the old page are
  // moved, not just this row's; its neighbours on the page have moved with it.
  if (!rowmap_move_page(rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
  RowMapEntry entry;
  entry.page = written.value;
  entry.slot = slot;
  status = rowmap_set_entry(rowmap, row, entry);
  if (!status.ok()) return status;
  // The row's cells have changed, so the summary bytes kept for the page are cleared.
  std::memset(cat_mut(holder, written.value)->summary, 0, sizeof(CatalogEntry::summary));
  // With defer_save the change to the map stays in memory, and the caller has to save the map
  // itself, for example once after a run of updates.
  if (!defer_save) return save_table_rowmap(file, header, holder, rowmap, table_id);
  return status_ok();
}

// The slot stays in the page and is only marked, so the slots of the other rows remain valid. The
// row's map entry is cleared last, after the page has been written.
Status delete_row(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap, Schema& schema,
                  uint16_t table_id, uint64_t row, bool defer_save) {
  const RowMapEntry* found = rowmap_get(rowmap, row);
  if (!entry_has_row(found)) return status_of(ErrorCode::not_found);
  const uint32_t page = found->page;
  const uint16_t slot = found->slot;
  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  PageRewrite rewrite;
  Status status = read_page_for_rewrite(file, holder, page, buffer.data(), &rewrite);
  if (!status.ok()) return status;
  const TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  DataPageHead head;
  read_data_page_head(buffer.span(), &head);
  const uint32_t width = checked_page_stride(*table, head);
  if (width == 0) return status_of(ErrorCode::corrupted);
  // A slot past the page's rows is not a row of it (a forged entry).
  if (slot >= head.rows) return status_of(ErrorCode::corrupted);
  // Taken before the mark is set, so that the captured row is still the live one.
  if (change_capture_of(rowmap) != nullptr) capture_row_change(rowmap, row, buffer.data(), &head, table, slot, width);

  status = mark_row_deleted(kPageBytes, buffer.data(), slot, width);
  if (!status.ok()) return status;
  Outcome<uint32_t> written = shadow_write_page(file, header, holder, page, buffer.data());
  end_page_rewrite(&rewrite);
  if (!written.status.ok()) return written.status;
  CatalogEntry* entry = cat_mut(holder, written.value);
  // The catalog counts live and dead rows apart: 10 live and 2 dead become 9 and 3. The test keeps
  // a count of 0 from wrapping round.
  if (entry->rows != 0) --entry->rows;
  ++entry->dead;
  if (!rowmap_move_page(rowmap, page, written.value)) return status_of(ErrorCode::out_of_memory);
  status = rowmap_clear_entry(rowmap, row);
  if (!status.ok()) return status;
  if (!defer_save) {
    status = save_table_rowmap(file, header, holder, rowmap, table_id);
    if (!status.ok()) return status;
  }
  // Has to follow the clearing of the entry, or the row just deleted would still count and the
  // table would never look empty.
  reset_next_id_if_empty(schema, rowmap, table_id);
  return status_ok();
}

// Sets one byte and nothing else; the catalog counts and the map are left to the caller. Marking a
// slot twice does no harm. The slot is checked against the record area, not against the page's row
// count.
Status mark_row_deleted(uint64_t buffer_length, uint8_t* page, uint16_t slot, uint32_t row_width) {
  if (page == nullptr || buffer_length < kPageBytes || row_width == 0 ||
      (uint64_t{slot} + 1) * row_width > kPageRecordAreaBytes) {
    return status_of(ErrorCode::internal_error);
  }
  page[kPageHeadBytes + uint64_t{slot} * row_width + kRowDeletedOffset] = 1;
  return status_ok();
}

// Lets ids start at 1 again once the table has no rows. True means that the schema record was
// changed; an empty table whose next id is already 1 gives false. Only the record in memory is
// touched here.
bool reset_next_id_if_empty(Schema& schema, const TableRowMap& rowmap, uint16_t table_id) {
  const RowMapVersion* version = rowmap.version;
  // A map without a version has no entries to look at and counts as empty.
  if (version != nullptr) {
    // Every entry with a data page has a page reference, so a non-zero count
    // answers at once; only an empty-looking map is walked, for entries
    // never written (page 0).
    if (version->references != 0) return false;
    for (uint64_t r = 0; r < version->covered; ++r) {
      if (rowmap_get(version, r)->page != kRowMapNoPage) return false;
    }
  }
  TableRecord* table = schema_table_by_id(schema, table_id);
  if (table == nullptr || table->next_id <= 1) return false;
  table->next_id = 1;
  return true;
}

}  // namespace zeq
