#include "table/text_cells.h"

#include <bit>
#include <cstring>

#include "core/le_fields.h"
#include "core/utf8.h"
#include "schema/column_types.h"
#include "schema/row_image.h"

namespace zeq {

Status check_text_utf8(const ColumnRecord& column, const char* bytes, uint64_t length) {
  if (length == 0) return status_ok();
  const uint64_t bad = utf8_invalid_at(bytes, length);
  if (bad == kUtf8Valid) return status_ok();
  const int name_length = static_cast<int>(strnlen(column.name, sizeof column.name));
  set_thread_last_error(ErrorCode::invalid_value, "column \"%.*s\": the text is not valid UTF-8 at byte %llu",
                        name_length, column.name, static_cast<unsigned long long>(bad));
  return status_of(ErrorCode::invalid_value);
}

namespace {

// Whether the stored row holds the very same text in the column.
bool same_as_stored(const TableRecord& table, uint16_t column, const StoredRowCells& stored, const uint8_t* cell,
                    uint16_t length) {
  const CellView view = read_row_cell(stored.row_length, stored.row, table, stored.levels, column, stored.blob_bits);
  if (!view.status.ok() || view.state != CellState::value || view.data == nullptr || view.length < 2) return false;
  const uint16_t kept = load_u16_le(view.length, view.data, 0);
  return kept == length && uint64_t{kept} + 2 <= view.length && std::memcmp(view.data + 2, cell + 2, length) == 0;
}

}  // namespace

Status check_row_texts(const TableRecord& table, const uint8_t* const* values, const uint8_t* states,
                       const StoredRowCells* stored) {
  if (values == nullptr || states == nullptr) return status_ok();
  for (uint16_t c = 0; c < table.column_count; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (!is_text_code(column.type) || states[c] != 0 || values[c] == nullptr) continue;
    const uint8_t* cell = values[c];
    const uint16_t length = load_u16_le(2, cell, 0);
    if (length == 0) continue;
    if (stored != nullptr && stored->row != nullptr && same_as_stored(table, c, *stored, cell, length)) continue;
    Status status = check_text_utf8(column, reinterpret_cast<const char*>(cell + 2), length);
    if (!status.ok()) return status;
  }
  return status_ok();
}

namespace {

// Whether a text is plain ASCII: a short one in a few overlapping word loads
// inside its bytes, since a call and a byte loop cost more than the test
// itself for a typical cell.
bool plain_ascii(const uint8_t* bytes, uint16_t length) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if (length > 32) return utf8_all_ascii(bytes, length);
  uint64_t seen = 0;
  if (length >= 8) {
    for (uint32_t at = 0; at + 8 <= length; at += 8) seen |= load_u64_le(length, bytes, at);
    seen |= load_u64_le(length, bytes, length - 8u);
  } else if (length >= 4) {
    seen = load_u32_le(length, bytes, 0) | load_u32_le(length, bytes, length - 4u);
  } else {
    for (uint32_t i = 0; i < length; ++i) seen |= bytes[i];
  }
  return (seen & kHigh) == 0;
}

}  // namespace

uint64_t text_columns_of(const TableRecord& table) {
  uint64_t bits = 0;
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    if (is_text_code(table.columns[c].type)) bits |= uint64_t{1} << c;
  }
  return bits;
}

Status check_text_columns(const TableRecord& table, uint64_t text_columns, const uint8_t* const* values,
                          const uint8_t* states) {
  if (table.column_count > 64) return check_row_texts(table, values, states);
  if (values == nullptr || states == nullptr) return status_ok();
  for (uint64_t bits = text_columns; bits != 0; bits &= bits - 1) {
    const auto c = static_cast<uint16_t>(std::countr_zero(bits));
    if (states[c] != 0 || values[c] == nullptr) continue;
    const uint8_t* cell = values[c];
    const uint16_t length = load_u16_le(2, cell, 0);
    // Plain ASCII, the common text, passes without the full check.
    const uint8_t* bytes = cell + 2;
    if (plain_ascii(bytes, length)) continue;
    Status status = check_text_utf8(table.columns[c], reinterpret_cast<const char*>(bytes), length);
    if (!status.ok()) return status;
  }
  return status_ok();
}

}  // namespace zeq
