/*
 * Adds and removes source-target pairs in a transaction's batch, and tests pages for blob cells
 * above capacity. A pair lives in three places that must agree: a slot in a junction page, an
 * entry in the junction table's row map, and the counts and ranges of the page's catalog entry.
 * Both pair operations find a source's pages through the catalog's ranges, call txn_touch_table
 * before changing a pair, and then update all three. Slots are appended or marked dead but never
 * moved, so the page and slot kept in a row map entry stay valid.
 */
#include "rows/junction_pairs.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "handle/write_batch.h"
#include "mutation/junction_pairs.h"
#include "rows/row_write_core.h"
#include "schema/row_image.h"
#include "storage/catalog_pages.h"
#include "storage/catalog_version.h"
#include "storage/page_codec.h"
#include "storage/shadow_commit.h"
#include "table/junction_readers.h"
#include "table/page_minmax.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

// Null when the batch does not hold the page; the image otherwise belongs to the batch and must
// not be freed by the caller.
uint8_t* held_image(TxnState& txn, uint32_t page) { return batch_held_image(txn.batch, page); }

bool listed(const uint64_t* targets, uint32_t count, uint64_t target) {
  for (uint32_t i = 0; i < count; ++i) {
    if (targets[i] == target) return true;
  }
  return false;
}

// The row number whose entry names the page and slot: the page's reference
// list, else a linear walk.
void clear_pair_entry(TableRowMap& rowmap, uint32_t page, uint16_t slot) {
  // The reference found for the page and slot is only a hint: it is used if the row's entry still
  // names both. Otherwise every covered row is tried, which costs time in proportion to the row
  // map. With no version or no match nothing is cleared.
  const RowMapVersion* version = rowmap.version;
  if (version == nullptr) return;
  const PageRefLookup ref = rowmap_get_page_ref(rowmap, page, slot);
  if (ref.found) {
    const RowMapEntry* entry = rowmap_get(version, ref.row);
    if (entry != nullptr && entry->page == page && entry->slot == slot) {
      expect_success(rowmap_clear_entry(rowmap, ref.row));
      return;
    }
  }
  for (uint64_t r = 0; r < version->covered; ++r) {
    const RowMapEntry* entry = rowmap_get(version, r);
    if (entry->page == page && entry->slot == slot) {
      expect_success(rowmap_clear_entry(rowmap, r));
      return;
    }
  }
}

// Bytes left for pairs after the given number of slots. Dead slots count too, as they are not
// reused. At the slot limit the answer is 0, which also keeps the subtraction from going below
// zero.
uint32_t pair_room(uint32_t slots) {
  return slots < kJunctionSlotLimit ? static_cast<uint32_t>(kPageRecordAreaBytes - uint64_t{kJunctionRowBytes} * slots)
                                    : 0;
}

// Whether a live pair of the source in the pages that may hold it names the
// target (10003), and how many live pairs the source has. Pages the batch
// holds are read from the batch, others through one scratch buffer.
Status count_source_pairs(TxnState& txn, uint16_t junction_table, uint64_t source, uint64_t target, uint64_t* held) {
  *held = 0;
  // The ranges only narrow the search: a candidate page may hold no pair of this source, so each
  // slot is still compared.
  Outcome<PageList> pages = minmax_candidate_pages(*txn.holder, junction_table, kPageKindJunction, kRangeSideFirst,
                                                   source, source);
  if (!pages.status.ok()) return pages.status;
  uint8_t* scratch = nullptr;
  Status status;
  for (uint32_t p = 0; p < pages.value.count && status.ok(); ++p) {
    const uint8_t* image = held_image(txn, pages.value.pages[p]);
    if (image == nullptr) {
      // Allocated on the first page that the batch does not hold and reused for the rest. Counting
      // only reads, so these pages are not put into the batch.
      if (scratch == nullptr) scratch = static_cast<uint8_t*>(mem_alloc(kBatchPageBytes));
      if (scratch == nullptr) {
        status = status_of(ErrorCode::out_of_memory);
        break;
      }
      status = read_table_page(*txn.file, *txn.holder, pages.value.pages[p], kBatchPageBytes, scratch);
      if (!status.ok()) break;
      image = scratch;
    }
    const uint32_t slots = junction_slot_count(image);
    for (uint32_t s = 0; s < slots; ++s) {
      const JunctionSlot pair = junction_slot_at(image, s);
      if (!pair.live || pair.source != source) continue;
      if (pair.target == target) {
        status = status_of(ErrorCode::already_exists);
        // Leaves only the slot loop; the page loop then ends because its condition tests the
        // status, and the buffer and list are freed below.
        break;
      }
      ++*held;
    }
  }
  mem_free(scratch);
  page_list_free(&pages.value);
  return status;
}

