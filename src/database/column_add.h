// Adding a stored or computed column to a table that may already hold rows:
// the column record is appended (it becomes the table's last column), and
// every row page of the table is rewritten once so that each row image gets
// the new cell at its end, zeroed, with the column's state unset.
//
// Invariants of the rewrite:
//  1. Every live row keeps its row number and every byte of its old image;
//     only its place may change: the page is compacted (dead slots and rows
//     the row map does not know are dropped), and the rows past the page's
//     capacity at the new width move, in slot order, to overflow pages that
//     keep the source page's id range.
//  2. A row's row-map entry is set to its new place before the page that
//     holds it is written, and follows the page when the write lands it
//     under another number.
//  3. Cells are never decoded: images move by plain copies. Memory is fixed
//     per call (three page buffers, a 65,536-row slot table, the page list).
//  4. Nothing is undone on failure: the column record and the pages written
//     so far stay in the open transaction, for the caller's rollback.
//
// Threads: the writer holding the handle exclusively, inside its write
// transaction (copy-on-write catalog and row map; pinned readers keep their
// view of the old pages).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// (context, stage "add_column", pages done, pages in all): 0 stops the call.
using AddColumnProgress = int (*)(void* context, const char* stage, uint64_t done, uint64_t total);

// 10001 a link (storage code 0) or no table name, 11301 no such table; the
// codes of schema_add_column; 40002 a refused buffer or page list, or row-map
// references that cannot follow a page; 70001 a page whose width or row area
// disagrees with the table; the codes of the page reads and writes and of
// the row-map save; 60001 when the progress callback answers 0.
Status add_column(Database& database, TableRowMap& rowmap, const char* table_name, const char* column_name,
                  uint8_t storage_code, uint8_t flags, AddColumnProgress progress, void* context);

// The table's row pages (kind 1) in ascending page number: an accounted
// array (mem_free) and its count; null with count 0 for a table without
// pages, and null with *refused set when memory is refused.
uint32_t* catalog_table_pages(const CatalogHolder& holder, uint16_t table_id, uint32_t* count, bool* refused);

// Copies an old row image of old_width bytes into destination, zeroes the
// new cell of new_cell_width bytes behind it and marks column `column`
// unset (state 2) in the row head. Column 64 or above stops the process.
void copy_row_with_new_cell(const uint8_t* row, uint32_t old_width, uint8_t* destination, uint32_t new_cell_width,
                            uint16_t column);

// Zeroes the second range of every row page's catalog entry of the table
// and, with reset_ids, empties its id range (low all ones, high 0). 40002
// when an entry cannot be made writable.
Status catalog_reset_page_ranges(CatalogHolder& holder, uint16_t table_id, bool reset_ids);

// The live rows of a table: the row-map entries that name a page.
uint64_t rowmap_count_live(const TableRowMap& rowmap);

}  // namespace zeq
