// The _watches table: watch definitions (name, watched table, condition,
// columns, mass limit, note, creation, event kinds), their row writer, the
// finder by name (folded, a space equal to an underscore) and the row reader
// that the watch registry loads from.
//
// A _watches of the previous layout has nine columns (no event_types): it is
// read without event kinds and refuses new watches (10007).
//
// Threads: writers under the handle's write token inside its transaction;
// readers under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

struct CellSpan {
  uint64_t length = 0;
  const uint8_t* data = nullptr;  // null: the cell holds no value
};

// One decoded _watches row; spans point into the caller's page buffer.
struct WatchRow {
  bool found = false;
  char name[65] = {};
  char base_table[65] = {};
  CellSpan condition;
  CellSpan columns;
  CellSpan note;
  CellSpan event_types;
  int64_t mass_limit = 0;
};

// The span of a cell's bytes, (0, none) when it holds no value; read_row_cell's failure.
Status read_cell_span(const SystemRow& row, const TableRecord& table, uint16_t column, CellSpan* out);

// Takes a text cell apart by its column's storage type (6: 130 bytes and at
// most 128; 5: 34 and 32; others 1026 and 1024): 10001 for a shorter span,
// 70001 for a longer stored length. With a buffer, the first
// min(length, size - 1) bytes and a NUL; with out pointers, the text's start
// and its stored length.
Status copy_text_cell(uint64_t span_length, const uint8_t* cell, uint8_t type, char* buffer, uint32_t buffer_size,
                      const uint8_t** out_text, uint32_t* out_length);

// One row by row number: 11301 for a table id not in the schema, 90001 for a
// table not named _watches, found = false for a row number without a row,
// the codes of read_row and of the cells (10001, 70001).
Outcome<WatchRow> read_watch_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                 uint64_t row, uint8_t* page_buffer);

// 10001 without a name; 90001; the reader's failure stops the walk; 10002.
Outcome<uint64_t> watches_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                   const char* name, uint32_t name_length, uint8_t* page_buffer);

struct WatchInput {
  const char* name = nullptr;
  const char* base_table = nullptr;
  const uint8_t* condition = nullptr;
  uint32_t condition_length = 0;
  const char* columns = nullptr;
  uint64_t mass_limit = 0;
  const char* note = nullptr;
  int64_t created_at = 0;  // seconds since 1970-01-01 UTC
  const char* event_types = nullptr;
};

// 90001; 10001 (see the limits); 10007 for the nine-column layout; append_row's codes.
Outcome<uint64_t> watches_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                     const WatchInput& input);

}  // namespace zeq