// A junction page of the batch with room for one more pair: a candidate
// page (loaded into the batch), else a new page. The image stays owned by
// the batch.
Status junction_page_with_room(TxnState& txn, uint16_t junction_table, uint32_t* page_out, uint8_t** image_out) {
  WriteBatch& batch = txn.batch;
  // There is no step in the loop header: a dropped candidate is replaced by the last one, so the
  // same index has to be looked at again.
  for (uint32_t i = 0; i < batch.candidate_count;) {
    PageCandidate& c = batch.candidates[i];
    if (c.table != junction_table || c.kind != kPageKindJunction) {
      ++i;
      continue;
    }
    const CatalogEntry* entry = cat_get(*txn.holder, c.page);
    uint8_t* image = nullptr;
    // The catalog is asked first, which avoids loading a page that has changed owner or kind or
    // has no room.
    if (entry != nullptr && entry->kind == kPageKindJunction && entry->owner == junction_table &&
        entry->free >= kJunctionRowBytes) {
      image = batch_load_page(txn, junction_table, c.page);
    }
    // The page's own slot count decides, since the catalog's free figure can be out of step with
    // it.
    if (image != nullptr && pair_room(load_u16_le(kBatchPageBytes, image, 0)) >= kJunctionRowBytes) {
      *page_out = c.page;
      *image_out = image;
      return status_ok();
    }
    if (image != nullptr) {
      // The page turned out to be full, so its free figure is set to 0 and later searches pass
      // over it without loading it.
      CatalogEntry* stale = cat_mut(*txn.holder, c.page);
      if (stale != nullptr) stale->free = 0;
    }
    batch.candidates[i] = batch.candidates[batch.candidate_count - 1];
    --batch.candidate_count;
  }
  auto* image = static_cast<uint8_t*>(mem_alloc(kBatchPageBytes));
  if (image == nullptr) return status_of(ErrorCode::out_of_memory);
  std::memset(image, 0, kBatchPageBytes);
  // The head holds the slot count in its first 2 bytes, left at 0 here, and the row width from
  // byte 2.
  store_u32_le(kBatchPageBytes, image, 2, kJunctionRowBytes);
  Outcome<uint32_t> added = catalog_add_page(*txn.file, *txn.header, *txn.holder, image, junction_table,
                                             kPageKindJunction);
  if (!added.status.ok()) {
    // The image is still owned here until batch_put_page takes it, so this failure has to free it.
    // After that call the batch owns it, and the later error return must not.
    mem_free(image);
    return added.status;
  }
  CatalogEntry* entry = cat_mut(*txn.holder, added.value);
  entry->free = static_cast<uint32_t>(kPageRecordAreaBytes);
  entry->rows = 0;
  batch_put_page(txn, added.value, junction_table, kBatchPageBytes, image);
  Status status = add_candidate_page(txn, junction_table, kPageKindJunction, added.value, TextLevelMap{}, 0, 0);
  if (!status.ok()) return status;
  *page_out = added.value;
  *image_out = image;
  return status_ok();
}

}  // namespace

