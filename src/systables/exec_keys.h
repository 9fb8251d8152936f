// The _exec_keys table: keyed runs and their results, at most 4,096 rows; a
// record into a full table first deletes the row with the lowest row number
// (the oldest, row numbers being handed out in order and never reused). Keys
// compare byte for byte.
//
// Threads: the record under the handle's write token inside its transaction;
// the lookup under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

inline constexpr uint64_t kExecKeysMaxRows = 4096;

struct ExecKeyFound {
  Status status;
  bool found = false;
  double value = 0.0;  // quiet NaN when not found or on failure
};

// 10001 without a key; 11301; 10001 a key cell narrower than 130 bytes and
// 70001 a stored key over 128 bytes stop the lookup.
ExecKeyFound exec_keys_find(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                            const uint8_t* key, uint32_t key_length, uint8_t* page_buffer);
// The new row number. 10001 a key not 1 to 128 bytes or a clock out of range.
Outcome<uint64_t> exec_keys_record(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                   const uint8_t* key, uint32_t key_length, double return_value,
                                   const DateTimeParts& created_at, uint8_t* page_buffer);

}  // namespace zeq
