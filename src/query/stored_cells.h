// Stored cells of a run's rows as text (cell_to_text) and as values
// (read_result_cell), link cells as their targets' ids, and the page a cell
// is read from (the run's page cache, else the caller's page buffer).
//
// Nothing is allocated except the junction read of a link cell; texts and
// blobs of a ResultCell point into the page they were read from. Damage never
// reads outside the page: a row past its page answers 70001.
//
// Threads: the run's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/le_fields.h"
#include "eval/eval_records.h"
#include "schema/row_layout.h"
#include "schema/schema.h"

namespace zeq {

struct ResultCell {
  uint8_t state = 1;  // 0 a value, 1 none, 2 empty
  Value value;
  uint32_t error = 0;
};

inline constexpr uint64_t kNoRowId = ~uint64_t{0};

Status cell_to_text(RowContext& context, uint16_t table, uint64_t row, uint16_t column, uint8_t* page_buffer,
                    char* buffer, size_t capacity);
ResultCell read_result_cell(RowContext& context, uint16_t table, uint64_t row, uint16_t column, uint8_t* page_buffer);
bool link_cell_text(RowContext& context, uint16_t table, uint64_t row, uint16_t column, uint8_t* page_buffer,
                    char* buffer, size_t capacity, ErrorCode* error);
// A stored value cell as a result cursor gives it: the kind follows the
// column's type, texts and blobs point into the cell, a date or datetime
// before day 1 reads as none. Big numbers and vectors set *bin and carry no
// value (they are shown as "<bin>"). is_id: the column is the table's id.
Outcome<Value> stored_cell_value(const TableRecord& t, uint16_t column, const CellView& cell, bool is_id, bool* bin);
const uint8_t* fetch_cell_page(RowContext& context, uint32_t page, uint8_t* page_buffer, ErrorCode* error);

// The value of a number or datetime cell (type code 1 or 10) of at least
// its width, as cell_to_value gives it, built in the caller's record (a
// record returned and copied would stall on its narrow stores); false for
// any other cell, which takes cell_to_value. The rows most readers read
// hold mostly these.
inline bool word_cell_value(uint8_t type, const uint8_t* data, uint64_t length, bool is_id, Value* out) {
  if (data == nullptr) return false;
  if (type == 1 && length >= 8) {
    out->kind = is_id ? ValueKind::row_id : ValueKind::number;
    out->payload = load_u64_le(length, data, 0);
    out->data = 0;
    out->owned = 0;
    return true;
  }
  if (type == 10 && length >= 7) {
    out->kind = ValueKind::datetime;
    out->payload = load_u32_le(length, data, 0) | uint64_t{load_u16_le(length, data, 4)} << 32 |
                   uint64_t{load_u8(length, data, 6)} << 48;
    out->data = 0;
    out->owned = 0;
    return true;
  }
  return false;
}

// The page that holds stored row `row` of the table (the staged image for the
// transaction's own staged row), with the row's map entry; null when the row
// has no place (code left 0: the cell is none) or cannot be read (code set).
const uint8_t* stored_row_page(RowContext& context, uint16_t table_id, uint64_t row, uint8_t* page_buffer,
                               const RowMapEntry** entry, ErrorCode* code);

}  // namespace zeq
