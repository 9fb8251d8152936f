// Rows of the two body tables, _routines and _reports: five cells (id, name,
// kind or title, note, body), read whole into a BodyRow and written whole by
// an append or an update.
//
// BodyRow pointers from read_body_row point into the caller's page buffer.
// Threads: writers under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

struct BodyText {
  uint64_t length = 0;
  const uint8_t* data = nullptr;  // null: none
};

struct BodyRow {
  uint64_t id = 0;  // 0: none given
  BodyText name;
  BodyText third;  // kind (_routines) or title (_reports)
  BodyText note;
  BodyText body;
};

inline constexpr uint32_t kBodyNameMax = 128;
inline constexpr uint32_t kRoutineKindMax = 32;
inline constexpr uint32_t kBodyNoteMax = 1024;

// 10002 no row (or an empty image); 90001 no id or a required cell without
// value; 10001 a text cell narrower than its type; 70001 a stored length over
// its limit; the codes of read_row and read_row_cell.
Outcome<BodyRow> read_body_row(const SystemTableStore& store, const TableRowMap& rowmap, const TableRecord& table,
                               uint64_t row, uint8_t* page_buffer);

// 10001 for a name or title over 128 bytes, a kind over 32, a note over 1024
// or a body over 8190; 40002; the codes of append_row and update_row. The
// row number written (the new one for an append).
Outcome<uint64_t> write_body_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                 const BodyRow& row, bool is_routines, bool update, uint64_t row_number);

}  // namespace zeq