// Adds one pair and returns the row number it received. Refusals come in order: a transaction not
// ready, a target without a stored row, a pair that exists, then a source at its limit. A repeated
// pair is thus reported as existing even when the source is also full.
Outcome<uint64_t> junction_batch_add_pairs(TxnState& txn, TableRowMap& rowmap, uint16_t junction_table, uint64_t source,
                                           uint64_t target, const TableRowMap& target_rowmap, uint32_t max_links) {
  if (txn.open == 0 || txn.file == nullptr || txn.header == nullptr || txn.holder == nullptr) {
    return {status_of(ErrorCode::wrong_state), 0};
  }
  const RowMapEntry* target_entry = rowmap_get(target_rowmap, target);
  // A row map entry may exist without a stored row; both kRowMapNoPage and page 0 mean that the
  // target is not there.
  if (target_entry == nullptr || target_entry->page == kRowMapNoPage || target_entry->page == 0) {
    return {status_of(ErrorCode::not_found), 0};
  }
  uint64_t held = 0;
  Status status = count_source_pairs(txn, junction_table, source, target, &held);
  if (!status.ok()) return {status, 0};
  // A limit of 0 means none. With max_links 3, a source holding 3 live pairs is refused and one
  // holding 2 may take another. Dead pairs were not counted.
  if (max_links != 0 && held >= max_links) return {status_of(ErrorCode::invalid_value), 0};
  // The row map is listed for the commit before the pair goes in.
  status = txn_touch_table(txn, junction_table);
  if (status.ok()) status = note_written_table(txn, junction_table, kPageKindJunction, kJunctionRowBytes);
  uint32_t page = 0;
  uint8_t* image = nullptr;
  if (status.ok()) status = junction_page_with_room(txn, junction_table, &page, &image);
  if (!status.ok()) return {status, 0};
  // The count before the append is the index of the new slot: a page with 4 slots puts the pair in
  // slot 4. It must be read before junction_append_slot.
  const uint16_t slot = load_u16_le(kBatchPageBytes, image, 0);
  // The row map takes the pair first: refused, the page is left untouched.
  RowMapEntry row;
  row.page = page;
  row.slot = slot;
  Outcome<uint64_t> added = rowmap_add_row(rowmap, row);
  if (!added.status.ok()) return added;
  junction_append_slot(image, source, target);
  batch_put_page(txn, page, junction_table, kBatchPageBytes, image);  // marks the slot dirty
  CatalogEntry* entry = cat_mut(*txn.holder, page);
  if (entry != nullptr) {
    ++entry->rows;
    // Computed from all slots, including the new one, so for slot 4 it is the room after 5.
    entry->free = pair_room(uint32_t{slot} + 1);
    // Without this, the range search could skip the page, and a later duplicate check or removal
    // for this source would miss the pair.
    junction_widen_ranges(*entry, source, target);
  }
  ++txn.pairs_added;
  return added;
}

