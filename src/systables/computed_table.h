// The _computed table: one formula per computed column, keyed by (owner
// table id, column name). Column names match byte for byte or case-folded;
// a space and an underscore stay different here.
//
// Threads: writers under the handle's write token inside its transaction;
// readers under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

struct ComputedRead {
  Status status;
  bool found = false;
  const uint8_t* formula = nullptr;
  uint16_t formula_length = 0;
  bool stored = false;
};

// 10001 without a column name; 11301 for a table id not in the schema; 10002.
Outcome<uint64_t> computed_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                    uint16_t owner, const char* column_name, uint8_t* page_buffer);
// 90001; 10001 a column name not 1 to 64 bytes or a formula of 8191 bytes or
// more; 40002; the row operations' codes.
Status computed_write(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                      const char* column_name, const uint8_t* formula, uint32_t formula_length, uint8_t stored);
ComputedRead computed_read(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                           const char* column_name, uint8_t* page_buffer);
Status computed_delete(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                       const char* column_name);
Outcome<uint64_t> computed_drop_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                      uint16_t owner);
// The row moves to a new row number; a row already under the new name is overwritten.
Status computed_rename_column(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint16_t owner,
                              const char* old_name, const char* new_name);

}  // namespace zeq
