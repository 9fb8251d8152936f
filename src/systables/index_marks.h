// The _indexes table: one row per index mark (table, key), with its search
// modes stored as given and normalised when read ("geo" reads as
// "geo-point", spaces collapse, at most 63 bytes). Table names and keys
// compare byte for byte.
//
// Threads: writers under the handle's write token inside its transaction;
// readers under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

struct IndexMarkRow {
  bool present = false;
  char table_name[65] = {};
  char key[256] = {};
  char search_modes[64] = {};
  char note[257] = {};
};

// One text cell into a NUL-ended field; a cell without value leaves the field.
Status index_copy_text_cell(const SystemRow& row, const TableRecord& table, uint16_t column, char* buffer,
                            uint32_t buffer_size);
void normalize_search_modes(char field[64]);
// One argument of an update into a text cell: 10001 over the limit without
// the cut flag or empty without it; with the cut flag an empty text makes the
// column none (*absent).
Status index_put_text(const char* text, uint32_t limit, uint8_t* cell, uint32_t cell_size, bool wide, bool cut,
                      bool* absent);

Outcome<IndexMarkRow> index_read_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                     uint64_t row, uint8_t* page_buffer);
Outcome<uint64_t> index_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                 const char* table_name, const char* key, uint8_t* page_buffer);
Outcome<uint64_t> index_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                   const char* table_name, const char* key, const char* search_modes, const char* note,
                                   int64_t created_at);
Status index_update_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                        const char* table_name, const char* key, const char* search_modes, const char* note,
                        uint8_t* page_buffer);

}  // namespace zeq
