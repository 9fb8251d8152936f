#include "schema/column_types.h"

#include <cstdio>
#include <cstdlib>

namespace zeq {

namespace {

// Widths of the codes whose cell does not depend on the page (0 for the
// codes whose width the level decides).
constexpr uint16_t kFixedCellWidth[kColumnTypeCount] = {
    0,               // link
    8,               // number
    16,              // big_number (reserved)
    1,               // bool
    0,     0, 0, 0,  // texts: by tier
    4,               // date
    3,               // time
    7,               // datetime
    9,               // datetime/ms
    11,              // datetime/ns
    16,              // geo-point
    0,               // blob: by level
    8192,            // vector_f16_4k
    8192,            // vector_f32_2k
    16384,           // vector_f32_4k
};

constexpr const char* kTypeNames[kColumnTypeCount] = {
    "link",        "number",    "big_number", "bool",          "text",          "text",
    "text",        "text",      "date",       "time",          "datetime",      "datetime/ms",
    "datetime/ns", "geo-point", "blob",       "vector_f16_4k", "vector_f32_2k", "vector_f32_4k",
};

}  // namespace

void table_invariant_failed(const char* what) {
  std::fprintf(stderr, "zeq: internal invariant broken: %s\n", what);
  std::abort();
}

uint16_t type_cell_width(uint8_t code, uint8_t level) {
  if (code >= kColumnTypeCount) table_invariant_failed("column type code above 17");
  if (is_text_code(code)) {
    uint8_t tier = text_code_tier(code);
    if (level > tier) tier = level > kTextMaxTier ? kTextMaxTier : level;
    return kTextTierCellWidth[tier];
  }
  if (code == code_of(ColumnType::blob)) return level == 0 ? kBlobCellWidth : kBlobWideCellWidth;
  return kFixedCellWidth[code];
}

const char* column_type_name(uint8_t code) { return code < kColumnTypeCount ? kTypeNames[code] : "unknown"; }

ValueKind storage_type_value_kind(uint8_t code, bool is_id_column) {
  switch (code) {
    case 1: return is_id_column ? ValueKind::row_id : ValueKind::number;
    case 3: return ValueKind::boolean;
    case 4:
    case 5:
    case 6:
    case 7: return ValueKind::text;
    case 8: return ValueKind::date;
    case 9: return ValueKind::time;
    case 10: return ValueKind::datetime;
    case 11: return ValueKind::datetime_ms;
    case 12: return ValueKind::datetime_ns;
    case 13: return ValueKind::geo_point;
    default: return ValueKind::none;
  }
}

}  // namespace zeq
