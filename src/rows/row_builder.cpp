#include "rows/row_builder.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "rows/cell_reads.h"
#include "schema/row_cell_plan.h"
#include "schema/row_image.h"
#include "table/text_cells.h"

namespace zeq {

namespace {

Status fail(ErrorCode code) { return status_of(code); }

// The builder's table, or null.
const TableRecord* builder_table(DatabaseHandle& h) {
  const RowBuilder& b = h.batch.builder;
  if (b.table_id == 0) return nullptr;
  const Schema& schema = h.database.schema;
  if (b.table_slot < schema.table_count && schema.tables[b.table_slot].id == b.table_id) {
    return &schema.tables[b.table_slot];
  }
  return schema_table_by_id(schema, b.table_id);
}

// Steps 1 and 2 of every setter: the index, then the id column.
Status check_index(const RowBuilder& b, int32_t column, bool want_id) {
  if (column < 0 || column >= b.column_count) return fail(ErrorCode::invalid_argument);
  const bool is_id = b.id_column >= 0 && column == b.id_column;
  if (is_id != want_id) return fail(ErrorCode::type_mismatch);
  return status_ok();
}

// The type code of a column of the builder's table: 11301 without the table,
// 10001 past its columns.
Outcome<uint8_t> column_type(DatabaseHandle& h, int32_t column) {
  const TableRecord* table = builder_table(h);
  if (table == nullptr) return {fail(ErrorCode::table_not_found), 0};
  if (column < 0 || column >= table->column_count) return {fail(ErrorCode::invalid_argument), 0};
  return {status_ok(), table->columns[column].type};
}

Status check_type(DatabaseHandle& h, int32_t column, bool (*accepts)(uint8_t)) {
  Outcome<uint8_t> type = column_type(h, column);
  if (!type.status.ok()) return type.status;
  return accepts(type.value) ? status_ok() : fail(ErrorCode::type_mismatch);
}

// A refused cell: the column holds no value, so no writer reads the freed
// cell's place as one.
void drop_refused_cell(RowBuilder& b, int32_t column) {
  b.cell_sizes[column] = 0;
  b.values[column] = nullptr;
  b.states[column] = 2;
}

// The column's cell of at least `size` bytes, reused when it is large
// enough; null when refused (the column then has no cell and is unset).
uint8_t* obtain_cell(RowBuilder& b, int32_t column, uint32_t size) {
  uint8_t*& cell = b.cells[column];
  if (cell != nullptr && mem_block_size(cell) >= size) return cell;
  if (b.values[column] == cell) b.values[column] = nullptr;
  mem_free(cell);
  b.cell_sizes[column] = 0;
  cell = static_cast<uint8_t*>(mem_alloc(size));
  if (cell == nullptr) {
    drop_refused_cell(b, column);
  } else if (size <= UINT16_MAX) {
    b.cell_sizes[column] = static_cast<uint16_t>(size);  // what builder_quick_cell tests
  }
  return cell;
}

// The bytes of a short text in a few fixed-size moves, overlapping at the
// end: a copy of unknown length is otherwise a string instruction whose
// start-up costs more than the copy of a typical cell.
void copy_short_bytes(uint8_t* to, const char* from, uint32_t n) {
  if (n >= 16) {
    uint32_t at = 0;
    for (; at + 16 <= n; at += 16) std::memcpy(to + at, from + at, 16);
    if (at < n) std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (uint32_t i = 0; i < n; ++i) to[i] = static_cast<uint8_t>(from[i]);
  }
}

void mark_present(RowBuilder& b, int32_t column) {
  b.values[column] = b.cells[column];
  b.states[column] = 0;
}

// A fixed-size value of a column whose type the caller read: the index and
// type tests, then the bytes.
// A bare code, not a Status: these run once per imported cell, and a Status
// built in pieces on the stack stalls the load that returns it.
// The size is a constant, so the zeroing and the write fold into stores.
template <uint32_t size, class Write>
ErrorCode set_fixed_typed(DatabaseHandle& h, int32_t column, uint8_t type, bool (*accepts)(uint8_t), Write write) {
  RowBuilder& b = h.batch.builder;
  if (column < 0 || column >= b.column_count) return ErrorCode::invalid_argument;
  if (column == b.id_column || !accepts(type)) return ErrorCode::type_mismatch;
  uint8_t* cell = obtain_cell(b, column, size);
  if (cell == nullptr) return ErrorCode::out_of_memory;
  std::memset(cell, 0, size);
  write(cell);
  mark_present(b, column);
  return ErrorCode::none;
}

int32_t store_code(DatabaseHandle& h, ErrorCode code) {
  if (code == ErrorCode::none) return 0;
  h.last_error = static_cast<int32_t>(code);
  return -static_cast<int32_t>(code);
}

// A fixed-size value: the common steps with the type test, then the bytes.
template <class Write>
Status set_fixed(DatabaseHandle& h, int32_t column, bool (*accepts)(uint8_t), uint32_t size, Write write) {
  RowBuilder& b = h.batch.builder;
  Status status = check_index(b, column, false);
  if (status.ok()) status = check_type(h, column, accepts);
  if (!status.ok()) return status;
  uint8_t* cell = obtain_cell(b, column, size);
  if (cell == nullptr) return fail(ErrorCode::out_of_memory);
  std::memset(cell, 0, size);
  write(cell);
  mark_present(b, column);
  return status_ok();
}

bool number_type(uint8_t t) { return t == code_of(ColumnType::number); }
bool bool_type(uint8_t t) { return t == code_of(ColumnType::boolean); }
bool date_type(uint8_t t) { return t == code_of(ColumnType::date); }
bool time_type(uint8_t t) { return t == code_of(ColumnType::time); }
bool datetime_type(uint8_t t) {
  return t == code_of(ColumnType::datetime) || t == code_of(ColumnType::datetime_ms) ||
         t == code_of(ColumnType::datetime_ns);
}
bool geo_type(uint8_t t) { return t == code_of(ColumnType::geo_point); }

int32_t store_code(DatabaseHandle& h, Status status) {
  if (status.ok()) return 0;
  h.last_error = static_cast<int32_t>(status.code);
  return -static_cast<int32_t>(status.code);
}

// The level of a column on the current row's page when the current row is
// of the builder's table (a row loaded for editing), else 0; blob bit alike.
uint8_t current_text_level(DatabaseHandle& h, int32_t column) {
  std::lock_guard<std::mutex> reader(h.reader.lock);
  if (h.reader.current.row == nullptr || h.reader.view == nullptr || column >= 64) return 0;
  return static_cast<uint8_t>((h.reader.view[data_page::levels + column / 4] >> (2 * (column % 4))) & 3);
}

bool current_blob_wide(DatabaseHandle& h, int32_t column) {
  std::lock_guard<std::mutex> reader(h.reader.lock);
  if (h.reader.current.row == nullptr || h.reader.view == nullptr || column >= 64) return false;
  return ((h.reader.view[data_page::blob_bits + column / 8] >> (column % 8)) & 1) != 0;
}

}  // namespace

// ---- Cells -----------------------------------------------------------------------------

void builder_free_cells(DatabaseHandle& h) { builder_clear(h.batch.builder); }

void builder_reset_row(DatabaseHandle& h) {
  RowBuilder& b = h.batch.builder;
  for (uint32_t i = 0; i < kBuilderColumns; ++i) {
    b.values[i] = nullptr;
    b.states[i] = 2;
  }
  b.rowmap = nullptr;
}

Status row_create_any_impl(DatabaseHandle& h, const char* name, bool allow_system) {
  RowBuilder& b = h.batch.builder;
  b.id_tested = 0;
  std::unique_lock<std::recursive_mutex> guard(h.batch.builder_lock, std::defer_lock);
  if (h.batch.builder_lock_ready == 1) guard.lock();
  if (name == nullptr) {
    builder_free_cells(h);
    return fail(ErrorCode::invalid_argument);
  }
  const TableRecord* table = table_named(h.database.schema, name, &b.table_slot);
  if (table == nullptr) {
    builder_free_cells(h);
    h.last_error = static_cast<int32_t>(ErrorCode::table_not_found);
    return fail(ErrorCode::table_not_found);
  }
  if (table->kind == kTableKindJunction || (table->kind == kTableKindSystem && !allow_system)) {
    builder_free_cells(h);
    return fail(ErrorCode::invalid_argument);
  }
  if (b.table_id != table->id || b.column_count != table->column_count) builder_free_cells(h);
  b.table_id = table->id;
  b.column_count = table->column_count;
  // An append needs the map's tail only: a stored map is opened, not read whole.
  TableRowMap* rowmap = database_open_rowmap(h.database, table->id).value;
  if (rowmap == nullptr) {
    Outcome<TableRowMap*> made = database_rowmap(h.database, table->id);
    if (!made.status.ok()) return made.status;
    rowmap = made.value;
  }
  b.rowmap = rowmap;
  const ColumnLookup id = planned_id_column(*table);
  b.id_column = id.found ? id.index : -1;
  for (uint32_t i = 0; i < kBuilderColumns; ++i) {
    b.values[i] = nullptr;
    b.states[i] = 2;
  }
  h.last_error = 0;
  return status_ok();
}

Status row_create_impl(DatabaseHandle& h, const char* name) { return row_create_any_impl(h, name, false); }

uint8_t* builder_exact_cell(DatabaseHandle& h, int32_t column, uint32_t size) {
  RowBuilder& b = h.batch.builder;
  uint8_t*& cell = b.cells[column];
  if (cell != nullptr && mem_block_size(cell) == size) return cell;
  mem_free(cell);
  cell = static_cast<uint8_t*>(mem_alloc(size));
  return cell;
}

// ---- Setters --------------------------------------------------------------------------

int32_t builder_set_number(DatabaseHandle& h, int32_t column, uint64_t bits) {
  return store_code(h, set_fixed(h, column, &number_type, 8, [&](uint8_t* cell) { store_u64_le(8, cell, 0, bits); }));
}

int32_t builder_set_number_typed(DatabaseHandle& h, int32_t column, uint8_t type, uint64_t bits) {
  return store_code(h, set_fixed_typed<8>(h, column, type, &number_type,
                                          [&](uint8_t* cell) { store_u64_le(8, cell, 0, bits); }));
}

Status set_number_impl(DatabaseHandle& h, int32_t column, double value) {
  return set_fixed(h, column, &number_type, 8,
                   [&](uint8_t* cell) { store_u64_le(8, cell, 0, decimal64_from_double(value)); });
}

Status set_id_impl(DatabaseHandle& h, int32_t column, uint64_t id) {
  RowBuilder& b = h.batch.builder;
  if (column < 0 || column >= b.column_count) return fail(ErrorCode::invalid_argument);
  if (b.id_column < 0 || column != b.id_column) return fail(ErrorCode::type_mismatch);
  if (id < 1 || id > kMaxRowId) return fail(ErrorCode::invalid_argument);
  uint8_t* cell = obtain_cell(b, column, 8);
  if (cell == nullptr) return fail(ErrorCode::out_of_memory);
  store_u64_le(8, cell, 0, id);  // 2^53 - 1 at most: the eighth byte is zero
  mark_present(b, column);
  return status_ok();
}

Status set_bool_impl(DatabaseHandle& h, int32_t column, int32_t value) {
  return set_fixed(h, column, &bool_type, 1, [&](uint8_t* cell) { cell[0] = value != 0 ? 1 : 0; });
}

Status set_text_bytes_impl(DatabaseHandle& h, int32_t column, const char* text, uint32_t length) {
  if (text == nullptr) return fail(ErrorCode::invalid_argument);
  Status status = check_index(h.batch.builder, column, false);
  if (!status.ok()) return status;
  Outcome<uint8_t> type = column_type(h, column);
  if (!type.status.ok()) return type.status;
  return status_of(set_text_bytes_typed(h, column, type.value, text, length));
}

namespace {

ErrorCode set_text_cell(DatabaseHandle& h, int32_t column, uint8_t type, const char* text, uint32_t length,
                        bool new_row) {
  RowBuilder& b = h.batch.builder;
  if (text == nullptr) return ErrorCode::invalid_argument;
  if (column < 0 || column >= b.column_count) return ErrorCode::invalid_argument;
  if (column == b.id_column || !is_text_code(type)) return ErrorCode::type_mismatch;
  if (length > kSetTextMaxBytes) return ErrorCode::invalid_argument;
  uint8_t tier = text_code_tier(type);
  const uint8_t needed = text_tier_needed(length);
  if (needed > tier) tier = needed;
  if (!new_row && type != code_of(ColumnType::text1024)) {
    const uint8_t level = current_text_level(h, column);
    if (level > tier) tier = level;
  }
  const uint16_t width = kTextTierCellWidth[tier];
  if (b.cells[column] == nullptr || b.cell_sizes[column] != width) {
    if (b.values[column] == b.cells[column]) b.values[column] = nullptr;
    mem_free(b.cells[column]);
    b.cells[column] = static_cast<uint8_t*>(mem_alloc(width));
    if (b.cells[column] == nullptr) {
      drop_refused_cell(b, column);
      return ErrorCode::out_of_memory;
    }
    b.cell_sizes[column] = width;
  }
  // The narrow tiers clear their whole cell in a few fixed stores (cheaper
  // than a call that clears a length it learns at run time); the widest
  // clears only the bytes past the text.
  uint8_t* cell = b.cells[column];
  switch (tier) {
    case 0: std::memset(cell, 0, kTextTierCellWidth[0]); break;
    case 1: std::memset(cell, 0, kTextTierCellWidth[1]); break;
    case 2: std::memset(cell, 0, kTextTierCellWidth[2]); break;
    default: std::memset(cell + 2 + length, 0, width - 2 - length); break;
  }
  store_u16_le(width, cell, 0, static_cast<uint16_t>(length));
  copy_short_bytes(cell + 2, text, length);
  mark_present(b, column);
  return ErrorCode::none;
}

}  // namespace

ErrorCode set_text_bytes_typed(DatabaseHandle& h, int32_t column, uint8_t type, const char* text, uint32_t length) {
  return set_text_cell(h, column, type, text, length, false);
}

ErrorCode set_new_row_text_typed(DatabaseHandle& h, int32_t column, uint8_t type, const char* text, uint32_t length) {
  return set_text_cell(h, column, type, text, length, true);
}

Status set_text_impl(DatabaseHandle& h, int32_t column, const char* text) {
  if (text == nullptr) return fail(ErrorCode::invalid_argument);
  const size_t length = strnlen(text, kSetTextMaxBytes + 1);
  if (length > kSetTextMaxBytes) {
    Status status = check_index(h.batch.builder, column, false);
    return status.ok() ? fail(ErrorCode::invalid_argument) : status;
  }
  // The host hears of a text that is not UTF-8 at the call that gives it;
  // every other road meets the same test when the row is written.
  const TableRecord* table = builder_table(h);
  if (table != nullptr && column >= 0 && column < table->column_count && column != h.batch.builder.id_column &&
      is_text_code(table->columns[column].type)) {
    Status valid = check_text_utf8(table->columns[column], text, length);
    if (!valid.ok()) {
      store_error(&h, ErrorCode::invalid_value, "%s", thread_last_error().message);
      return valid;
    }
  }
  return set_text_bytes_impl(h, column, text, static_cast<uint32_t>(length));
}

Status set_none_impl(DatabaseHandle& h, int32_t column) {
  RowBuilder& b = h.batch.builder;
  if (column < 0 || column >= b.column_count || column == b.id_column) return fail(ErrorCode::invalid_argument);
  b.values[column] = nullptr;
  b.states[column] = 1;
  return status_ok();
}

Status set_date_impl(DatabaseHandle& h, int32_t column, int32_t days) {
  return set_fixed(h, column, &date_type, 4,
                   [&](uint8_t* cell) { store_u32_le(4, cell, 0, static_cast<uint32_t>(days)); });
}

ErrorCode set_date_typed(DatabaseHandle& h, int32_t column, uint8_t type, int32_t days) {
  return set_fixed_typed<4>(h, column, type, &date_type,
                            [&](uint8_t* cell) { store_u32_le(4, cell, 0, static_cast<uint32_t>(days)); });
}

Status set_time_impl(DatabaseHandle& h, int32_t column, uint32_t hour, uint32_t minute, uint32_t second) {
  Status status = check_index(h.batch.builder, column, false);
  if (!status.ok()) return status;
  if (hour >= 24 || minute >= 60 || second >= 60) return fail(ErrorCode::invalid_argument);
  return set_fixed(h, column, &time_type, 3, [&](uint8_t* cell) {
    cell[0] = static_cast<uint8_t>(hour);
    cell[1] = static_cast<uint8_t>(minute);
    cell[2] = static_cast<uint8_t>(second);
  });
}

int32_t builder_set_datetime(DatabaseHandle& h, int32_t column, uint8_t precision, int64_t days, uint32_t hour,
                             uint32_t minute, uint32_t second, uint32_t fraction) {
  Status status = check_index(h.batch.builder, column, false);
  Outcome<uint8_t> type{status_ok(), 0};
  if (status.ok()) type = column_type(h, column);
  if (status.ok()) status = type.status;
  if (!status.ok()) return store_code(h, status);
  return builder_set_datetime_typed(h, column, type.value, precision, days, hour, minute, second, fraction);
}

int32_t builder_set_datetime_typed(DatabaseHandle& h, int32_t column, uint8_t type, uint8_t precision, int64_t days,
                                   uint32_t hour, uint32_t minute, uint32_t second, uint32_t fraction) {
  RowBuilder& b = h.batch.builder;
  if (column < 0 || column >= b.column_count) return store_code(h, ErrorCode::invalid_argument);
  if (column == b.id_column || !datetime_type(type)) return store_code(h, ErrorCode::type_mismatch);
  if ((precision == 3 && (fraction & 0xFFFF) >= 1000) || (precision == 9 && fraction > 999999999) ||
      (precision != 0 && precision != 3 && precision != 9) || hour >= 24 || minute >= 60 || second >= 60 ||
      days < INT32_MIN || days > INT32_MAX) {
    return store_code(h, ErrorCode::invalid_argument);
  }
  // A fraction of the other precision is converted to the column's own, so
  // the row never keeps milliseconds where nanoseconds are read.
  if (type == code_of(ColumnType::datetime_ns) && precision == 3) {
    fraction = (fraction & 0xFFFF) * 1000000u;
    precision = 9;
  } else if (type == code_of(ColumnType::datetime_ms) && precision == 9) {
    fraction /= 1000000u;
    precision = 3;
  }
  uint8_t* cell = obtain_cell(b, column, kDatetimeCellBytes);
  if (cell == nullptr) return store_code(h, ErrorCode::out_of_memory);
  // The whole cell is written: a reused cell keeps no fraction of an earlier row.
  std::memset(cell, 0, kDatetimeCellBytes);
  store_u32_le(kDatetimeCellBytes, cell, 0, static_cast<uint32_t>(static_cast<int32_t>(days)));
  cell[4] = static_cast<uint8_t>(hour);
  cell[5] = static_cast<uint8_t>(minute);
  cell[6] = static_cast<uint8_t>(second);
  if (precision == 3) store_u16_le(kDatetimeCellBytes, cell, 7, static_cast<uint16_t>(fraction));
  if (precision == 9) store_u32_le(kDatetimeCellBytes, cell, 7, fraction);
  mark_present(b, column);
  return 0;
}

Status set_local_datetime_impl(DatabaseHandle& h, int32_t column, uint8_t precision, int32_t days, uint32_t hour,
                               uint32_t minute, uint32_t second, uint32_t fraction) {
  int64_t d = days;
  int32_t hh = static_cast<int32_t>(hour), mm = static_cast<int32_t>(minute), ss = static_cast<int32_t>(second);
  if (hour < 24 && minute < 60 && second < 60) shift_day_time(&d, &hh, &mm, &ss, -handle_zone_minutes(h));
  const int32_t result = builder_set_datetime(h, column, precision, d, static_cast<uint32_t>(hh),
                                              static_cast<uint32_t>(mm), static_cast<uint32_t>(ss), fraction);
  return result == 0 ? status_ok() : status_of(static_cast<ErrorCode>(-result));
}

Status set_geo_impl(DatabaseHandle& h, int32_t column, double latitude, double longitude) {
  Status status = check_index(h.batch.builder, column, false);
  if (!status.ok()) return status;
  if (!(std::fabs(latitude) <= 90.0) || !(std::fabs(longitude) <= 180.0)) return fail(ErrorCode::invalid_argument);
  return set_fixed(h, column, &geo_type, 16, [&](uint8_t* cell) {
    store_f64_le(16, cell, 0, latitude);
    store_f64_le(16, cell, 8, longitude);
  });
}

uint16_t float_to_half(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  const uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 0) return sign;
  if (exponent == 255)
    return mantissa != 0 ? static_cast<uint16_t>(sign | 0x7E00u) : static_cast<uint16_t>(sign | 0x7C00u);
  if (exponent >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
  if (exponent <= 112) return sign;
  return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (mantissa >> 13));
}

