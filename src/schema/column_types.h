// Storage type codes of columns and the fixed widths of their cells.
//
// Every column record holds a one-byte storage type code (0 to 17). The code
// fixes the byte width of the column's cell in a row image; text and blob
// cells may be wider on a page whose layout raised their level (see
// row_image.h). Codes above 17 never reach these functions: the descriptor
// layer refuses them when a column is made and the schema decoder when a file
// is read, so meeting one here is a defect of the engine and stops the process.
//
// Everything here is constant data and pure functions, callable from any thread.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace zeq {

enum class ColumnType : uint8_t {
  link = 0,        // no cell: the pairs live in a junction table
  number = 1,      // Decimal64 bits; the id column holds a u64 id instead
  big_number = 2,  // reserved: never created, refused when read
  boolean = 3,
  text16 = 4,  // text tiers: u16 length, then the bytes, then zeros
  text32 = 5,
  text128 = 6,
  text1024 = 7,
  date = 8,          // i32 Julian day number
  time = 9,          // hour, minute, second
  datetime = 10,     // i32 day, hour, minute, second
  datetime_ms = 11,  // as datetime, then u16 milliseconds
  datetime_ns = 12,  // as datetime, then u32 nanoseconds
  geo_point = 13,    // f64 latitude, f64 longitude
  blob = 14,         // u16 length, then the bytes; 4096 or 8192 bytes a cell
  vector_f16_4k = 15,
  vector_f32_2k = 16,
  vector_f32_4k = 17,
};

inline constexpr uint8_t kColumnTypeCount = 18;  // codes 0 to 17
inline constexpr uint8_t code_of(ColumnType type) { return static_cast<uint8_t>(type); }

// Column flags (ColumnRecord::flags).
inline constexpr uint8_t kColumnFlagSummary = 0x01;  // read by a row head's value summary
inline constexpr uint8_t kColumnFlagRequired = 0x02;
inline constexpr uint8_t kColumnFlagUnique = 0x04;
inline constexpr uint8_t kColumnFlagBodyBlob = 0x08;  // body columns of system tables
inline constexpr uint8_t kColumnFlagNumberOnly = 0x10;
inline constexpr uint8_t kColumnFlagComputed = 0x20;  // no cell in the row image
inline constexpr uint8_t kColumnFlagNoStats = 0x40;
inline constexpr uint8_t kColumnFlagExact = 0x80;  // texts compare byte for byte

// Text tiers: the four text codes are one kind at four widths.
inline constexpr uint8_t kTextTierCount = 4;
inline constexpr uint8_t kTextMaxTier = 3;
inline constexpr uint16_t kTextTierCellWidth[kTextTierCount] = {18, 34, 130, 1026};
// The longest text each tier holds: its cell width less the length prefix.
inline constexpr uint16_t kTextTierCapacity[kTextTierCount] = {16, 32, 128, 1024};
inline constexpr uint16_t kTextMaxBytes = 1024;

// Blob cells: 4096 bytes at level 0, 8192 with the page's blob bit set.
inline constexpr uint16_t kBlobCellWidth = 4096;
inline constexpr uint16_t kBlobWideCellWidth = 8192;
inline constexpr uint16_t kBlobCapacity = 4094;
inline constexpr uint16_t kBlobWideCapacity = 8190;

// Per-table limits of column kinds.
inline constexpr uint16_t kMaxColumns = 64;
inline constexpr uint16_t kMaxBlobColumns = 4;
inline constexpr uint16_t kMaxVectorColumns = 8;

constexpr bool is_text_code(uint8_t code) { return code >= 4 && code <= 7; }
constexpr bool is_vector_code(uint8_t code) { return code >= 15 && code <= 17; }
// A stored column the engine can read and write: known, and not the reserved big_number.
constexpr bool is_storable_column_code(uint8_t code) { return code < kColumnTypeCount && code != 2; }

// Tier of a text code (4 to 7 give 0 to 3).
constexpr uint8_t text_code_tier(uint8_t code) { return static_cast<uint8_t>(code - 4); }
// The lowest tier whose cell holds a text of n bytes; 4 when none does (n > 1024).
constexpr uint8_t text_tier_needed(uint64_t n) { return n < 17 ? 0 : n < 33 ? 1 : n < 129 ? 2 : n < 1025 ? 3 : 4; }

// Stops the process: an invariant that no input can break was broken.
[[noreturn]] void table_invariant_failed(const char* what);

// Cell width of a code at a level: for texts the level is the page's text
// level of the column (the cell has tier max(code's tier, level), never above
// 3); for blobs 0 means 4096 bytes and anything else 8192; other codes ignore
// it. 0 for a link.
uint16_t type_cell_width(uint8_t code, uint8_t level);

// The name a listing shows for a code ("number", "text" for all four tiers,
// "datetime/ms", "geo-point", ...). "unknown" above 17.
const char* column_type_name(uint8_t code);

// The value kind a cell of the code reads as: the id column's number cells as
// row ids; link, blob and vector cells as none (blobs are read as bytes).
ValueKind storage_type_value_kind(uint8_t code, bool is_id_column);

}  // namespace zeq
