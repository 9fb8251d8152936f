// Table defragmentation: rewrites the data pages of one table so that they
// hold no deleted slots, are filled to capacity and, when the table has a
// sort column, hold their rows in that column's order; then narrows the text
// tiers and blob levels that the remaining rows no longer need.
//
// Everything happens inside the caller's open write (copy-on-write catalog
// and row map): nothing reaches the file before the caller commits, and on
// any failure the caller puts back the catalog and row maps it pinned. Row
// numbers never change here (rows move between pages and slots, and their
// row-map entries follow); renumbering is rowmap_compact.h's business.
//
// Phases and their progress stages, in order: "defragment:compact" (pages
// with more than 24% deleted slots squeezed), "defragment:merge" (pages under
// half full poured into the first partner with room), "defragment:sweep"
// (emptied pages cleared), "defragment:sort" (all rows rewritten into fresh
// full pages in key order), then the re-tier pass and "defragment:done". A
// progress answer of 0 ends the run with 60001. When the rows will be sorted
// (a sort column, every page one layout), the squeeze, merge and sweep
// phases only count their pages: the sort rewrites every page anyway, and
// the end state is the same.
//
// Threads: the caller's, holding the handle exclusively, the write gate and
// the writer lease. The sort's comparison context lives on the call's stack.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

// (user, stage, done, total) -> 0 to stop. May be null.
using DefragProgress = int (*)(void* user, const char* stage, uint64_t done, uint64_t total);

// The column the rows are ordered by: the table's defrag key when it names a
// column of a sortable type, else the first sortable column named "id".
struct DefragSortColumn {
  bool found = false;
  uint16_t column = 0;
  uint8_t type = 0;
  bool is_id = false;  // compared as signed 64-bit integers
  bool descending = false;
  bool by_day = false;  // a dated defrag key: one day a page
};
DefragSortColumn choose_defrag_sort_column(const TableRecord& table);

// 11301 no table; 40002; 60001 stopped; 70001 more rows than the catalog
// counts; the page and row-map layers' codes as they come.
Status defragment_table(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap,
                        const Schema& schema, uint16_t table_id, DefragProgress progress, void* user);

}  // namespace zeq