// Removes live pairs of one source and returns how many went. With remove_listed set, the listed
// targets go; with it 0, all but the listed ones go. For targets 5, 6 and 7 and the list 6, the
// first removes 6 and the second removes 5 and 7. A null list with remove_listed 0 removes every
// pair of the source.
Outcome<uint32_t> junction_batch_remove_pairs(TxnState& txn, TableRowMap& rowmap, uint16_t junction_table,
                                              uint64_t source, const uint64_t* targets, uint32_t target_count,
                                              uint8_t remove_listed) {
  if (txn.open == 0) return {status_of(ErrorCode::wrong_state), 0};
  if (target_count > 0 && targets == nullptr) return {status_of(ErrorCode::internal_error), 0};
  // Nothing is listed, so there is nothing to remove; this is a success with count 0.
  if (targets == nullptr && remove_listed != 0) return {status_ok(), 0};
  Outcome<PageMinMaxSet> ranges = load_page_minmax(*txn.holder, junction_table, kPageKindJunction, kRangeSideFirst);
  if (!ranges.status.ok()) return {ranges.status, 0};
  Outcome<PageList> pages = minmax_pages_in_range(ranges.value, source, source);
  page_minmax_free(&ranges.value);
  if (!pages.status.ok()) return {pages.status, 0};
  // The row map is listed for the commit before any pair goes: a 257th
  // table is refused with every pair in place.
  Status status = pages.value.count > 0 ? txn_touch_table(txn, junction_table) : status_ok();
  if (!status.ok()) {
    page_list_free(&pages.value);
    return {status, 0};
  }
  uint32_t removed = 0;
  for (uint32_t p = 0; p < pages.value.count && status.ok(); ++p) {
    const uint32_t page = pages.value.pages[p];
    uint8_t* image = held_image(txn, page);
    // Tracks who owns the image. While false, the buffer belongs to this loop and is freed at its
    // end; once the page is put, the batch owns it.
    bool in_batch = image != nullptr;
    if (image == nullptr) {
      image = static_cast<uint8_t*>(mem_alloc(kBatchPageBytes));
      if (image == nullptr) {
        status = status_of(ErrorCode::out_of_memory);
        break;
      }
      status = read_table_page(*txn.file, *txn.holder, page, kBatchPageBytes, image);
      if (!status.ok()) {
        mem_free(image);
        break;
      }
    }
    uint32_t rows = load_u16_le(kBatchPageBytes, image, 0);
    const uint32_t fit = static_cast<uint32_t>(kPageRecordAreaBytes / kJunctionRowBytes);
    // The count comes from the page, so it is capped at what the record area can hold; the loop
    // then cannot run past the image.
    if (rows > fit) rows = fit;
    uint32_t here = 0;
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* row = image + kPageHeadBytes + uint64_t{r} * kJunctionRowBytes;
      if (row[0] != 0 || load_u64_le(kJunctionRowBytes, row, kJunctionFirstOffset) != source) continue;
      const bool remove = targets != nullptr ? listed(targets, target_count,
                                                      load_u64_le(kJunctionRowBytes, row, kJunctionSecondOffset)) ==
                                                   (remove_listed != 0)
                                             : remove_listed == 0;
      if (!remove) continue;
      // A page read from the file joins the batch only at its first removal, so pages without a
      // match do not become part of the write.
      if (!in_batch) {
        batch_put_page(txn, page, junction_table, kBatchPageBytes, image);
        in_batch = true;
      }
      // A first byte other than 0 marks the slot dead. The slot stays in place, so the numbers of
      // the slots after it do not change.
      row[0] = 1;
      CatalogEntry* entry = cat_mut(*txn.holder, page);
      if (entry != nullptr) {
        if (entry->rows > 0) --entry->rows;
        ++entry->dead;
      }
      clear_pair_entry(rowmap, page, static_cast<uint16_t>(r));
      ++here;
    }
    if (here > 0) batch_put_page(txn, page, junction_table, kBatchPageBytes, image);  // dirty
    if (!in_batch) mem_free(image);
    removed += here;
  }
  page_list_free(&pages.value);
  if (!status.ok()) return {status, removed};
  txn.pairs_removed += static_cast<int32_t>(removed);
  return {status_ok(), removed};
}

// True when some live row of the page has a value in the given blob column whose leading 16-bit
// number is above kBlobCapacity. A null page, a column out of range or of another type, and a row
// width of 0 all give false.
bool page_needs_blob_level(const uint8_t* page, const TableRecord& table, const TextLevelMap& levels,
                           BlobLevelBits blob_bits, uint16_t column, uint32_t row_width) {
  if (page == nullptr || column >= table.column_count || table.columns[column].type != code_of(ColumnType::blob) ||
      row_width == 0) {
    return false;
  }
  const uint32_t rows = load_u16_le(kPageHeadBytes, page, 0);
  if (rows == 0) return false;
  // Levels and blob bits affect cell widths, so the offset and width must be computed with those
  // the page was written with.
  const uint32_t offset = cell_offset(table, column, &levels, &blob_bits);
  const uint32_t width = column_cell_width(table, column, &levels, &blob_bits);
  // The cell must hold the 2 bytes read below and end inside the row.
  if (width < 2 || uint64_t{offset} + width > row_width) return false;
  // Stops at the first row that would end beyond the record area, whatever count the page states.
  for (uint32_t r = 0; r < rows && (uint64_t{r} + 1) * row_width <= kPageRecordAreaBytes; ++r) {
    const uint8_t* row = page + kPageHeadBytes + uint64_t{r} * row_width;
    // Dead rows and cells without a value are passed over, since their bytes do not state a blob
    // length.
    if (row[0] != 0 || cell_state(kRowStatesBytes, row + kRowStatesOffset, column) != CellState::value) continue;
    if (load_u16_le(width, row + offset, 0) > kBlobCapacity) return true;
  }
  return false;
}

}  // namespace zeq
