// The _workspace table: the tabs a host application keeps open, each with
// its position, title, query text and last save time. Tabs are found by
// walking the row numbers; nothing ties a row to a tab beyond what it holds.
//
// Threads: writers under the handle's write token inside its transaction;
// readers under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

struct WorkspaceTabInput {
  int32_t tab_index = 0;
  const char* tab_name = nullptr;  // null: none
  const uint8_t* body = nullptr;
  uint32_t body_length = 0;
  DateTimeParts updated_at;
};

struct WorkspaceTabRow {
  bool has_tab_index = false;
  int32_t tab_index = 0;
  bool has_tab_name = false;
  const uint8_t* tab_name = nullptr;
  uint32_t tab_name_length = 0;
  bool has_body = false;
  const uint8_t* body = nullptr;
  uint16_t body_length = 0;
  bool has_updated_at = false;
  DateTimeParts updated_at;
};

// 90001 for another table; 10001 a body of 8191 bytes or more, a tab name
// over 128 bytes, a clock part out of range; 40002; append_row's codes.
Outcome<uint64_t> workspace_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                       const WorkspaceTabInput& input);
// Never fails on content; 90001 without a row image.
Outcome<WorkspaceTabRow> read_workspace_row(uint64_t row_length, const uint8_t* row, const TableRecord& table,
                                            BlobLevelBits blob_bits);
Outcome<uint64_t> workspace_clear(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id);

}  // namespace zeq
