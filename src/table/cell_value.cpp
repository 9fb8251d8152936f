/*
 * Translates between the byte layout of a stored cell and a Value, one switch over the type code
 * for each direction. Both directions share value_bytes_of for the size of the fixed part and put
 * date and time bytes in payload, with a fraction of a second in data. Texts are read without a
 * copy, while writing builds the fixed part aside and fills the cell last.
 */
#include "table/cell_value.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/le_fields.h"
#include "schema/column_types.h"
#include "schema/table_descriptor.h"

namespace zeq {

namespace {

// Bytes a cell of the code needs for its value (texts and blobs: the prefix).
constexpr uint32_t value_bytes_of(uint8_t code) {
  // cell_to_value refuses a cell with fewer bytes than this, and value_to_cell copies this many
  // from its staging buffer. 0 marks a code without a value encoding.
  switch (code) {
    case 1: return 8;
    case 3: return 1;
    case 4:
    case 5:
    case 6:
    case 7:
    case 14: return 2;
    case 8: return 4;
    case 9: return 3;
    case 10: return 7;
    case 11: return 9;
    case 12: return 11;
    case 13: return 16;
    default: return 0;
  }
}

// The first n cell bytes as the low bytes of a word.
uint64_t low_bytes(std::span<const uint8_t> cell, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint64_t{cell[i]} << (8 * i);
  return v;
}

// Checks hour, minute and second in three successive bytes that start at byte at: 0 for a time, 4
// for a datetime, whose date fills bytes 0 to 3. The date is not looked at.
bool time_parts_ok(uint64_t payload, uint32_t at) {
  const uint8_t hour = static_cast<uint8_t>(payload >> (8 * at));
  const uint8_t minute = static_cast<uint8_t>(payload >> (8 * (at + 1)));
  const uint8_t second = static_cast<uint8_t>(payload >> (8 * (at + 2)));
  return hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace

Outcome<Value> cell_to_value(std::span<const uint8_t> cell, uint8_t code, bool is_id_column) {
  Outcome<Value> out;
  if (code == code_of(ColumnType::big_number) || code >= kColumnTypeCount) {
    out.status = status_of(ErrorCode::type_mismatch);
    return out;
  }
  if (cell.data() == nullptr) return out;
  const uint32_t need = value_bytes_of(code);
  if (need == 0) return out;  // link, blob, vectors
  if (cell.size() < need) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  Value& v = out.value;
  switch (code) {
    case 1:
      v.kind = is_id_column ? ValueKind::row_id : ValueKind::number;
      v.payload = load_u64_le(cell, 0);
      break;
    case 3:
      v.kind = ValueKind::boolean;
      v.payload = cell[0] != 0 ? 1 : 0;
      break;
    case 4:
    case 5:
    case 6:
    case 7: {
      const uint16_t n = load_u16_le(cell, 0);
      // The subtraction cannot wrap, since the cell is known to hold the two prefix bytes. A
      // 34-byte cell takes a prefix of up to 32.
      if (n > cell.size() - 2 || n > kTextMaxBytes) {
        out.status = status_of(ErrorCode::corrupted);
        return out;
      }
      v.kind = ValueKind::text;
      v.payload = n;
      value_set_bytes(v, cell.data() + 2);
      break;
    }
    case 8:
      v.kind = ValueKind::date;
      v.payload = low_bytes(cell, 4);
      break;
    case 9:
      v.kind = ValueKind::time;
      v.payload = low_bytes(cell, 3);
      break;
    case 10:
      v.kind = ValueKind::datetime;
      v.payload = low_bytes(cell, 7);
      break;
    case 11:
      v.kind = ValueKind::datetime_ms;
      v.payload = low_bytes(cell, 7);
      v.data = load_u16_le(cell, 7);
      break;
    case 12:
      v.kind = ValueKind::datetime_ns;
      v.payload = low_bytes(cell, 7);
      v.data = load_u32_le(cell, 7);
      break;
    case 13:
      v.kind = ValueKind::geo_point;
      v.payload = load_u64_le(cell, 0);
      v.data = load_u64_le(cell, 8);
      break;
    // A blob (14) passes the width check with its two-byte prefix and ends here, still of kind
    // none.
    default: break;
  }
  return out;
}

uint32_t prefixed_cell_width_needed(uint8_t code, uint64_t byte_length) {
  if (is_text_code(code)) {
    uint8_t tier = text_tier_needed(byte_length);
    if (tier > kTextMaxTier) return 0;
    // A short text in a wider column keeps the column's own width, as the result does not fall
    // below the code's tier. A result of 0 means that no cell can hold the value.
    if (tier < text_code_tier(code)) tier = text_code_tier(code);
    return kTextTierCellWidth[tier];
  }
  if (code == code_of(ColumnType::blob)) {
    return byte_length <= kBlobCapacity ? kBlobCellWidth : byte_length <= kBlobWideCapacity ? kBlobWideCellWidth : 0;
  }
  return 0;
}

Outcome<uint32_t> value_to_cell(const Value& value, uint8_t code, bool is_id_column, std::span<uint8_t> cell) {
  Outcome<uint32_t> out;
  auto fail = [&out](ErrorCode code) {
    out.status = status_of(code);
    return out;
  };
  const bool blob = code == code_of(ColumnType::blob);
  const ValueKind want = blob ? ValueKind::blob : storage_type_value_kind(code, is_id_column);
  if (code >= kColumnTypeCount || want == ValueKind::none || value.kind != want) return fail(ErrorCode::type_mismatch);

  // The cell stays untouched until all checks have passed, so a failure leaves its old bytes in
  // place.
  uint8_t bytes[16] = {};
  uint32_t n = value_bytes_of(code);
  const uint8_t* tail = nullptr;  // text and blob bytes after the prefix
  uint64_t tail_length = 0;
  switch (code) {
    case 1:
      if (is_id_column && (value.payload == 0 || value.payload > kMaxRowId)) return fail(ErrorCode::invalid_argument);
      store_u64_le(sizeof bytes, bytes, 0, value.payload);
      break;
    case 3: bytes[0] = value.payload != 0 ? 1 : 0; break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 14:
      tail_length = value.payload;
      if (blob ? tail_length > kBlobWideCapacity : tail_length > kTextMaxBytes) {
        return fail(blob ? ErrorCode::blob_too_large : ErrorCode::too_large);
      }
      if (tail_length > 0 && value.data == 0) return fail(ErrorCode::invalid_argument);
      tail = reinterpret_cast<const uint8_t*>(value_bytes(value));
      store_u16_le(sizeof bytes, bytes, 0, static_cast<uint16_t>(tail_length));
      break;
    case 8: store_u32_le(sizeof bytes, bytes, 0, static_cast<uint32_t>(value.payload)); break;
    case 9:
    case 10:
    case 11:
    case 12:
      if (!time_parts_ok(value.payload, code == 9 ? 0 : 4)) return fail(ErrorCode::invalid_value);
      // Writes eight bytes where the encoding keeps seven, or three for a time. For codes 11 and
      // 12 the fraction overwrites byte 7; for 9 and 10 the copy of n bytes leaves the surplus
      // out.
      store_u64_le(sizeof bytes, bytes, 0, value.payload);
      if (code == 11) {
        if (value.data > 999) return fail(ErrorCode::invalid_value);
        store_u16_le(sizeof bytes, bytes, 7, static_cast<uint16_t>(value.data));
      } else if (code == 12) {
        if (value.data > 999999999) return fail(ErrorCode::invalid_value);
        store_u32_le(sizeof bytes, bytes, 7, static_cast<uint32_t>(value.data));
      }
      break;
    case 13: {
      const double lat = std::bit_cast<double>(value.payload);
      const double lon = std::bit_cast<double>(value.data);
      // The ranges are negated because a NaN fails each comparison and is refused this way.
      if (!(lat >= -90.0 && lat <= 90.0) || !(lon >= -180.0 && lon <= 180.0)) return fail(ErrorCode::invalid_value);
      store_u64_le(sizeof bytes, bytes, 0, value.payload);
      store_u64_le(sizeof bytes, bytes, 8, value.data);
      break;
    }
    default: return fail(ErrorCode::type_mismatch);
  }
  const uint64_t total = n + tail_length;
  if (cell.size() < total) return fail(ErrorCode::buffer_too_small);
  // A text of 5 bytes makes total 7, so in a 34-byte cell the other 27 bytes become zero. The
  // value's bytes must not lie inside the cell, since it is cleared before they are copied.
  std::memset(cell.data(), 0, cell.size());
  std::memcpy(cell.data(), bytes, n);
  if (tail_length > 0) std::memcpy(cell.data() + n, tail, tail_length);
  out.value = static_cast<uint32_t>(total);
  return out;
}

}  // namespace zeq
