#include "systables/watches_table.h"

#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/text_fold.h"
#include "table/row_append.h"

namespace zeq {

namespace {

uint32_t text_length(const char* text) { return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)); }

Status span_text(const SystemRow& row, const TableRecord& table, uint16_t column, CellSpan* out) {
  CellSpan span;
  Status s = read_cell_span(row, table, column, &span);
  if (!s.ok() || span.data == nullptr) return s;
  const uint8_t* text = nullptr;
  uint32_t length = 0;
  s = copy_text_cell(span.length, span.data, table.columns[column].type, nullptr, 0, &text, &length);
  if (!s.ok()) return s;
  out->data = text;
  out->length = length;
  return status_ok();
}

Status name_text(const SystemRow& row, const TableRecord& table, uint16_t column, char (&field)[65]) {
  CellSpan span;
  Status s = read_cell_span(row, table, column, &span);
  if (!s.ok() || span.data == nullptr) return s;
  return copy_text_cell(span.length, span.data, table.columns[column].type, field, sizeof field, nullptr, nullptr);
}

}  // namespace

Status read_cell_span(const SystemRow& row, const TableRecord& table, uint16_t column, CellSpan* out) {
  *out = CellSpan{};
  CellView cell = system_cell(row, table, column);
  if (!cell.status.ok()) return cell.status;
  if (cell.state != CellState::value || cell.data == nullptr) return status_ok();
  out->length = cell.length;
  out->data = cell.data;
  return status_ok();
}

Status copy_text_cell(uint64_t span_length, const uint8_t* cell, uint8_t type, char* buffer, uint32_t buffer_size,
                      const uint8_t** out_text, uint32_t* out_length) {
  uint32_t width = kText1024Cell;
  if (type == code_of(ColumnType::text128)) width = kText128Cell;
  if (type == code_of(ColumnType::text32)) width = kText32Cell;
  if (cell == nullptr || span_length < width) return status_of(ErrorCode::invalid_argument);
  uint16_t length = load_u16_le(span_length, cell, 0);
  if (length > width - 2) return status_of(ErrorCode::corrupted);
  if (buffer != nullptr) {
    if (buffer_size == 0) return status_of(ErrorCode::invalid_argument);
    uint32_t n = length < buffer_size - 1 ? length : buffer_size - 1;
    std::memcpy(buffer, cell + 2, n);
    buffer[n] = '\0';
  }
  if (out_text != nullptr) *out_text = cell + 2;
  if (out_length != nullptr) *out_length = length;
  return status_ok();
}

Outcome<WatchRow> read_watch_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                 uint64_t row, uint8_t* page_buffer) {
  WatchRow out;
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), out};
  if (!name_equal(table->name, "_watches") || table->column_count < 9)
    return {status_of(ErrorCode::internal_error), out};
  SystemRow r = read_system_row(store, rowmap, table_id, row, page_buffer);
  if (r.status.code == ErrorCode::not_found) return {status_ok(), out};
  if (!r.status.ok()) return {r.status, out};
  Status s = name_text(r, *table, 1, out.name);
  if (s.ok()) s = name_text(r, *table, 2, out.base_table);
  if (s.ok()) s = span_text(r, *table, 3, &out.condition);
  if (s.ok()) s = span_text(r, *table, 4, &out.columns);
  if (s.ok()) s = span_text(r, *table, 6, &out.note);
  if (s.ok() && table->column_count >= 10) s = span_text(r, *table, 9, &out.event_types);
  if (!s.ok()) return {s, WatchRow{}};
  CellView limit = system_cell(r, *table, 5);
  if (limit.status.ok() && limit.state == CellState::value && limit.data != nullptr && limit.length >= 8) {
    int64_t whole = 0;
    if (decimal64_to_int64(load_u64_le(limit.length, limit.data, 0), &whole) && whole > 0) out.mass_limit = whole;
  }
  out.found = true;
  return {status_ok(), out};
}

