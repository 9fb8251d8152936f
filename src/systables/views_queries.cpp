#include "systables/views_queries.h"

#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/row_append.h"
#include "table/rowmap_disk.h"

namespace zeq {

namespace {

uint32_t text_length(const char* text) { return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)); }
const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// A zeroed accounted body cell, freed when it goes out of scope.
class BodyCell {
 public:
  BodyCell() : data_(static_cast<uint8_t*>(mem_alloc(kBodyCell))) {
    if (data_ != nullptr) std::memset(data_, 0, kBodyCell);
  }
  ~BodyCell() { mem_free(data_); }
  BodyCell(const BodyCell&) = delete;
  BodyCell& operator=(const BodyCell&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
};

}  // namespace

Outcome<uint64_t> views_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                 const char* name, uint32_t name_length, uint8_t* page_buffer) {
  if (name == nullptr || name_length == 0) return {status_of(ErrorCode::invalid_argument), 0};
  const TableRecord* table = checked_system_table(store.schema, table_id, "_views", true);
  if (table == nullptr) return {status_of(ErrorCode::internal_error), 0};
  WalkPage walk;
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    SystemRow row = read_walk_row(store, rowmap, table_id, r, page_buffer, &walk);
    if (!row.status.ok()) continue;
    TextField stored = usable_text128(system_cell(row, *table, 0));
    if (!stored.usable) continue;
    if (fold_equal(reinterpret_cast<const char*>(stored.data), stored.length, name, name_length))
      return {status_ok(), r};
  }
  return {status_of(ErrorCode::not_found), 0};
}

BodyView views_read_body(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, const char* name,
                         uint32_t name_length, uint8_t* page_buffer) {
  BodyView out;
  Outcome<uint64_t> found = views_find_row(store, rowmap, table_id, name, name_length, page_buffer);
  if (found.status.code == ErrorCode::not_found) return out;
  if (!found.status.ok()) {
    out.status = found.status;
    return out;
  }
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  SystemRow row = read_system_row(store, rowmap, table_id, found.value, page_buffer);
  if (!row.status.ok()) {
    out.status = row.status;
    return out;
  }
  CellView cell = system_cell(row, *table, 2);
  if (!cell.status.ok()) {
    out.status = cell.status;
    return out;
  }
  if (cell.state != CellState::value || cell.data == nullptr) return out;
  SizedCell sized = read_sized_cell(cell.length, cell.data, static_cast<uint32_t>(cell.length));
  if (!sized.status.ok()) {
    out.status = sized.status;
    return out;
  }
  out.found = true;
  out.data = sized.data;
  out.length = sized.length;
  return out;
}