Status set_vector_impl(DatabaseHandle& h, int32_t column, const float* values, int32_t count) {
  RowBuilder& b = h.batch.builder;
  if (values == nullptr) return fail(ErrorCode::invalid_argument);
  Status status = check_index(b, column, false);
  if (!status.ok()) return status;
  if (count <= 0) return fail(ErrorCode::invalid_argument);
  Outcome<uint8_t> type = column_type(h, column);
  if (!type.status.ok()) return type.status;
  if (!is_vector_code(type.value)) return fail(ErrorCode::type_mismatch);
  const int32_t want = type.value == code_of(ColumnType::vector_f32_2k) ? 2048 : 4096;
  if (count != want) return fail(ErrorCode::invalid_argument);
  const uint32_t size = type.value == code_of(ColumnType::vector_f32_4k) ? 16384 : 8192;
  uint8_t* cell = obtain_cell(b, column, size);
  if (cell == nullptr) return fail(ErrorCode::out_of_memory);
  if (type.value == code_of(ColumnType::vector_f16_4k)) {
    for (uint32_t i = 0; i < 4096; ++i) store_u16_le(size, cell, 2ull * i, float_to_half(values[i]));
  } else {
    for (int32_t i = 0; i < count; ++i) store_u32_le(size, cell, 4ull * i, std::bit_cast<uint32_t>(values[i]));
  }
  mark_present(b, column);
  return status_ok();
}

