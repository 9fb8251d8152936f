// The row context's page cache and row access: a table's pinned row map in
// the run, the 256 KiB image of a page (the transaction's own image first,
// copied; else the shared page cache's, lent without a copy; else the
// stored one, read), and where one stored row lies.
//
// The cache starts with the main buffer, adds up to 7 slots as pages are
// missed, and grows by doubling (2n + 1, at most 256 pages) only once it sees
// evicted pages come back; the seen bitmap and the page map (4 bytes a page)
// exist only from then on. A page is held by at most one member.
//
// Threads: the cache belongs to the run's thread and is never shared.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "eval/eval_records.h"
#include "storage/rowmap_version.h"

namespace zeq {

inline constexpr uint32_t kNoCachedPage = 0xFFFFFFFF;
inline constexpr uint32_t kPageCacheLimit = 256;  // pages, the main buffer included
inline constexpr uint32_t kFirstSlots = 7;

// Unpins the maps a run pinned late (LateRowMaps); it may be called again.
void release_late_rowmaps(LateRowMaps* late);

// The run's pinned row map of a table; null when the run does not read it.
// Null for a table whose row map was found damaged too, with 70001 and its
// message in the thread's last error and in the run's error slot.
const TableRowMap* row_context_rowmap(const RowContext& context, uint16_t table);

// row_context_rowmap for a stage that asks once per row: *hint keeps the
// place the map was last found at among the run's maps.
inline const TableRowMap* row_context_rowmap_hinted(const RowContext& context, uint16_t table, uint32_t* hint) {
  const uint32_t i = *hint;
  if (i < context.table_count && context.tables != nullptr && context.table_ids != nullptr &&
      static_cast<uint16_t>(context.table_ids[i]) == table) {
    return &context.tables[i];
  }
  const TableRowMap* found = row_context_rowmap(context, table);
  for (uint32_t k = 0; found != nullptr && context.tables != nullptr && k < context.table_count; ++k) {
    if (&context.tables[k] == found) *hint = k;
  }
  return found;
}

// The image of a page, or null with the page error set.
const uint8_t* row_context_page(RowContext& context, uint32_t page);

// Tells the run's page-read watcher of a data page just had; every page
// row_context_page answers is told, and a reader that gets a page around it
// tells it too.
void row_context_page_loaded(RowContext& context, uint32_t page, const uint8_t* image);

// The page image to read the row at that page and slot from: the staged
// copy when it is that row, else the cached page.
inline const uint8_t* row_context_row_page(RowContext& context, uint32_t page, uint16_t slot) {
  const StagedRow& staged = context.staged;
  if (staged.image != nullptr && staged.page == page && staged.slot == slot) return staged.image;
  return row_context_page(context, page);
}

// The overlay's image copied whole, else the stored page read through the
// holder. 10001 without a buffer or a database.
Status fetch_page(Database* database, const CatalogHolder* holder, const PageSource* overlay, uint32_t page,
                  uint8_t* buffer);

void init_page_slots(RowContext& context);
void free_page_slots(RowContext& context);

// The row of one table that a context reads: page image, head and the row's
// place. False (with *code) when the row is not there: code 0 for no row,
// else the failure.
struct StoredRow {
  const uint8_t* page = nullptr;
  DataPageHead head;
  const TableRecord* table = nullptr;
  uint16_t slot = 0;
  uint32_t width = 0;
};
bool locate_stored_row(RowContext& context, uint16_t table, uint64_t row, StoredRow* out, ErrorCode* code);

// The number of data pages the pinned catalog holds (0 without a holder).
uint32_t context_page_count(const RowContext& context);

}  // namespace zeq
