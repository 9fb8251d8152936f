#include "schema/row_image.h"

#include <cstring>

#include "core/le_fields.h"
#include "schema/row_cell_plan.h"

namespace zeq {

namespace {

// Width of column i's cell; `stored` tells whether the row image gives it
// bytes (link and computed columns take none).
struct CellWidth {
  uint32_t width;
  bool stored;
};

// The layout's level of column i for its code: text levels for codes 4 to 6,
// the blob bit for code 14. Columns past 63 always take level 0.
inline uint8_t layout_level(uint8_t code, uint32_t column, const TextLevelMap* levels, const BlobLevelBits* blob_bits) {
  if (column >= 64) return 0;
  if (code >= 4 && code <= 6) return levels != nullptr ? levels->get(column) : 0;
  if (code == code_of(ColumnType::blob)) return blob_bits != nullptr && blob_bit(*blob_bits, column) ? 1 : 0;
  return 0;
}

inline CellWidth cell_width_of(const ColumnRecord& c, uint32_t column, const TextLevelMap* levels,
                               const BlobLevelBits* blob_bits) {
  if (c.type == code_of(ColumnType::link)) return {0, false};
  uint32_t w = type_cell_width(c.type, layout_level(c.type, column, levels, blob_bits));
  return {w, (c.flags & kColumnFlagComputed) == 0};
}

}  // namespace

uint32_t column_cell_width(const TableRecord& table, uint16_t column, const TextLevelMap* levels,
                           const BlobLevelBits* blob_bits) {
  if (column >= table.column_count || table.columns == nullptr) return 0;
  CellWidth w = cell_width_of(table.columns[column], column, levels, blob_bits);
  return w.stored ? w.width : 0;
}

uint32_t row_image_width(const TableRecord& table, const TextLevelMap* levels, const BlobLevelBits* blob_bits) {
  uint32_t width = kRowHeadBytes;
  if (table.columns == nullptr) return width;
  for (uint32_t i = 0; i < table.column_count; ++i) {
    CellWidth w = cell_width_of(table.columns[i], i, levels, blob_bits);
    if (w.stored) width += w.width;
  }
  return width;
}

uint32_t cell_offset(const TableRecord& table, uint16_t column, const TextLevelMap* levels,
                     const BlobLevelBits* blob_bits) {
  uint32_t offset = kRowHeadBytes;
  if (table.columns == nullptr) return offset;
  const uint32_t end = column < table.column_count ? column : table.column_count;
  for (uint32_t i = 0; i < end; ++i) {
    CellWidth w = cell_width_of(table.columns[i], i, levels, blob_bits);
    if (w.stored) offset += w.width;
  }
  return offset;
}

CellView read_row_cell(uint64_t row_length, const uint8_t* row, const TableRecord& table,
                       std::span<const uint8_t> level_map, uint16_t column, std::span<const uint8_t> blob_bits) {
  CellView view;
  if (row == nullptr || row_length < kRowHeadBytes || column >= table.column_count || table.columns == nullptr) {
    view.status = status_of(ErrorCode::invalid_argument);
    return view;
  }
  // A layout span must hold the column's entry (columns past 63 take none).
  TextLevelMap levels;
  const TextLevelMap* levels_ptr = nullptr;
  if (!level_map.empty()) {
    if (column < 64 && level_map.size() <= column / 4u) {
      view.status = status_of(ErrorCode::invalid_argument);
      return view;
    }
    std::memcpy(levels.bytes, level_map.data(), level_map.size() < 16 ? level_map.size() : 16);
    levels_ptr = &levels;
  }
  BlobLevelBits bits = 0;
  const BlobLevelBits* bits_ptr = nullptr;
  if (!blob_bits.empty()) {
    if (column < 64 && blob_bits.size() <= column / 8u) {
      view.status = status_of(ErrorCode::invalid_argument);
      return view;
    }
    for (size_t i = 0; i < blob_bits.size() && i < 8; ++i) bits |= uint64_t{blob_bits[i]} << (8 * i);
    bits_ptr = &bits;
  }
  return read_row_cell(row_length, row, table, levels_ptr, column, bits_ptr);
}

CellView read_row_cell(uint64_t row_length, const uint8_t* row, const TableRecord& table, const TextLevelMap* levels,
                       uint16_t column, const BlobLevelBits* blob_bits) {
  CellView view;
  if (row == nullptr || row_length < kRowHeadBytes || column >= table.column_count || table.columns == nullptr) {
    view.status = status_of(ErrorCode::invalid_argument);
    return view;
  }
  // Rows of one layout are read many times over: the kept plan spares the
  // sum of the widths before the column.
  const RowCellPlan* plan = row_cell_plan(table, levels != nullptr ? *levels : TextLevelMap{},
                                          blob_bits != nullptr ? *blob_bits : BlobLevelBits{0});
  if (plan != nullptr) return read_planned_cell(row_length, row, table, *plan, column);
  // Columns past 63 have no state slot and read as empty.
  view.state = column < 64 ? cell_state(kRowStatesBytes, row + kRowStatesOffset, column) : CellState::empty;
  const ColumnRecord& c = table.columns[column];
  if (c.type == code_of(ColumnType::link)) return view;
  const CellWidth w = cell_width_of(c, column, levels, blob_bits);
  view.width = w.width;
  // A computed column has no bytes in the row: whatever its state says, the
  // bytes at its offset belong to the next column.
  if (view.state != CellState::value || !w.stored) return view;
  const uint64_t offset = cell_offset(table, column, levels, blob_bits);
  if (offset + w.width > row_length) {
    view.status = status_of(ErrorCode::corrupted);
    return view;
  }
  view.length = w.width;
  view.data = row + offset;
  return view;
}

uint64_t read_id_cell(std::span<const uint8_t> row, const TableRecord& table, const TextLevelMap* levels,
                      const BlobLevelBits* blob_bits, uint16_t id_column) {
  uint64_t length = row_image_width(table, levels, blob_bits);
  if (length > row.size()) length = row.size();
  CellView cell = read_row_cell(length, row.data(), table, levels, id_column, blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr || cell.length < 8) return kNoId;
  return load_u64_le(cell.length, cell.data, 0);
}

Outcome<std::span<const uint8_t>> read_prefixed_cell(std::span<const uint8_t> cell) {
  Outcome<std::span<const uint8_t>> out;
  if (cell.data() == nullptr) return out;
  if (cell.size() < 2) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  const uint16_t n = load_u16_le(cell, 0);
  if (n > cell.size() - 2) {
    out.status = status_of(ErrorCode::corrupted);
    return out;
  }
  out.value = cell.subspan(2, n);
  return out;
}

Status encode_row(uint64_t capacity, uint8_t* out, uint64_t out_length, const TableRecord& table,
                  const TextLevelMap* levels, const uint8_t* const* values, const uint8_t* states, uint16_t state_count,
                  const BlobLevelBits* blob_bits) {
  if (states == nullptr || out == nullptr || out_length <= 17 || capacity < out_length ||
      state_count != table.column_count || (state_count > 0 && table.columns == nullptr)) {
    return status_of(ErrorCode::internal_error);
  }
  // The kept plan of the layout gives every width once for the whole row.
  const RowCellPlan* plan = row_cell_plan(table, levels != nullptr ? *levels : TextLevelMap{},
                                          blob_bits != nullptr ? *blob_bits : BlobLevelBits{0});
  if (plan != nullptr) {
    return encode_row_planned(capacity, out, out_length, table, *plan, row_cell_kinds(table), values, states,
                              state_count);
  }
  auto width_of = [&](uint32_t i) -> CellWidth {
    if (plan == nullptr) return cell_width_of(table.columns[i], i, levels, blob_bits);
    if (((plan->stored >> i) & 1) == 0) return {0, false};
    return {plan->cell_width[i], true};
  };
  const uint32_t row_width = plan != nullptr ? plan->width : row_image_width(table, levels, blob_bits);
  if (out_length < row_width) return status_of(ErrorCode::internal_error);
  for (uint32_t i = 0; i < state_count; ++i) {
    if (states[i] > 3) return status_of(ErrorCode::internal_error);
  }
  // Refuse a text or blob whose prefix would not fit its cell before writing
  // anything: the copy would keep the prefix and store a damaged cell.
  for (uint32_t i = 0; i < state_count; ++i) {
    const ColumnRecord& c = table.columns[i];
    if (states[i] != 0 || values == nullptr || values[i] == nullptr) continue;
    if (!is_text_code(c.type) && c.type != code_of(ColumnType::blob)) continue;
    const CellWidth w = width_of(i);
    if (!w.stored) continue;
    const uint32_t n = uint32_t{values[i][0]} | (uint32_t{values[i][1]} << 8);
    if (n + 2 > w.width) return status_of(ErrorCode::internal_error);
  }

  std::memset(out, 0, out_length);
  bool mark_a = false;
  bool mark_b = false;
  for (uint32_t i = 0; i < state_count; ++i) {
    if (states[i] == 1) {
      mark_a = true;
    } else if (states[i] == 0) {
      if ((table.columns[i].flags & kColumnFlagSummary) != 0) mark_b = true;
      else mark_a = true;
    }
  }
  out[kRowSummaryOffset] = mark_a ? kRowSummaryMixed : mark_b ? kRowSummaryFlagged : kRowSummaryEmpty;
  std::memset(out + kRowStatesOffset, 0xAA, kRowStatesBytes);
  for (uint32_t i = 0; i < state_count && i < 64; ++i) {
    uint8_t& b = out[kRowStatesOffset + i / 4];
    const unsigned shift = 2 * (i % 4);
    b = static_cast<uint8_t>((b & ~(3u << shift)) | (unsigned{states[i]} << shift));
  }

  uint64_t offset = kRowHeadBytes;
  for (uint32_t i = 0; i < state_count; ++i) {
    const ColumnRecord& c = table.columns[i];
    const CellWidth w = width_of(i);
    if (!w.stored || w.width == 0) continue;
    if (states[i] == 0 && values != nullptr && values[i] != nullptr) {
      uint64_t m = w.width;
      if (is_text_code(c.type) || c.type == code_of(ColumnType::blob)) {
        const uint64_t n = uint64_t{values[i][0]} | (uint64_t{values[i][1]} << 8);
        m = n + 2 < w.width ? n + 2 : w.width;
      }
      if (offset + m > out_length) table_invariant_failed("encode_row past the output's end");
      std::memcpy(out + offset, values[i], m);
    }
    offset += w.width;
  }
  return status_ok();
}

RowCellKinds row_cell_kinds(const TableRecord& table) {
  RowCellKinds kinds;
  if (table.columns == nullptr) return kinds;
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    const ColumnRecord& column = table.columns[c];
    if (is_text_code(column.type) || column.type == code_of(ColumnType::blob)) kinds.prefixed |= uint64_t{1} << c;
    if ((column.flags & kColumnFlagSummary) != 0) kinds.flagged |= uint64_t{1} << c;
  }
  return kinds;
}

