/*
 * Decodes a five-cell row into pointers and lengths, and encodes such a row back into cells. The
 * reader checks the status of all five cells before it looks inside any of them, then steps over
 * the two-byte length that starts each text cell. The writer builds the small cells on the stack
 * and the body cell on the heap, then passes values and states, both in column order, to
 * update_row or append_row.
 */
#include "systables/body_rows.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "table/row_access.h"
#include "table/row_append.h"

namespace zeq {

Outcome<BodyRow> read_body_row(const SystemTableStore& store, const TableRowMap& rowmap, const TableRecord& table,
                               uint64_t row, uint8_t* page_buffer) {
  Outcome<BodyRow> out;
  SystemRow r = read_system_row(store, rowmap, table.id, row, page_buffer);
  if (!r.status.ok()) return {r.status, {}};
  if (r.length == 0 || r.image == nullptr) return {status_of(ErrorCode::not_found), {}};
  // The loops below index columns 0 to 4, so a narrower table is refused first.
  if (table.column_count < 5) return {status_of(ErrorCode::internal_error), {}};
  CellView cells[5];
  for (uint16_t c = 0; c < 5; ++c) {
    cells[c] = system_cell(r, table, c);
    if (!cells[c].status.ok()) return {cells[c].status, {}};
  }
  if (cells[0].state != CellState::value || cells[0].length < 8) return {status_of(ErrorCode::internal_error), {}};
  out.value.id = load_u64_le(cells[0].length, cells[0].data, 0);
  BodyText* fields[4] = {&out.value.name, &out.value.third, &out.value.note, &out.value.body};
  for (uint16_t c = 1; c < 5; ++c) {
    const ColumnRecord& column = table.columns[c];
    // A cell without value in an optional column keeps the default null data and length 0, which
    // differs from a stored empty text, whose data is not null.
    if (cells[c].state != CellState::value) {
      if (column.flags & kColumnFlagRequired) return {status_of(ErrorCode::internal_error), {}};
      continue;
    }
    uint32_t width = 0;
    uint32_t limit = 0;
    // A blob cell has no fixed width, so its own length sets the limit: a 100-byte cell may claim
    // at most 98 bytes after the prefix.
    if (column.type == code_of(ColumnType::blob)) {
      width = static_cast<uint32_t>(cells[c].length);
      limit = width >= 2 ? width - 2 : 0;
      if (width < 2) return {status_of(ErrorCode::invalid_argument), {}};
    } else {
      uint8_t tier = is_text_code(column.type) ? text_code_tier(column.type) : 0;
      width = kTextTierCellWidth[tier];
      limit = kTextTierCapacity[tier];
      if (cells[c].length < width) return {status_of(ErrorCode::invalid_argument), {}};
    }
    uint16_t length = load_u16_le(cells[c].length, cells[c].data, 0);
    if (length > limit) return {status_of(ErrorCode::corrupted), {}};
    fields[c - 1]->length = length;
    fields[c - 1]->data = cells[c].data + 2;
  }
  return out;
}

Outcome<uint64_t> write_body_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                 const BodyRow& row, bool is_routines, bool update, uint64_t row_number) {
  uint8_t id_cell[8];
  uint8_t name_cell[kText128Cell];
  uint8_t third_cell[kText128Cell];
  uint8_t note_cell[kText1024Cell];
  const uint8_t* values[5] = {};
  // State 1 marks a cell without value, 0 one with a value; id, third and note start at 1 and are
  // switched once their cell is filled.
  uint8_t states[5] = {1, 0, 1, 1, 0};
  if (row.id != 0) {
    store_u64_le(8, id_cell, 0, row.id);
    values[0] = id_cell;
    states[0] = 0;
  }
  // Lengths are compared as 64-bit numbers before the cast, since 4294967301 would otherwise
  // shrink to 5.
  if (row.name.length > kBodyNameMax) return {status_of(ErrorCode::invalid_argument), 0};
  Status s = put_text128_cell(sizeof name_cell, name_cell, row.name.data, static_cast<uint32_t>(row.name.length));
  if (!s.ok()) return {s, 0};
  values[1] = name_cell;
  if (is_routines) {
    if (row.third.length > kRoutineKindMax) return {status_of(ErrorCode::invalid_argument), 0};
    s = put_text32_cell(sizeof third_cell, third_cell, row.third.data, static_cast<uint32_t>(row.third.length));
    if (!s.ok()) return {s, 0};
    values[2] = third_cell;
    states[2] = 0;
  } else if (row.third.data != nullptr) {
    if (row.third.length > kBodyNameMax) return {status_of(ErrorCode::invalid_argument), 0};
    s = put_text128_cell(sizeof third_cell, third_cell, row.third.data, static_cast<uint32_t>(row.third.length));
    if (!s.ok()) return {s, 0};
    values[2] = third_cell;
    states[2] = 0;
  }
  // Null data leaves the note without value; non-null data of length 0 stores an empty note.
  if (row.note.data != nullptr) {
    if (row.note.length > kBodyNoteMax) return {status_of(ErrorCode::invalid_argument), 0};
    s = put_text1024_cell(sizeof note_cell, note_cell, row.note.data, static_cast<uint32_t>(row.note.length));
    if (!s.ok()) return {s, 0};
    values[3] = note_cell;
    states[3] = 0;
  }
  if (row.body.length > kBodyMaxBytes) return {status_of(ErrorCode::invalid_argument), 0};
  // Once this allocation succeeds there is no early return, so the one mem_free below covers
  // success and failure alike.
  uint8_t* body = static_cast<uint8_t*>(mem_alloc(kBodyCell));
  if (body == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
  s = put_sized_cell(kBodyCell, body, row.body.data, static_cast<uint32_t>(row.body.length), kBodyCell);
  values[4] = body;
  // An update reports the caller's row_number; an append overwrites the whole outcome with its
  // own.
  Outcome<uint64_t> out{s, row_number};
  if (s.ok()) {
    if (update) {
      out.status = update_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, row_number,
                              values, states, 5, true);
    } else {
      out = append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, values, states, 5, true,
                       row.id != 0);
    }
  }
  mem_free(body);
  return out;
}

}  // namespace zeq
