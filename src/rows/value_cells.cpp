#include "rows/value_cells.h"

#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "rows/row_builder.h"

namespace zeq {

namespace {

int32_t answer(DatabaseHandle& h, Status status) {
  if (status.ok()) return 0;
  h.last_error = static_cast<int32_t>(status.code);
  return -static_cast<int32_t>(status.code);
}

int32_t payload_day(const Value& v) { return static_cast<int32_t>(static_cast<uint32_t>(v.payload & 0xFFFFFFFFu)); }
uint32_t payload_byte(const Value& v, unsigned index) {
  return static_cast<uint32_t>((v.payload >> (8 * index)) & 0xFF);
}

// An exact whole number of a Decimal64, for the id column.
bool whole_number(uint64_t bits, int64_t* out) { return decimal64_to_int64(bits, out); }

}  // namespace

int32_t builder_set_datetime_from_value(DatabaseHandle& h, int32_t column, uint8_t column_type, const Value& v) {
  const int32_t day = payload_day(v);
  const uint32_t hour = payload_byte(v, 4), minute = payload_byte(v, 5), second = payload_byte(v, 6);
  const bool ns_column = column_type == code_of(ColumnType::datetime_ns);
  const bool ms_column = column_type == code_of(ColumnType::datetime_ms);
  if (v.kind == ValueKind::datetime_ms) {
    const uint32_t ms = static_cast<uint32_t>(v.data & 0xFFFF);
    return ns_column ? builder_set_datetime(h, column, 9, day, hour, minute, second, ms * 1000000u)
                     : builder_set_datetime(h, column, 3, day, hour, minute, second, ms);
  }
  if (v.kind == ValueKind::datetime_ns) {
    return builder_set_datetime(h, column, 9, day, hour, minute, second, static_cast<uint32_t>(v.data & 0xFFFFFFFFu));
  }
  return builder_set_datetime(h, column, ns_column ? 9 : ms_column ? 3 : 0, day, hour, minute, second, 0);
}

void builder_unset_cell(Status* status, DatabaseHandle& h, int32_t column) {
  RowBuilder& b = h.batch.builder;
  if (column < 0 || column >= b.column_count || column == b.id_column) {
    *status = status_of(ErrorCode::invalid_argument);
    return;
  }
  b.values[column] = nullptr;
  b.states[column] = 1;
  *status = status_ok();
}

void encode_inline_text(Status* status, uint32_t capacity, uint8_t* cell, const char* text, uint32_t length) {
  if (cell == nullptr || capacity < 18 || length > 16 || (text == nullptr && length > 0)) {
    *status = status_of(ErrorCode::invalid_argument);
    return;
  }
  std::memset(cell, 0, 18);
  cell[0] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(cell + 2, text, length);
  *status = status_ok();
}

int32_t builder_set_cell_from_value(DatabaseHandle& h, int32_t column, const Value& v, const TableRecord* table) {
  // Only numbers and row ids ask whether the column is the id: the name is
  // compared for them alone.
  const bool numeric = v.kind == ValueKind::row_id || v.kind == ValueKind::number;
  const bool is_id = numeric && table != nullptr && column >= 0 && column < table->column_count &&
                     name_equal(table->columns[column].name, "id");
  switch (v.kind) {
    case ValueKind::none: {
      Status status;
      builder_unset_cell(&status, h, column);
      return answer(h, status);
    }
    case ValueKind::interval: return 0;
    case ValueKind::row_id:
      if (is_id) return answer(h, set_id_impl(h, column, v.payload));
      return builder_set_number(h, column, decimal64_from_parts(0, v.payload, 0));
    case ValueKind::number: {
      if (!is_id) return builder_set_number(h, column, v.payload);
      int64_t whole = 0;
      if (whole_number(v.payload, &whole) && whole >= 0)
        return answer(h, set_id_impl(h, column, static_cast<uint64_t>(whole)));
      Status status;
      builder_unset_cell(&status, h, column);
      return answer(h, status);
    }
    case ValueKind::boolean: return answer(h, set_bool_impl(h, column, v.payload != 0 ? 1 : 0));
    case ValueKind::text: {
      const uint64_t length = v.payload < 1024 ? v.payload : 1024;
      return answer(h, set_text_bytes_impl(h, column, value_bytes(v) != nullptr ? value_bytes(v) : "",
                                           value_bytes(v) != nullptr ? static_cast<uint32_t>(length) : 0));
    }
    case ValueKind::date: return answer(h, set_date_impl(h, column, payload_day(v)));
    case ValueKind::time:
      return answer(h, set_time_impl(h, column, payload_byte(v, 0), payload_byte(v, 1), payload_byte(v, 2)));
    case ValueKind::datetime:
    case ValueKind::datetime_ms:
    case ValueKind::datetime_ns: return builder_set_datetime_from_value(h, column, code_of(ColumnType::datetime), v);
    case ValueKind::geo_point: {
      double latitude = 0, longitude = 0;
      std::memcpy(&latitude, &v.payload, 8);
      std::memcpy(&longitude, &v.data, 8);
      return answer(h, set_geo_impl(h, column, latitude, longitude));
    }
    case ValueKind::blob:
      return answer(h, set_blob_impl(h, column, reinterpret_cast<const uint8_t*>(value_bytes(v)),
                                     static_cast<uint32_t>(v.payload > 0xFFFFFFFFu ? 0xFFFFFFFFu : v.payload)));
  }
  return answer(h, status_of(ErrorCode::invalid_argument));
}

bool plain_stored_column(DatabaseHandle& h, const ResultColumn& column, uint16_t* table_id, uint16_t* column_index) {
  *table_id = 0;
  *column_index = 0;
  if (column.expression != nullptr || column.aggregate_slot >= 0 || column.group_slot >= 0 || column.table <= 0) {
    return false;
  }
  const TableRecord* table = schema_table_by_id(h.database.schema, static_cast<uint16_t>(column.table));
  if (table == nullptr || column.column >= table->column_count) return false;
  if (table->columns[column.column].type == code_of(ColumnType::link)) return false;
  *table_id = table->id;
  *column_index = column.column;
  return true;
}

uint8_t into_column_type(DatabaseHandle& h, const ResultColumn& column, const Value* values, uint64_t count,
                         uint64_t stride, uint64_t first) {
  if (column.expression == nullptr && column.aggregate_slot < 0 && column.group_slot < 0 && column.table > 0) {
    const TableRecord* table = schema_table_by_id(h.database.schema, static_cast<uint16_t>(column.table));
    if (table != nullptr && column.column < table->column_count) {
      const uint8_t type = table->columns[column.column].type;
      return type == code_of(ColumnType::link) ? code_of(ColumnType::number) : type;
    }
  }
  if (values == nullptr || stride == 0) return code_of(ColumnType::number);
  ValueKind chosen = ValueKind::none;
  uint64_t longest = 0;
  for (uint64_t i = 0, at = first; i < count; ++i, at += stride) {
    const Value& v = values[at];
    if (chosen == ValueKind::none && v.kind != ValueKind::none) chosen = v.kind;
    if (v.kind == ValueKind::text && v.payload > longest) longest = v.payload;
  }
  switch (chosen) {
    case ValueKind::text:
      return longest <= 16    ? code_of(ColumnType::text16)
             : longest <= 32  ? code_of(ColumnType::text32)
             : longest <= 128 ? code_of(ColumnType::text128)
                              : code_of(ColumnType::text1024);
    case ValueKind::boolean: return code_of(ColumnType::boolean);
    case ValueKind::date: return code_of(ColumnType::date);
    case ValueKind::time: return code_of(ColumnType::time);
    case ValueKind::datetime: return code_of(ColumnType::datetime);
    case ValueKind::datetime_ms: return code_of(ColumnType::datetime_ms);
    case ValueKind::datetime_ns: return code_of(ColumnType::datetime_ns);
    case ValueKind::geo_point: return code_of(ColumnType::geo_point);
    case ValueKind::blob: return code_of(ColumnType::blob);
    default: return code_of(ColumnType::number);
  }
}

}  // namespace zeq
