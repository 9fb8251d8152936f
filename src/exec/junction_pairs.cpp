/*
 * Works on junction rows and blob cells directly in page images. Removing pairs uses the page
 * ranges to find candidate pages, takes each image from the transaction's batch or from the file,
 * marks matching rows dead, and keeps the catalog counts and row map in step with those marks. A
 * changed image is handed to the batch, so later steps of the same transaction find it there.
 * Separately, a read-only scan tells whether a page holds a blob cell whose leading 16-bit number
 * exceeds kBlobCapacity.
 */
#include "exec/junction_pairs.h"

#include "core/le_fields.h"
#include "core/memory.h"
#include "handle/write_batch.h"
#include "schema/row_image.h"
#include "storage/catalog_version.h"
#include "storage/page_codec.h"
#include "table/junction_readers.h"
#include "table/page_minmax.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

uint8_t* held_image(TxnState& txn, uint32_t page) {
  WriteBatch& batch = txn.batch;
  // Searches from the newest slot back, so if a page was put more than once the latest image wins.
  for (uint32_t i = batch.slot_count; i > 0; --i) {
    if (batch.slot_page_numbers[i - 1] == page && batch.slot_pages[i - 1] != nullptr) return batch.slot_pages[i - 1];
  }
  return nullptr;
}

bool listed(const uint64_t* targets, uint32_t count, uint64_t target) {
  for (uint32_t i = 0; i < count; ++i) {
    if (targets[i] == target) return true;
  }
  return false;
}

// The row number whose entry names the page and slot (a linear walk).
void clear_pair_entry(TableRowMap& rowmap, uint32_t page, uint16_t slot) {
  // Clears the first matching entry and stops. The walk covers the whole map in the worst case and
  // is repeated for each removed pair.
  const RowMapVersion* version = rowmap.version;
  if (version == nullptr) return;
  for (uint64_t r = 0; r < version->covered; ++r) {
    const RowMapEntry* entry = rowmap_get(version, r);
    if (entry->page == page && entry->slot == slot) {
      expect_success(rowmap_clear_entry(rowmap, r));
      return;
    }
  }
}

}  // namespace

// Removes pairs of one source row. With remove_listed set, the listed targets go; with it clear,
// the list names the pairs to keep and the others go. A null list with remove_listed clear removes
// all pairs of the source, and a null list with it set removes none. Needs an open transaction.
Outcome<uint32_t> junction_batch_remove_pairs(TxnState& txn, TableRowMap& rowmap, uint16_t junction_table,
                                              uint64_t source, const uint64_t* targets, uint32_t target_count,
                                              uint8_t remove_listed) {
  if (txn.open == 0) return {status_of(ErrorCode::wrong_state), 0};
  if (target_count > 0 && targets == nullptr) return {status_of(ErrorCode::internal_error), 0};
  if (targets == nullptr && remove_listed != 0) return {status_ok(), 0};
  Outcome<PageMinMaxSet> ranges = load_page_minmax(*txn.holder, junction_table, kPageKindJunction, kRangeSideFirst);
  if (!ranges.status.ok()) return {ranges.status, 0};
  Outcome<PageList> pages = minmax_pages_in_range(ranges.value, source, source);
  // Freed before the status check, so the ranges are released on both paths.
  page_minmax_free(&ranges.value);
  if (!pages.status.ok()) return {pages.status, 0};
  uint32_t removed = 0;
  Status status = status_ok();
  for (uint32_t p = 0; p < pages.value.count && status.ok(); ++p) {
    const uint32_t page = pages.value.pages[p];
    // An image in the batch may hold changes the file does not have yet, so it is preferred over
    // reading the page.
    uint8_t* image = held_image(txn, page);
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
    // Holds the stored row count to what the record area can contain, so the walk stays inside the
    // page.
    if (rows > fit) rows = fit;
    uint32_t here = 0;
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t* row = image + kPageHeadBytes + uint64_t{r} * kJunctionRowBytes;
      // Skips rows already dead. The source is compared too, because a page's range only says that
      // the source may be there.
      if (row[0] != 0 || load_u64_le(kJunctionRowBytes, row, kJunctionFirstOffset) != source) continue;
      // For targets 5 and 7, a pair to 7 is listed: it is removed when remove_listed is 1 and kept
      // when it is 0. A pair to 9 is treated the other way round.
      const bool remove = targets != nullptr
                              ? listed(targets, target_count, load_u64_le(kJunctionRowBytes, row, kJunctionSecondOffset)) ==
                                    (remove_listed != 0)
                              : remove_listed == 0;
      if (!remove) continue;
      // A page read from the file joins the batch at its first removal, and from then on this
      // function no longer frees its image. A page without a match never joins and is freed below.
      if (!in_batch) {
        batch_put_page(txn, page, junction_table, kBatchPageBytes, image);
        in_batch = true;
      }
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
  // A failure part way returns the error with the count removed so far; rows already marked stay
  // marked in the batch images.
  if (!status.ok()) return {status, removed};
  txn.pairs_removed += static_cast<int32_t>(removed);
  if (removed > 0) {
    status = txn_touch_table(txn, junction_table);
    if (!status.ok()) return {status, removed};
  }
  return {status_ok(), removed};
}

bool page_needs_blob_level(const uint8_t* page, const TableRecord& table, const TextLevelMap& levels,
                           BlobLevelBits blob_bits, uint16_t column, uint32_t row_width) {
  if (page == nullptr || column >= table.column_count || table.columns[column].type != code_of(ColumnType::blob) ||
      row_width == 0) {
    return false;
  }
  const uint32_t rows = load_u16_le(kPageHeadBytes, page, 0);
  if (rows == 0) return false;
  const uint32_t offset = cell_offset(table, column, &levels, &blob_bits);
  const uint32_t width = column_cell_width(table, column, &levels, &blob_bits);
  // The cell must hold the two bytes read below and lie within the row; otherwise the answer is
  // false.
  if (width < 2 || uint64_t{offset} + width > row_width) return false;
  // The second condition stops at the last row that fits the record area, even if the stored count
  // is larger.
  for (uint32_t r = 0; r < rows && (uint64_t{r} + 1) * row_width <= kPageRecordAreaBytes; ++r) {
    const uint8_t* row = page + kPageHeadBytes + uint64_t{r} * row_width;
    // Dead rows and cells without a value are passed over, since their bytes say nothing about a
    // stored blob.
    if (row[0] != 0 || cell_state(kRowStatesBytes, row + kRowStatesOffset, column) != CellState::value) continue;
    if (load_u16_le(width, row + offset, 0) > kBlobCapacity) return true;
  }
  return false;
}

}  // namespace zeq
