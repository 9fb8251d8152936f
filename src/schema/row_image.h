// Row images: the widths that a page layout gives a table's cells, and the
// readers and the writer of a row's cells. The records of the layout (cell
// states, the row head, text levels and blob bits, the data page head, the
// view of one cell) are in row_layout.h.
//
// A row is stored as a fixed-width row image in a slot of a 256 KiB data
// page: an 18-byte head (deleted flag, value summary, 64 two-bit cell states)
// and then the cells of the stored columns (neither link nor computed) in
// column order. A page's 64-byte head holds its row count, its stride (the
// width of every row image on it) and its layout: a text level per column,
// which widens text cells, and a blob bit per column, which doubles a blob
// cell. Every width computation here takes that layout; callers pass the
// layout of the page that holds (or will hold) the row, or none for the
// narrowest cells.
//
// Everything in a page is little-endian and read field by field; nothing is
// ever cast onto page bytes. The functions are pure (no allocation, no
// shared state) and work from any thread on the caller's buffers.
//
// Invariants the readers keep, whatever a page holds:
//  1. read_row_cell never hands out a pointer to a cell that ends past the
//     row length it was given (70001 instead).
//  2. A length prefix above its cell's room is damage (70001), never a read
//     past the cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/status.h"
#include "schema/column_types.h"
#include "schema/row_layout.h"
#include "schema/table_descriptor.h"

namespace zeq {

// Width of a column's cell under a layout: 0 for a link or computed column.
// Levels and blob bits are consulted for columns 0 to 63 only.
uint32_t column_cell_width(const TableRecord& table, uint16_t column, const TextLevelMap* levels,
                           const BlobLevelBits* blob_bits);
// 18 plus the widths of all cells; 18 for a table without columns.
uint32_t row_image_width(const TableRecord& table, const TextLevelMap* levels, const BlobLevelBits* blob_bits);
// Where column n's cell begins: 18 plus the widths of columns 0 to n - 1.
uint32_t cell_offset(const TableRecord& table, uint16_t column, const TextLevelMap* levels,
                     const BlobLevelBits* blob_bits);

// Reads a cell from a row of `row_length` bytes. The layout comes as spans of
// the page head's bytes (16 for the level map, 8 for the blob bits, or empty
// for none). 10001: a row shorter than its head, a column outside the table
// or a layout span too short for the column; 70001: a cell that would end
// past the row.
CellView read_row_cell(uint64_t row_length, const uint8_t* row, const TableRecord& table,
                       std::span<const uint8_t> level_map, uint16_t column, std::span<const uint8_t> blob_bits);
// The same with the layout as records (either may be null).
CellView read_row_cell(uint64_t row_length, const uint8_t* row, const TableRecord& table, const TextLevelMap* levels,
                       uint16_t column, const BlobLevelBits* blob_bits);

// The id stored in a row, read under the page's layout: `row` holds the row
// image (it may run on to the page's end). kNoId when the row holds none, the
// cell is not 8 bytes or the row is too short.
uint64_t read_id_cell(std::span<const uint8_t> row, const TableRecord& table, const TextLevelMap* levels,
                      const BlobLevelBits* blob_bits, uint16_t id_column);

// The bytes behind a cell's u16 length prefix (text and blob cells): 70001
// when the stored length exceeds the cell's room, 10001 for a cell shorter
// than its prefix. A missing cell gives an empty span.
Outcome<std::span<const uint8_t>> read_prefixed_cell(std::span<const uint8_t> cell);

// Encodes a whole row image into out[0 .. out_length). `values` holds one
// pointer per column to the value already in its cell encoding (texts and
// blobs with their u16 length first), null for none; `states` one state byte
// per column. 90001 for inconsistent arguments: no states, an output length of
// 17 or less, a capacity below it, a state count other than the column count,
// a state above 3, an output shorter than the row width under the layout, or
// a text or blob longer than its cell holds.
Status encode_row(uint64_t capacity, uint8_t* out, uint64_t out_length, const TableRecord& table,
                  const TextLevelMap* levels, const uint8_t* const* values, const uint8_t* states, uint16_t state_count,
                  const BlobLevelBits* blob_bits);

// What the encoder asks of each column (bit c for column c): whether its
// cell is length-prefixed (texts and blobs) and whether its value counts as
// flagged in the row's summary. A run of rows works it out once.
struct RowCellKinds {
  uint64_t prefixed = 0;
  uint64_t flagged = 0;
};
RowCellKinds row_cell_kinds(const TableRecord& table);

struct RowCellPlan;
// encode_row under a plan of the table's layout that the caller holds (the
// plan of the page the row goes to) and the table's kinds: the same checks
// and bytes.
Status encode_row_planned(uint64_t capacity, uint8_t* out, uint64_t out_length, const TableRecord& table,
                          const RowCellPlan& plan, const RowCellKinds& kinds, const uint8_t* const* values,
                          const uint8_t* states, uint16_t state_count);

}  // namespace zeq