Outcome<uint64_t> watches_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                   const char* name, uint32_t name_length, uint8_t* page_buffer) {
  if (name == nullptr || name_length == 0) return {status_of(ErrorCode::invalid_argument), 0};
  if (checked_system_table(store.schema, table_id, "_watches", false) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    Outcome<WatchRow> w = read_watch_row(store, rowmap, table_id, r, page_buffer);
    if (!w.status.ok()) return {w.status, 0};
    if (!w.value.found) continue;
    if (fold_equal(w.value.name, std::strlen(w.value.name), name, name_length)) return {status_ok(), r};
  }
  return {status_of(ErrorCode::not_found), 0};
}

Outcome<uint64_t> watches_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                     const WatchInput& input) {
  const TableRecord* table = checked_system_table(store.schema, table_id, "_watches", false);
  if (table == nullptr) return {status_of(ErrorCode::internal_error), 0};
  if (input.condition_length > 1024 || input.name == nullptr || input.base_table == nullptr ||
      (input.condition_length > 0 && input.condition == nullptr)) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  if (table->column_count <= 9) return {status_of(ErrorCode::wrong_state), 0};
  const uint32_t name_length = text_length(input.name);
  const uint32_t base_length = text_length(input.base_table);
  if (name_length == 0 || name_length > 64 || base_length == 0 || base_length > 64) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  uint8_t name[kText128Cell], base[kText128Cell], events[kText128Cell];
  uint8_t condition[kText1024Cell], columns[kText1024Cell], note[kText1024Cell];
  Status s = put_text128_cell(sizeof name, name, reinterpret_cast<const uint8_t*>(input.name), name_length);
  if (s.ok()) s = put_text128_cell(sizeof base, base, reinterpret_cast<const uint8_t*>(input.base_table), base_length);
  if (!s.ok()) return {s, 0};
  const bool has_condition = input.condition_length > 0;
  if (has_condition) {
    s = put_text1024_cell(sizeof condition, condition, input.condition, input.condition_length);
    if (!s.ok()) return {s, 0};
  }
  const uint32_t events_length = text_length(input.event_types);
  if (events_length > 128) return {status_of(ErrorCode::invalid_argument), 0};
  if (events_length > 0)
    put_text128_cell(sizeof events, events, reinterpret_cast<const uint8_t*>(input.event_types), events_length);
  uint32_t columns_length = text_length(input.columns);
  uint32_t note_length = text_length(input.note);
  if (columns_length > 1024) columns_length = 1024;
  if (note_length > 1024) note_length = 1024;
  if (columns_length > 0)
    put_text1024_cell(sizeof columns, columns, reinterpret_cast<const uint8_t*>(input.columns), columns_length);
  if (note_length > 0) put_text1024_cell(sizeof note, note, reinterpret_cast<const uint8_t*>(input.note), note_length);
  uint8_t limit[8];
  if (input.mass_limit != 0) {
    uint64_t coefficient[2] = {input.mass_limit, 0};
    store_u64_le(8, limit, 0, decimal64_from_int128(0, 398, coefficient));
  }
  uint8_t created[kDatetimeCell];
  datetime_cell(datetime_from_seconds(input.created_at), created);
  const uint8_t* values[10] = {nullptr,
                               name,
                               base,
                               has_condition ? condition : nullptr,
                               columns_length > 0 ? columns : nullptr,
                               input.mass_limit != 0 ? limit : nullptr,
                               note_length > 0 ? note : nullptr,
                               created,
                               nullptr,
                               events_length > 0 ? events : nullptr};
  uint8_t states[10];
  for (int i = 0; i < 10; ++i) states[i] = values[i] != nullptr ? 0 : 1;
  const uint16_t count = table->column_count;
  const uint8_t* all_values[kMaxColumns] = {};
  uint8_t all_states[kMaxColumns];
  std::memset(all_states, 2, sizeof all_states);
  std::memcpy(all_values, values, sizeof values);
  std::memcpy(all_states, states, sizeof states);
  return append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, all_values, all_states,
                    count > kMaxColumns ? kMaxColumns : count, true, false);
}

}  // namespace zeq
