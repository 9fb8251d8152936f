/*
 * Looks up and appends rows made of a key, a result and a creation time. The lookup walks the row
 * map from row 0 and keeps the current page between rows through a WalkPage. The record counts the
 * live entries, deletes the oldest when the table is full and then appends. It does not look for a
 * row with the same key, so a key can occur more than once.
 */
#include "systables/exec_keys.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "table/row_access.h"
#include "table/row_append.h"

namespace zeq {

// Returns the first match in row order, so among rows with equal keys the lowest row number wins.
// A key over 128 bytes is not refused here; it simply matches no row.
ExecKeyFound exec_keys_find(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                            const uint8_t* key, uint32_t key_length, uint8_t* page_buffer) {
  ExecKeyFound out;
  out.value = std::numeric_limits<double>::quiet_NaN();
  if (key == nullptr || key_length == 0) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  if (table == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  WalkPage walk;
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    SystemRow row = read_walk_row(store, rowmap, table_id, r, page_buffer, &walk);
    // Numbers of deleted rows are still walked and are passed over here; any other failure ends
    // the lookup.
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) {
      out.status = row.status;
      return out;
    }
    CellView cell = system_cell(row, *table, 0);
    if (!cell.status.ok()) {
      out.status = cell.status;
      return out;
    }
    if (cell.state != CellState::value || cell.data == nullptr) continue;
    if (cell.length < kText128Cell) {
      out.status = status_of(ErrorCode::invalid_argument);
      return out;
    }
    const uint16_t length = load_u16_le(cell.length, cell.data, 0);
    if (length > 128) {
      out.status = status_of(ErrorCode::corrupted);
      return out;
    }
    // Comparing lengths first keeps a key that is a mere prefix of the stored one from matching,
    // and keeps memcmp inside both.
    if (length != key_length || std::memcmp(cell.data + 2, key, key_length) != 0) continue;
    out.found = true;
    // The value leaves NaN once the key matches, and stays 0.0 when the second column is missing
    // or has no readable number.
    out.value = 0.0;
    if (table->column_count > 1) {
      CellView value = system_cell(row, *table, 1);
      if (value.status.ok() && value.state == CellState::value && value.data != nullptr && value.length >= 8) {
        Decimal64 d = load_u64_le(value.length, value.data, 0);
        out.value = decimal64_to_double(&d);
      }
    }
    return out;
  }
  return out;
}

Outcome<uint64_t> exec_keys_record(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                   const uint8_t* key, uint32_t key_length, double return_value,
                                   const DateTimeParts& created_at, uint8_t* page_buffer) {
  if (key == nullptr || key_length == 0 || key_length > 128) return {status_of(ErrorCode::invalid_argument), 0};
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  // Live rows counted from the row map: reading every row would decode a
  // page per row on every record.
  uint64_t live = 0;
  uint64_t oldest = 0;
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    const RowMapEntry* entry = rowmap_get(rowmap, r);
    if (entry == nullptr || entry->page == kRowMapNoPage) continue;
    // Row numbers rise through the loop, so the first live one is the oldest.
    if (live == 0) oldest = r;
    ++live;
  }
  (void)page_buffer;
  // With 4,096 live rows, the delete leaves 4,095 and the append below brings the count back to
  // 4,096.
  if (live >= kExecKeysMaxRows) {
    (void)delete_row(store.file, store.header, store.holder, rowmap, store.schema, table_id, oldest, false);
  }
  uint8_t key_cell[kText128Cell];
  Status s = put_text128_cell(sizeof key_cell, key_cell, key, key_length);
  if (!s.ok()) return {s, 0};
  uint8_t value_cell[8];
  store_u64_le(8, value_cell, 0, decimal64_from_double(return_value));
  if (!clock_parts_valid(created_at)) return {status_of(ErrorCode::invalid_argument), 0};
  uint8_t created[kDatetimeCell];
  datetime_cell(created_at, created);
  // A day below 1 stands for no creation time, and the column is then written as none, state 1.
  const bool has_created = created_at.day >= 1;
  table = schema_table_by_id(store.schema, table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  const uint8_t* values[kMaxColumns] = {key_cell, value_cell, has_created ? created : nullptr};
  uint8_t states[kMaxColumns];
  std::memset(states, 2, sizeof states);
  states[0] = 0;
  states[1] = 0;
  states[2] = has_created ? 0 : 1;
  // values and states have kMaxColumns places, so the count passed on must not exceed that.
  const uint16_t count = table->column_count > kMaxColumns ? kMaxColumns : table->column_count;
  return append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, values, states, count, true,
                    false);
}

}  // namespace zeq
