// Narrow copies of a sort's rows: when the readers above a sort read only
// some stored columns of its rows (a show of plain columns), the sort keeps
// of each row only its row head and those columns' cells, not the whole
// row, and hands each row out as its record, which readers of those cells
// decode in place.
//
// Contract:
//  1. Copies are fixed records, one per added row, in the order added; a
//     record is the index of the row's page, its slot, the owner's payload
//     (read back with the copy, so that handing a row out touches one
//     record), the row head (without images, only its states up to the
//     chosen cells') and the chosen cells with the widths of the
//     first page's layout. A row on a page whose layout gives a chosen cell
//     another width, or with no cell where the first had one, is refused
//     (unfit): the owner then copies whole rows instead.
//  2. A chosen cell read off a staged copy (staged_copy_cell) answers what
//     the cell on its page answers. With images, a staged copy also stages
//     an image that holds the row's head and its chosen cells where its
//     page's layout puts them, every other column none, so that a reader
//     the owner did not expect never meets stale bytes; without, a reader
//     of any other cell finds the row on its page, as if nothing were
//     staged.
//  3. A missing row is a record without a copy: staging it clears the staged
//     row, as for a row image without a copy. Before the first copied row
//     fixed the widths, a missing row is unfit.
//
// Memory: records in page blocks (core/memory.h) or, for records that
// would fill them poorly, heap blocks of at most 1 MiB; page heads in a
// doubling array; with images, one page-sized staging buffer; `bytes` counts it all, for the owner's budget.
// Threads: the run's thread only.
#pragma once

#include <cstdint>

#include "eval/eval_records.h"
#include "query/sort_key_images.h"
#include "schema/row_layout.h"
#include "schema/table_descriptor.h"

namespace zeq {

inline constexpr uint32_t kMostCopiedCells = 64;

struct CellCopyHead;

struct CellCopies {
  const TableRecord* table = nullptr;
  uint16_t column_count = 0;
  uint16_t columns[kMostCopiedCells] = {};
  uint32_t widths[kMostCopiedCells] = {};   // fixed by the first copied row's layout
  uint32_t cell_at[kMostCopiedCells] = {};  // where each cell lies in a record
  int8_t place[kMostCopiedCells] = {};      // per column of the table, its copied cell or -1
  uint64_t named_id = 0;                    // bit c: column c is the table's id
  uint8_t widths_set = 0;
  uint32_t head_bytes = 0;  // of the row head kept in a record (its states alone without images)
  uint32_t record_bytes = 0;
  uint32_t records_per_block = 0;
  uint32_t block_shift = 0;
  uint64_t block_bytes = 0;  // each block's size
  bool page_blocks = false;  // blocks are page blocks (core/memory.h)
  uint8_t** blocks = nullptr;
  uint64_t block_count = 0;
  uint64_t block_capacity = 0;
  uint64_t count = 0;
  CellCopyHead* heads = nullptr;
  uint32_t head_count = 0;
  uint32_t head_capacity = 0;
  uint32_t head_page = 0xFFFFFFFF;
  const uint8_t* head_image = nullptr;
  // Whether a staged copy also stages a row image, for readers that find
  // rows through the page cache (stages above the readers of results).
  bool images = true;
  uint8_t* stage = nullptr;
  RowContext* context = nullptr;  // where a row is staged
  uint64_t bytes = 0;
};

// Whether every column can be copied as a cell (a stored, non-computed
// column below 64); sets the columns. False leaves the copies unusable.
bool cell_copies_init(CellCopies* copies, const TableRecord& table, const uint16_t* columns, uint16_t count);

enum class CellCopyAdd : uint8_t { added = 0, unfit = 1, refused = 2 };

// Appends the bound row's copy (row->plan must be set), or a record without
// a copy when row is null; page is the row's page number.
CellCopyAdd cell_copies_add(CellCopies* copies, const EvalRow* row, uint32_t page, uint64_t payload);

// The payload of record `index` (below count), and of a record's bytes.
uint64_t cell_copies_payload(const CellCopies& copies, uint64_t index);
uint64_t cell_record_payload(const uint8_t* record);

// Record `index` (below count): record_bytes bytes, as a run writes them.
const uint8_t* cell_copies_record(const CellCopies& copies, uint64_t index);

// What one more row would take, for the owner's budget.
uint64_t cell_copies_bytes_with_next(const CellCopies& copies);

// Asks the memory for record `index` ahead of its staging.
void cell_copies_prefetch(const CellCopies& copies, uint64_t index);

// Stages record `index` as the context's staged row (or clears the row this
// owner staged, for a record without a copy). A refused staging buffer
// stages the copy without an image.
void cell_copies_stage(CellCopies* copies, RowContext& context, uint64_t index);
// The same for a record's bytes held elsewhere (a run read back); its page
// index must be one of these copies'.
void cell_copies_stage_record(CellCopies* copies, RowContext& context, const uint8_t* record);

// The cell of `column` in a record of these copies (the view
// read_planned_cell gives of it on the row) and whether the column is named
// id; false when the copies do not hold the column.
bool cell_copy_view(const CellCopies& copies, const uint8_t* record, uint16_t column, CellView* cell, bool* named_id);

// The cell of `column` of row `row` of table `table` when the context's
// staged row is a narrow copy of that row holding the column: the view
// read_planned_cell gives of it on the row, and whether the column is named
// id. False for any other row or column.
bool staged_copy_cell(const RowContext& context, uint16_t table, uint64_t row, uint16_t column, CellView* cell,
                      bool* named_id);
// The copies whose record is staged for row `row` of table `table`; null
// when the staged row is no such copy.
const CellCopies* staged_copies_of(const RowContext& context, uint16_t table, uint64_t row);

// Drops the records, keeping the page heads that records written out name.
void cell_copies_clear_records(CellCopies* copies);

// Frees everything but the chosen columns and withdraws a staged row.
void cell_copies_free(CellCopies* copies);

}  // namespace zeq
