// Bulk rows: the insert of many new rows of one table inside one open
// transaction, as an import writes them. Each row is the builder's pending
// row, as for insert_row_impl, and lands in the same page, slot and row
// number with the same bytes; what a run of rows shares is worked out once
// (the table, its row map listed with the transaction, the page layouts'
// widths and plans) instead of per row.
//
// Only new rows inside the transaction take this road; a writer-given id of
// a numbered table is still probed row by row. A row begun elsewhere, a
// pending implicit batch or a closed transaction sends the row to
// insert_row_impl, which answers exactly as it always does.
//
// Invariants:
//  1. A BulkRows serves one table of one transaction; bulk_rows_begin
//     refuses it (false) when the handle is in no transaction.
//  2. After a failed row the builder, the handle's error and message are
//     those insert_row_impl leaves; the caller rolls the transaction back.
//  3. A page the transaction made leaves the write batch, written, once a
//     row fills it, so the batch holds the pages still being filled (the
//     same bytes land as on the one-row road, which writes them at commit).
//     Nothing else of the transaction reads the batch's images while a run
//     writes rows, so no reader holds the freed image.
//
// Threads: the importer's, holding builder_lock. The handle lock is taken
// exclusively at a run's first row and kept for up to kBulkRunRows rows; the
// caller gives it back (bulk_rows_pause) before a host callback, at a failure
// and at the run's end, so another thread of the handle waits at most for one
// run of rows (their source reads included). Every row still makes the
// checks a row makes under the lock: a transaction ended, a gate given back
// or a handle changed between runs sends its row to insert_row_impl.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "schema/row_cell_plan.h"
#include "schema/row_layout.h"
#include "table/row_append.h"

namespace zeq {

struct BulkRows {
  DatabaseHandle* handle = nullptr;
  const char* name = nullptr;  // the caller's, kept for the run
  uint16_t table_id = 0;
  uint16_t table_slot = 0;
  TableRowMap* rowmap = nullptr;
  uint64_t rowmap_slot = 0;  // the cache entry that holds it, as last found
  int32_t id_column = -1;
  AppendRun run;
  AppendRun run_checked;  // `run` for a row whose every text came checked
  uint8_t begun = 0;      // a full row_create_impl emptied the whole builder
  // What the plans of the layouts met so far answer (a run of rows mostly
  // shares a few): the row width and where the id cell lies.
  struct Layout {
    TextLevelMap levels;
    BlobLevelBits blob_bits = 0;
    uint32_t width = 0;
    uint32_t id_offset = 0;
    uint32_t id_width = 0;  // 0: the id has no cell under this layout
  };
  static constexpr uint32_t kLayouts = 8;
  Layout layouts[kLayouts];
  uint32_t layout_count = 0;
  uint32_t layout_next = 0;  // the entry replaced next once all are used
  uint64_t rows = 0;         // rows written through the bulk road
  uint8_t run_held = 0;      // this thread holds one exclusive level for the run
  uint32_t run_rows = 0;     // rows written under it
  // The page the last row went to and what its choice rested on. While the
  // transaction's candidates, its counts of written rows and the batch's
  // image of the page stay as they were, the candidate search would answer
  // the same page for a row of the same layout: the row goes straight there.
  struct Held {
    uint8_t* image = nullptr;  // null: nothing held
    uint32_t page = 0;
    uint32_t width = 0;   // the page's stride
    TextLevelMap levels;  // the row layout the page was chosen for
    BlobLevelBits blob_bits = 0;
    const void* candidates = nullptr;
    uint32_t candidate_count = 0;
    uint32_t candidate = 0;  // the page's entry among them
    int32_t rows_inserted = 0;
    int32_t rows_changed = 0;
    uint32_t id_offset = 0;
    uint32_t id_width = 0;
    RowCellPlan plan;  // of the page's layout
  };
  Held held;
};

// Rows one exclusive hold of the handle serves before it is given back.
inline constexpr uint32_t kBulkRunRows = 256;

// Off: every row takes insert_row_impl (tests compare the two roads).
void bulk_rows_set_enabled(bool enabled);
bool bulk_rows_enabled();

// Whether rows of `table` may take the bulk road now.
bool bulk_rows_begin(BulkRows& bulk, DatabaseHandle& handle, const char* table);
// row_create_impl for the bulk's table: the builder emptied for a new row,
// under the caller's hold of builder_lock.
Status bulk_row_create(BulkRows& bulk);
// insert_row_impl for the builder's pending row: the new row number. Bit c
// of `checked_texts`: the caller stored column c's text from bytes it had
// checked as UTF-8, so the write need not check them again.
Outcome<uint64_t> bulk_insert_row(BulkRows& bulk, uint64_t checked_texts = 0);
// Gives back the run's hold of the handle lock, when one is held.
void bulk_rows_pause(BulkRows& bulk);

// Rows given as cells (values and states for every column of the table),
// not through the builder: the bulk road for a writer that already holds the
// handle exclusively inside the transaction and has made every check a row
// takes before its write (ids new to the table, texts valid UTF-8), such as
// a restore into empty tables. Any table but a junction; false when the
// bulk road is off, the handle is in no transaction or the table is
// missing (the caller then writes through write_row_to_batch).
bool bulk_cells_begin(BulkRows& bulk, DatabaseHandle& handle, uint16_t table_id, TableRowMap& rowmap);
// The new row number; the codes of write_row_to_batch.
Outcome<uint64_t> bulk_write_cells(BulkRows& bulk, const uint8_t* const* values, const uint8_t* states);

}  // namespace zeq
