// Id rules: switching a table between automatic ids (the engine numbers the
// rows) and writer-given ids, after making the stored rows satisfy the new
// rule, and giving one row a new id.
//
// Switching to automatic ids numbers the live rows that lack an id with the
// ids after the largest one stored, in row-number order, writing each page
// once; switching to writer-given ids checks that every live row has an id
// and no two share one. Both raise the table's next id past every id they
// find or write. A rewritten page's id range is recomputed from its live
// rows that hold an id; rows without one stay out of it.
//
// Everything changes inside the caller's open transaction (pages through
// the shadow write, the catalog and row map copy-on-write, the next id and
// rule in the schema): after a failure the caller rolls back. Messages of the
// three rule refusals go to the thread's last error.
//
// Threads: the writer holding the handle exclusively.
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

// A row that gets an automatic id (16 bytes).
struct PendingId {
  uint32_t page = 0;
  uint16_t slot = 0;
  uint16_t zero = 0;
  uint64_t id = 0;
};
static_assert(sizeof(PendingId) == 16);
static_assert(offsetof(PendingId, slot) == 4);
static_assert(offsetof(PendingId, id) == 8);

// 11301; for rules 1 and 2, 11302 without an "id" column and the codes of
// the numbering or the check (the rule then stays). Other rule values are
// stored without a check.
Status set_table_id_mode(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                         TableRowMap& rowmap, uint16_t table_id, uint8_t rule);
// 11301; 90001 an id column that is not a number; 40002; 70001 a page that
// disagrees with the table or leaves no room for the id; 10001 when the
// numbering would pass 2^53 - 1; the codes of the page reads and writes and
// of the row-map save.
Status number_rows_without_id(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                              TableRowMap& rowmap, uint16_t table_id, uint16_t id_column);
// 11301; 40002; 70001; 11312 a live row without an id; 10003 an id held by
// two rows; the page reads' codes.
Status check_manual_ids(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema,
                        TableRowMap& rowmap, uint16_t table_id, uint16_t id_column);
// 10001 an id outside 1 to 2^53 - 1; 11302 no table or no id column; 10002 no
// row holds the old id (or it has no page); 10003 a row holds the new id;
// 40002; 70001; the codes of the lookups, page reads and writes and the save.
Status reassign_row_id(FileRecord& file, FileHeader& header, CatalogHolder& holder, Schema& schema, TableRowMap& rowmap,
                       uint16_t table_id, uint64_t old_id, uint64_t new_id);

int compare_page_slot(const PendingId& a, const PendingId& b);
// n entries, or null when n >= 2^60 or refused.
PendingId* alloc_pending_ids(uint64_t n);
// Writes a column's two state bits in a row's state area; a column of 64 or
// more stops the process.
void set_cell_state(uint64_t area_length, uint8_t* area, uint32_t column, CellState state);

}  // namespace zeq
