/*
 * Turns a tab into four cells (number, text, body, datetime) for append_row and takes a row image
 * apart again in the same column order. Inserting and clearing first check the table id against
 * the table name, while reading works on a row image and table record that the caller already
 * holds. The text and body of a read row point into that image and end with its buffer.
 */
#include "systables/workspace_table.h"

#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "table/row_append.h"

namespace zeq {

Outcome<uint64_t> workspace_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                       const WorkspaceTabInput& input) {
  if (checked_system_table(store.schema, table_id, "_workspace", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  if (input.body_length > kBodyMaxBytes || (input.body_length > 0 && input.body == nullptr)) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  uint8_t index[8];
  store_u64_le(8, index, 0, decimal64_from_double(static_cast<double>(input.tab_index)));
  const uint32_t name_length = input.tab_name == nullptr ? 0 : static_cast<uint32_t>(std::strlen(input.tab_name));
  if (name_length > 128) return {status_of(ErrorCode::invalid_argument), 0};
  uint8_t name[kText128Cell];
  if (input.tab_name != nullptr) {
    Status s = put_text128_cell(sizeof name, name, reinterpret_cast<const uint8_t*>(input.tab_name), name_length);
    if (!s.ok()) return {s, 0};
  }
  if (!clock_parts_valid(input.updated_at)) return {status_of(ErrorCode::invalid_argument), 0};
  // Taken after the argument checks, so that those can return with nothing to free.
  uint8_t* body = static_cast<uint8_t*>(mem_alloc(kBodyCell));
  if (body == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
  // A failure is carried in s instead of returned, so that the one mem_free below serves both
  // outcomes.
  Status s = put_sized_cell(kBodyCell, body, input.body, input.body_length, kBodyCell);
  uint8_t updated[kDatetimeCell];
  datetime_cell(input.updated_at, updated);
  const bool has_updated = input.updated_at.day >= 1;
  // A null pointer here goes with state 1 at the same position: a tab without a name but with a
  // time gives states {0, 1, 0, 0}. An empty name is not null and is written as a text of length
  // 0; a day of 0 counts as no time.
  const uint8_t* values[4] = {index, input.tab_name != nullptr ? name : nullptr, body, has_updated ? updated : nullptr};
  const uint8_t states[4] = {0, static_cast<uint8_t>(input.tab_name != nullptr ? 0 : 1), 0,
                             static_cast<uint8_t>(has_updated ? 0 : 1)};
  Outcome<uint64_t> out{s, 0};
  if (s.ok()) {
    out = append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, values, states, 4, true,
                     false);
  }
  mem_free(body);
  return out;
}

Outcome<WorkspaceTabRow> read_workspace_row(uint64_t row_length, const uint8_t* row, const TableRecord& table,
                                            BlobLevelBits blob_bits) {
  WorkspaceTabRow out;
  if (row_length == 0 || row == nullptr) return {status_of(ErrorCode::internal_error), out};
  auto cell = [&](uint16_t c) {
    return read_row_cell(row_length, row, table, static_cast<const TextLevelMap*>(nullptr), c, &blob_bits);
  };
  // An unusable cell clears its has_ flag and leaves the status ok, so the other cells can still
  // be read.
  out.has_tab_index = read_number_as_i32(cell(0), &out.tab_index);
  TextField name = usable_text128(cell(1));
  out.has_tab_name = name.usable, out.tab_name = name.data, out.tab_name_length = name.length;
  TextField body = usable_body(cell(2));
  out.has_body = body.usable, out.body = body.data, out.body_length = body.length;
  out.has_updated_at = parse_datetime_cell(cell(3), &out.updated_at);
  return {status_ok(), out};
}

Outcome<uint64_t> workspace_clear(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id) {
  // Without this check a wrong table id would clear another table's rows.
  if (checked_system_table(store.schema, table_id, "_workspace", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  return clear_system_rows(store, rowmap, table_id);
}

}  // namespace zeq
