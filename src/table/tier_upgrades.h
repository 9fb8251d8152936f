// Text tiers and blob levels per page: a page widens one column's text or
// blob cells when a longer value must be written there, and narrows text
// cells again when every stored text fits a lower tier.
//
// The tier of a text column (codes 4 to 6) on a page is the greater of its
// code's tier and its level in the page's TextLevelMap; a blob column's cell
// is 8192 bytes where the page's blob bit is set. Only the page being
// written changes: its rows are re-laid out into the wider stride, and the
// tail that no longer fits moves, unchanged, to a new data page that keeps
// the old layout (the moved rows' row-map entries follow them). A rewritten
// page may land under another page number; callers go on with the landing
// number these calls answer and find their rows again through the row map.
//
// Invariants:
//  1. Every stored byte of every kept or moved row survives: a raise pads
//     cells with zeros, a lower cuts only cells whose contents fit (the
//     caller's promise, checked by page_text_tier_needed).
//  2. After a call, every row that was on the page has a row-map entry naming
//     its page and slot, and the catalog's live and dead counts of both pages
//     count their slots.
//  3. A failure after the tail moved leaves its changes in the open
//     transaction; the caller rolls back.
//
// Threads: the writer holding the handle exclusively, inside its write
// transaction (copy-on-write catalog and row map; pinned readers keep their
// view).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

// A column's level in a level map (columns above 63 stop the process).
uint8_t text_tier_level(const TextLevelMap& levels, uint32_t column);
// Sets a column's level (a column above 63 or a level above 3 stops the process).
void set_text_tier_level(TextLevelMap& levels, uint32_t column, uint8_t level);

// Copies a row image from one layout to another: the 18-byte head, then each
// stored cell cut or zero-padded to its destination width.
void relayout_row(const TableRecord& table, const uint8_t* source, const TextLevelMap& source_levels,
                  BlobLevelBits source_bits, uint8_t* destination, const TextLevelMap& destination_levels,
                  BlobLevelBits destination_bits);

// Raises column `column`'s text level on `page` to `level` (clamped to 3).
// 11301 unknown table; 90001 a column that does not exist or is not of code
// 4 to 6; 40002 a refused buffer or a row map that cannot follow; the codes
// of the page read, page add, row-map update and shadow write. The landing
// page number (the page itself when the level already holds).
Outcome<uint32_t> upgrade_text_tier(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                    TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column,
                                    uint8_t level);

// The lowest tier that holds every stored text of the column on the page
// (never below its code's tier); 0 for no page, no such column or not a
// tier-able text column.
uint8_t page_text_tier_needed(const uint8_t* page, const TableRecord& table, const TextLevelMap& levels,
                              uint16_t column, uint32_t stride);

// Lowers the column's level on the page to `level` (every stored text must
// fit it). Codes as upgrade_text_tier.
Outcome<uint32_t> lower_text_tier(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                  TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column,
                                  uint8_t level);

// Sets the blob bit of a blob column (code 14) on the page: 8192-byte cells.
// Codes as upgrade_text_tier (90001 for a column not of code 14).
Outcome<uint32_t> upgrade_blob_level(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                     TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column);

// Whether a live row of the page holds a present cell of blob column
// `column` longer than a 4096-byte cell takes (4,094 bytes); false for a
// column that is no blob column, an empty page or a width of 0.
bool blob_column_needs_wide_cells(const uint8_t* page, const TableRecord& table, const TextLevelMap& levels,
                                  BlobLevelBits bits, uint16_t column, uint32_t width);
// Clears the blob bit of a blob column on the page: 4096-byte cells again
// (no live row may need more). Every slot, deleted ones too, keeps its place
// and the page's live and deleted counts stay. Codes as upgrade_blob_level.
Outcome<uint32_t> lower_blob_level(FileRecord& file, FileHeader& header, CatalogHolder& holder, const Schema& schema,
                                   TableRowMap& rowmap, uint16_t table_id, uint32_t page, uint16_t column);

}  // namespace zeq
