// The binary dump: a database's logical content in one file (every user
// table and system table with its definition and settings, the cells of
// every live row, the pairs of every link column, the zone offset), and its
// writer. The layout constants here are shared with the reader
// (binary_restore.h).
//
// Layout, all little-endian, no padding: the 12-byte header; then for every
// dumped table its definition; then for every table its rows; then for
// every table the pairs of each link column; then the 28-byte end record
// ("ZQEN", the rows and the pairs of all tables as u64 each, and the
// CRC-64/XZ of every byte of the file before the CRC), which ends the
// file. A name is a u16 byte count and the bytes. Version 1 dumps had no
// end record: a cut or changed one could not be told from a whole one, so
// they are not read any more. Rows are numbered by ordinals (their place in their table's
// block, dense over deleted rows); pairs name rows by ordinal, so the dump
// depends on no row id, page or tier of the file it came from.
//
// The writer streams the dump (dump_stream.h) into a fresh owner-only file
// that replaces the path only once it is whole and synced: a dump is
// written whole or not at all, in memory of its own that does not grow with
// the database. Each table's row count comes before its rows: it is the
// row map's count of entries that name a page, which the walk of the rows
// (with head checks, failing on any entry that names no row) must meet; a
// link's pairs are counted in one walk of its junction and written in a
// second.
//
// Threads: under the handle's exclusive lock, outside a transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "text/dump_buffer.h"

namespace zeq {

inline constexpr uint32_t kDumpMagic = 0x4244515Au;  // the bytes "ZQDB"
inline constexpr uint16_t kDumpVersion = 2;
inline constexpr uint16_t kDumpVersionWithoutEnd = 1;
inline constexpr uint16_t kDumpFlagsPadded = 1;  // the table texts are NUL-padded
inline constexpr uint64_t kDumpHeaderBytes = 12;
inline constexpr uint64_t kDumpColumnAttrsBytes = 282;
inline constexpr uint64_t kDumpTableAttrsBytes = 639;
inline constexpr int16_t kDumpZoneLow = -720;
inline constexpr int16_t kDumpZoneHigh = 840;

// Cell markers of the rows section.
inline constexpr uint8_t kDumpCellNone = 0;
inline constexpr uint8_t kDumpCellValue = 1;
inline constexpr uint8_t kDumpCellEmpty = 2;

// Offsets inside the column attribute block.
inline constexpr uint64_t kDumpColumnFlags = 0;
inline constexpr uint64_t kDumpColumnDecimals = 1;
inline constexpr uint64_t kDumpColumnReserved = 2;
inline constexpr uint64_t kDumpColumnTag = 10;
inline constexpr uint64_t kDumpColumnComment = 26;

// Offsets inside the table attribute block.
inline constexpr uint64_t kDumpTableSourceId = 0;
inline constexpr uint64_t kDumpTableNextId = 2;
inline constexpr uint64_t kDumpTableReservedNames = 10;
inline constexpr uint64_t kDumpTableSortColumn = 266;
inline constexpr uint64_t kDumpTableSortDescending = 330;
inline constexpr uint64_t kDumpTableComment = 331;
inline constexpr uint64_t kDumpTableColour = 587;
inline constexpr uint64_t kDumpTableCategoryLength = 588;
inline constexpr uint64_t kDumpTableCategoryName = 589;
inline constexpr uint64_t kDumpTableCategoryOrder = 637;
// The end record.
inline constexpr uint32_t kDumpEndMagic = 0x4E45515Au;  // the bytes "ZQEN"
inline constexpr uint64_t kDumpEndRows = 4;
inline constexpr uint64_t kDumpEndPairs = 12;
inline constexpr uint64_t kDumpEndCrc = 20;
inline constexpr uint64_t kDumpEndBytes = 28;
// The header and the end record of a dump without tables.
inline constexpr uint64_t kDumpLeastBytes = kDumpHeaderBytes + kDumpEndBytes;
static_assert(kDumpEndCrc + 8 == kDumpEndBytes);
static_assert(kDumpColumnComment + 256 == kDumpColumnAttrsBytes);
static_assert(kDumpTableCategoryOrder + 2 == kDumpTableAttrsBytes);
static_assert(kDumpTableSortColumn == kDumpTableReservedNames + 4 * 64);

// Longest values the reader takes: a text cell's widest tier and a blob's
// doubled cell, each less its length prefix.
inline constexpr uint32_t kDumpTextLimit = 1024;
inline constexpr uint32_t kDumpBlobLimit = 8190;

struct DumpHeader {
  uint32_t magic = kDumpMagic;
  uint16_t version = kDumpVersion;
  uint16_t flags = kDumpFlagsPadded;
  int16_t zone_minutes = 0;
  uint16_t table_count = 0;
};

void dump_put_header(DumpBuffer* buffer, const DumpHeader& header);
// False when fewer than 12 bytes are given; the fields are not checked.
bool dump_read_header(const uint8_t* bytes, uint64_t length, DumpHeader* out);

// The bytes a marker-1 value of the type takes: the fixed width, or 0 for
// the length-prefixed types (texts, blob) and for codes a dump never holds.
uint32_t dump_fixed_width(uint8_t type);
bool dump_prefixed_type(uint8_t type);
// Codes 1 and 3 to 17: the value columns a dump carries.
bool dump_value_type(uint8_t type);

// System tables and ordinary tables whose name does not begin with "_".
bool dumped_table(const TableRecord& table);

// The whole dump appended to the buffer (which the caller frees). 80001 a column of
// type 2 or above 17, or a link into a table that is not dumped; 10002 a
// link whose target is gone; 70001 and the page reads' codes for a row or
// junction row that cannot be read (only a missing row is passed over);
// 40002.
Status build_binary_dump(DatabaseHandle& handle, DumpBuffer* out);

// The dump written to the path, with the codes of build_binary_dump and of
// the file writer (dump_file.h); 10001 no path.
Status write_binary_dump(DatabaseHandle& handle, const char* path);

}  // namespace zeq