Status set_blob_impl(DatabaseHandle& h, int32_t column, const uint8_t* bytes, uint32_t length) {
  RowBuilder& b = h.batch.builder;
  if (bytes == nullptr && length != 0) return fail(ErrorCode::invalid_argument);
  Status status = check_index(b, column, false);
  if (!status.ok()) return status;
  if (length > kSetBlobMaxBytes) {
    const TableRecord* table = builder_table(h);
    const bool body = table != nullptr && column < table->column_count &&
                      (table->columns[column].flags & kColumnFlagBodyBlob) != 0;
    return fail(body ? ErrorCode::blob_too_large : ErrorCode::blob_overflow);
  }
  const bool wide = length > kBlobCapacity || current_blob_wide(h, column);
  const uint32_t size = wide ? kBlobWideCellWidth : kBlobCellWidth;
  Outcome<uint8_t> type = column_type(h, column);
  if (!type.status.ok())
    return type.status.code == ErrorCode::invalid_argument ? fail(ErrorCode::type_mismatch) : type.status;
  if (type.value != code_of(ColumnType::blob)) return fail(ErrorCode::type_mismatch);
  if (b.values[column] == b.cells[column]) b.values[column] = nullptr;
  mem_free(b.cells[column]);
  b.cell_sizes[column] = 0;
  b.cells[column] = static_cast<uint8_t*>(mem_alloc(size));
  if (b.cells[column] == nullptr) {
    drop_refused_cell(b, column);
    return fail(ErrorCode::out_of_memory);
  }
  uint8_t* cell = b.cells[column];
  std::memset(cell, 0, size);
  store_u16_le(size, cell, 0, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(cell + 2, bytes, length);
  mark_present(b, column);
  return status_ok();
}

}  // namespace zeq
