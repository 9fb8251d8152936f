// The UTF-8 rule of stored texts: every text a row write stores is
// well-formed UTF-8, whichever road it came by (statements, the host's
// setters, importers, system tables). The row appends and the row update
// test each text cell here before anything is written.
//
// Threads: any; the message goes to the calling thread's last error.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "schema/row_layout.h"

namespace zeq {

// 10004 with the message naming the column and the offset of the first
// ill-formed byte (in the thread's last error); ok for well-formed bytes.
Status check_text_utf8(const ColumnRecord& column, const char* bytes, uint64_t length);

// The text cells (u16 length, then the bytes) of a pending row, one value
// pointer and CellState byte per column. With a stored row (`stored` not
// null), a text equal to the stored one passes unread: an old file's text
// may stay as it is while the row's other cells change.
struct StoredRowCells {
  const uint8_t* row = nullptr;
  uint64_t row_length = 0;
  const TextLevelMap* levels = nullptr;
  const BlobLevelBits* blob_bits = nullptr;
};
Status check_row_texts(const TableRecord& table, const uint8_t* const* values, const uint8_t* states,
                       const StoredRowCells* stored = nullptr);

// check_row_texts for a new row, given the table's text columns as bits
// (bit c: column c is a text; what text_columns_of answers).
uint64_t text_columns_of(const TableRecord& table);
Status check_text_columns(const TableRecord& table, uint64_t text_columns, const uint8_t* const* values,
                          const uint8_t* states);

}  // namespace zeq
