// Where each cell of a table's row lies under one page layout (text levels
// and blob bits): the row width, each column's offset and width, which
// columns have bytes, and which is named id. Readers and writers that handle
// many rows of one layout look it up once instead of summing column widths
// per cell.
//
// Invariants:
//  1. A plan equals what row_image_width, cell_offset and column_cell_width
//     answer for the same table and layout.
//  2. A kept plan is reused only for the same table record, column array,
//     column count and layout, and only while every column still has the
//     type, flags and first name bytes it was made from: those are all a plan
//     depends on, so a freed and reused record or a changed column can never
//     meet a stale plan.
//
// Threads: the kept plans are per thread; a returned plan stays valid until
// the calling thread's next row_cell_plan.
#pragma once

#include <cstdint>

#include "schema/column_types.h"
#include "schema/row_layout.h"
#include "schema/table_descriptor.h"

namespace zeq {

struct RowCellPlan {
  uint32_t width = 0;  // row_image_width
  uint16_t column_count = 0;
  int16_t id_column = -1;  // the first column named id, or -1
  uint64_t stored = 0;     // bit c: column c has bytes in the row
  uint64_t named_id = 0;   // bit c: column c is named id
  uint32_t offset[kMaxColumns] = {};
  uint32_t cell_width[kMaxColumns] = {};  // read_row_cell's width (0 for a link)
};

// The plan of a table under a layout; null for a table without columns or
// above 64 of them (callers then take the plain functions).
const RowCellPlan* row_cell_plan(const TableRecord& table, const TextLevelMap& levels, BlobLevelBits blob_bits);

// find_id_column through a kept plan: no name compare while the columns stay.
ColumnLookup planned_id_column(const TableRecord& table);

// checked_page_stride through the plan of the head's layout.
inline uint32_t planned_page_stride(const RowCellPlan& plan, const DataPageHead& head) {
  const uint32_t width = plan.width;
  if (head.rows == 0) return width;
  if (width == 0 || width != head.stride || uint64_t{head.rows} * width > data_page::row_area_bytes) return 0;
  return width;
}

// read_row_cell through a plan of `table` (the same answers).
CellView read_planned_cell(uint64_t row_length, const uint8_t* row, const TableRecord& table, const RowCellPlan& plan,
                           uint16_t column);

}  // namespace zeq