Outcome<uint64_t> views_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                   const char* name, const char* base_table, const uint8_t* body,
                                   uint32_t body_length) {
  if (checked_system_table(store.schema, table_id, "_views", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  if (name == nullptr || body == nullptr || body_length == 0 || body_length > kBodyMaxBytes) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  const uint32_t name_length = text_length(name);
  const uint32_t base_length = text_length(base_table);
  if (name_length == 0 || name_length > 64 || base_length > 64) return {status_of(ErrorCode::invalid_argument), 0};
  uint8_t name_cell[kText128Cell];
  uint8_t base_cell[kText128Cell];
  Status s = put_text128_cell(sizeof name_cell, name_cell, bytes_of(name), name_length);
  if (s.ok() && base_length > 0) s = put_text128_cell(sizeof base_cell, base_cell, bytes_of(base_table), base_length);
  if (!s.ok()) return {s, 0};
  BodyCell cell;
  if (cell.data() == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
  s = put_sized_cell(kBodyCell, cell.data(), body, body_length, kBodyCell);
  if (!s.ok()) return {s, 0};
  const uint8_t* values[3] = {name_cell, base_length > 0 ? base_cell : nullptr, cell.data()};
  const uint8_t states[3] = {0, static_cast<uint8_t>(base_length > 0 ? 0 : 1), 0};
  return append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, values, states, 3, true,
                    false);
}

uint32_t views_list_names(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                          char (*slots)[kViewNameSlotBytes], uint32_t slot_count, uint8_t* page_buffer) {
  if (slots == nullptr || slot_count == 0) return 0;
  const TableRecord* table = checked_system_table(store.schema, table_id, "_views", true);
  if (table == nullptr) return 0;
  uint32_t written = 0;
  WalkPage walk;
  const uint64_t n = rowmap_entry_count(rowmap);
  for (uint64_t r = 0; r < n && written < slot_count; ++r) {
    SystemRow row = read_walk_row(store, rowmap, table_id, r, page_buffer, &walk);
    if (!row.status.ok()) continue;
    TextField stored = usable_text128(system_cell(row, *table, 0));
    if (!stored.usable) continue;
    std::memcpy(slots[written], stored.data, stored.length);
    slots[written][stored.length] = '\0';
    ++written;
  }
  return written;
}

Status views_rename_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* old_name,
                        uint32_t old_length, const char* new_name, uint8_t* page_buffer) {
  Outcome<uint64_t> found = views_find_row(store, rowmap, table_id, old_name, old_length, page_buffer);
  if (!found.status.ok()) return found.status;
  const TableRecord* table = schema_table_by_id(store.schema, table_id);
  SystemRow row = read_system_row(store, rowmap, table_id, found.value, page_buffer);
  if (!row.status.ok()) return row.status;
  const uint32_t new_length = text_length(new_name);
  if (new_length == 0 || new_length > 64) return status_of(ErrorCode::invalid_argument);
  uint8_t name_cell[kText128Cell];
  Status s = put_text128_cell(sizeof name_cell, name_cell, bytes_of(new_name), new_length);
  if (!s.ok()) return s;
  uint8_t base_cell[kText128Cell] = {};
  CellView base = system_cell(row, *table, 1);
  const bool has_base = base.status.ok() && base.state == CellState::value && base.data != nullptr &&
                        base.length <= kText128Cell;
  if (has_base) std::memcpy(base_cell, base.data, base.length);
  BodyCell body_cell;
  if (body_cell.data() == nullptr) return status_of(ErrorCode::out_of_memory);
  CellView body = system_cell(row, *table, 2);
  const bool has_body = body.status.ok() && body.state == CellState::value && body.data != nullptr &&
                        body.length <= kBodyCell;
  if (has_body) std::memcpy(body_cell.data(), body.data, body.length);
  const uint8_t* values[3] = {name_cell, has_base ? base_cell : nullptr, has_body ? body_cell.data() : nullptr};
  const uint8_t states[3] = {0, static_cast<uint8_t>(has_base ? 0 : 1), static_cast<uint8_t>(has_body ? 0 : 1)};
  return update_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, found.value, values, states,
                    3, true);
}