Status encode_row_planned(uint64_t capacity, uint8_t* out, uint64_t out_length, const TableRecord& table,
                          const RowCellPlan& plan, const RowCellKinds& kinds, const uint8_t* const* values,
                          const uint8_t* states, uint16_t state_count) {
  if (states == nullptr || out == nullptr || out_length <= 17 || capacity < out_length ||
      state_count != table.column_count || (state_count > 0 && table.columns == nullptr) ||
      plan.column_count != state_count || out_length < plan.width) {
    return status_of(ErrorCode::internal_error);
  }
  // One pass refuses what would be written wrongly before a byte is written
  // and gathers the head: the summary mark and the packed states, in two
  // words of 32 columns (bytes on the stack would chain every column through
  // a store and a reload).
  static_assert(kRowStatesBytes == 16);
  uint64_t low = 0xAAAAAAAAAAAAAAAAULL;
  uint64_t high = low;
  bool mark_a = false;
  bool mark_b = false;
  for (uint32_t i = 0; i < state_count; ++i) {
    const uint8_t state = states[i];
    if (state > 3) return status_of(ErrorCode::internal_error);
    const unsigned shift = 2 * (i % 32);
    if (i < 32) {
      low = (low & ~(uint64_t{3} << shift)) | (uint64_t{state} << shift);
    } else if (i < 64) {
      high = (high & ~(uint64_t{3} << shift)) | (uint64_t{state} << shift);
    }
    if (state == 1) {
      mark_a = true;
      continue;
    }
    if (state != 0) continue;
    const uint64_t bit = uint64_t{1} << i;
    if ((kinds.flagged & bit) != 0) mark_b = true;
    else mark_a = true;
    if (values == nullptr || values[i] == nullptr || (plan.stored & bit) == 0 || (kinds.prefixed & bit) == 0) {
      continue;
    }
    const uint32_t n = uint32_t{values[i][0]} | (uint32_t{values[i][1]} << 8);
    if (n + 2 > plan.cell_width[i]) return status_of(ErrorCode::internal_error);
  }
  // One clear of the whole row, then only the value bytes: a fixed-width
  // cell is a copy of a known size, a text or blob its prefix and bytes.
  std::memset(out, 0, out_length);
  out[kRowSummaryOffset] = mark_a ? kRowSummaryMixed : mark_b ? kRowSummaryFlagged : kRowSummaryEmpty;
  store_u64_le(kRowStatesBytes, out + kRowStatesOffset, 0, low);
  store_u64_le(kRowStatesBytes, out + kRowStatesOffset, 8, high);
  uint64_t offset = kRowHeadBytes;
  for (uint32_t i = 0; i < state_count; ++i) {
    if (((plan.stored >> i) & 1) == 0) continue;
    const uint32_t w = plan.cell_width[i];
    if (w == 0) continue;
    if (offset + w > out_length) table_invariant_failed("encode_row past the output's end");
    const uint8_t* value = values != nullptr ? values[i] : nullptr;
    uint8_t* cell = out + offset;
    offset += w;
    if (states[i] != 0 || value == nullptr) continue;
    if (((kinds.prefixed >> i) & 1) != 0) {
      const uint64_t n = uint64_t{value[0]} | (uint64_t{value[1]} << 8);
      std::memcpy(cell, value, n + 2 < w ? n + 2 : w);
      continue;
    }
    switch (w) {
      case 1: std::memcpy(cell, value, 1); break;
      case 2: std::memcpy(cell, value, 2); break;
      case 4: std::memcpy(cell, value, 4); break;
      case 8: std::memcpy(cell, value, 8); break;
      case 16: std::memcpy(cell, value, 16); break;
      default: std::memcpy(cell, value, w); break;
    }
  }
  return status_ok();
}

}  // namespace zeq