Outcome<uint64_t> queries_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                     const QueryRowInput& input) {
  if (checked_system_table(store.schema, table_id, "_queries", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  if (input.body_length > kBodyMaxBytes || (input.body_length > 0 && input.body == nullptr)) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  const uint32_t owner_length = text_length(input.owner);
  const uint32_t label_length = text_length(input.label);
  if (owner_length > 64 || label_length > 128) return {status_of(ErrorCode::invalid_argument), 0};
  if (!clock_parts_valid(input.created_at) || !clock_parts_valid(input.last_run_at)) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  BodyCell body;
  if (body.data() == nullptr) return {status_of(ErrorCode::out_of_memory), 0};
  Status s = put_sized_cell(kBodyCell, body.data(), input.body, input.body_length, kBodyCell);
  if (!s.ok()) return {s, 0};
  uint8_t owner[kText128Cell];
  uint8_t label[kText128Cell];
  uint8_t created[kDatetimeCell];
  uint8_t last_run[kDatetimeCell];
  if (input.owner != nullptr) s = put_text128_cell(sizeof owner, owner, bytes_of(input.owner), owner_length);
  if (s.ok() && input.label != nullptr) s = put_text128_cell(sizeof label, label, bytes_of(input.label), label_length);
  if (!s.ok()) return {s, 0};
  datetime_cell(input.created_at, created);
  datetime_cell(input.last_run_at, last_run);
  const bool has_created = input.created_at.day >= 1;
  const bool has_last_run = input.last_run_at.day >= 1;
  const uint8_t* values[5] = {input.owner != nullptr ? owner : nullptr, input.label != nullptr ? label : nullptr,
                              has_created ? created : nullptr, has_last_run ? last_run : nullptr, body.data()};
  const uint8_t states[5] = {static_cast<uint8_t>(input.owner != nullptr ? 0 : 1),
                             static_cast<uint8_t>(input.label != nullptr ? 0 : 1),
                             static_cast<uint8_t>(has_created ? 0 : 1), static_cast<uint8_t>(has_last_run ? 0 : 1), 0};
  return append_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, values, states, 5, true,
                    false);
}

Outcome<QueryRow> read_queries_row(uint64_t row_length, const uint8_t* row, const TableRecord& table,
                                   BlobLevelBits blob_bits) {
  QueryRow out;
  if (row_length == 0 || row == nullptr) return {status_of(ErrorCode::internal_error), out};
  auto cell = [&](uint16_t c) {
    return read_row_cell(row_length, row, table, static_cast<const TextLevelMap*>(nullptr), c, &blob_bits);
  };
  TextField owner = usable_text128(cell(0));
  out.has_owner = owner.usable, out.owner = owner.data, out.owner_length = owner.length;
  TextField label = usable_text128(cell(1));
  out.has_label = label.usable, out.label = label.data, out.label_length = label.length;
  out.has_created_at = parse_datetime_cell(cell(2), &out.created_at);
  out.has_last_run_at = parse_datetime_cell(cell(3), &out.last_run_at);
  TextField body = usable_body(cell(4));
  out.has_body = body.usable, out.body = body.data, out.body_length = body.length;
  return {status_ok(), out};
}

Status queries_set_last_run(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                            const DateTimeParts& last_run_at) {
  const TableRecord* table = checked_system_table(store.schema, table_id, "_queries", true);
  if (table == nullptr) return status_of(ErrorCode::internal_error);
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  RowView view = read_row(store.file, store.holder, store.schema, rowmap, table_id, row, page.data());
  if (!view.status.ok()) return view.status;
  Outcome<QueryRow> decoded = read_queries_row(view.row_length, view.row, *table, view.blob_bits);
  if (!decoded.status.ok()) return decoded.status;
  const QueryRow& q = decoded.value;
  uint8_t owner[kText128Cell];
  uint8_t label[kText128Cell];
  uint8_t created[kDatetimeCell];
  uint8_t last_run[kDatetimeCell];
  Status s;
  if (q.has_owner) s = put_text128_cell(sizeof owner, owner, q.owner, q.owner_length);
  if (s.ok() && q.has_label) s = put_text128_cell(sizeof label, label, q.label, q.label_length);
  if (!s.ok()) return s;
  if (q.has_created_at) datetime_cell(q.created_at, created);
  if (!clock_parts_valid(last_run_at)) return status_of(ErrorCode::invalid_argument);
  datetime_cell(last_run_at, last_run);
  BodyCell body;
  if (q.has_body) {
    if (body.data() == nullptr) return status_of(ErrorCode::out_of_memory);
    s = put_sized_cell(kBodyCell, body.data(), q.body, q.body_length, kBodyCell);
    if (!s.ok()) return s;
  }
  const uint8_t* values[5] = {q.has_owner ? owner : nullptr, q.has_label ? label : nullptr,
                              q.has_created_at ? created : nullptr, last_run, q.has_body ? body.data() : nullptr};
  const uint8_t states[5] = {static_cast<uint8_t>(q.has_owner ? 0 : 1), static_cast<uint8_t>(q.has_label ? 0 : 1),
                             static_cast<uint8_t>(q.has_created_at ? 0 : 1), 0,
                             static_cast<uint8_t>(q.has_body ? 0 : 1)};
  return update_row(store.file, store.header, store.holder, store.schema, rowmap, table_id, row, values, states, 5,
                    true);
}

Outcome<uint64_t> queries_clear(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id) {
  if (checked_system_table(store.schema, table_id, "_queries", true) == nullptr) {
    return {status_of(ErrorCode::internal_error), 0};
  }
  return clear_system_rows(store, rowmap, table_id);
}

}  // namespace zeq
