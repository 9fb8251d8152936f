// Writer of SQLite 3 database files: one table b-tree per exported table and
// the schema table sqlite_master, built bottom-up in one pass while the rows
// stream in. Page size 4096, no reserved bytes, UTF-8 text, no free pages.
//
// Invariants:
//  1. Pages 2, 3, ... are written once each, in page-number order, through a
//     write-behind buffer; page 1 (the header and the sqlite_master root) is
//     written last, directly. Nothing written is read back.
//  2. An overflow chain takes consecutive page numbers, so every overflow
//     page knows its successor when it is written.
//  3. Every interior page holds at least one cell: a level whose last page
//     would get a single child takes one child from the page before it. Only
//     page 1 may be an interior root without cells (SQLite allows that for
//     page 1 alone), when the first schema record is too large for the room
//     that the database header leaves.
//  4. A table's root is the last page written for it; the rows of a table
//     carry the row ids 1, 2, ... in the order they were added.
//
// Threads: a writer belongs to one export on one thread.
// Ownership: the writer owns its page list, record and write-behind buffers
// (sqlite_writer_free); the caller owns the file record.
#pragma once

#include <cstdint>

#include "loader/frame/row_source.h"
#include "storage/file_layer.h"

namespace zeq {

inline constexpr uint32_t kSqlitePageBytes = 4096;
inline constexpr uint32_t kSqliteLeafCellMax = 400;
inline constexpr uint32_t kSqliteInteriorCellMax = 250;
inline constexpr uint32_t kSqliteHeaderBytes = 100;
inline constexpr uint32_t kSqliteWriteBehindPages = 64;
inline constexpr uint32_t kSqliteRecordValuesMax = 72;

struct SqlitePageRef {
  uint32_t page = 0;
  uint64_t key = 0;  // the largest row id under the page
};

struct SqliteRecordBuffer {
  uint8_t* bytes = nullptr;
  uint64_t capacity = 0;
};

enum class SqliteWriteKind : uint8_t { null = 0, integer = 1, real = 2, text = 3, blob = 4 };

struct SqliteWriteValue {
  SqliteWriteKind kind = SqliteWriteKind::null;
  int64_t integer = 0;
  double real = 0;
  const char* text = nullptr;  // a text's or a blob's bytes, not NUL-terminated
  uint64_t length = 0;
};

struct SqliteWriter {
  FileRecord* file = nullptr;
  uint32_t next_page = 2;
  uint8_t out_of_memory = 0;  // the page list could not grow
  uint8_t page[kSqlitePageBytes] = {};
  uint16_t cell_offsets[kSqliteLeafCellMax] = {};
  uint32_t cell_count = 0;
  uint32_t content_start = kSqlitePageBytes;
  uint32_t header_offset = 0;    // 0, or 100 while sqlite_master may still fit page 1
  uint8_t schema_on_leaves = 0;  // the first schema record did not fit page 1
  uint64_t last_row_id = 0;
  SqlitePageRef* pages = nullptr;  // the current b-tree level's pages
  uint64_t page_count = 0;
  uint64_t page_capacity = 0;
  SqliteRecordBuffer record;
  uint8_t* behind = nullptr;  // kSqliteWriteBehindPages pages from behind_first on
  uint32_t behind_first = 0;
  uint32_t behind_pages = 0;
};

// Binds the writer to an open file and allocates its buffers: false when
// memory is refused (out_of_memory set).
bool sqlite_writer_init(SqliteWriter* writer, FileRecord* file);
void sqlite_writer_free(SqliteWriter* writer);
// A new b-tree: no pages, an empty page image; header offset 100 for
// sqlite_master, else 0.
void sqlite_writer_reset(SqliteWriter* writer, uint32_t header_offset);

// SQLite's big-endian varint into out (9 bytes of room): the bytes used.
uint32_t sqlite_put_varint(uint8_t* out, uint64_t value);
uint32_t sqlite_varint_length(uint64_t value);
// The bytes of a payload of `payload` bytes that stay in a table-leaf cell.
uint64_t sqlite_local_payload(uint64_t payload);

// The record of count (at most 72) values into the buffer, grown by
// doubling from 4096 bytes: its length, 0 when the buffer cannot grow.
uint64_t sqlite_encode_record(const SqliteWriteValue* values, uint32_t count, SqliteRecordBuffer* record);

// Adds one row cell (row ids ascending); a full page image is written first
// under previous_row_id. False on a failed write or a refused allocation.
bool sqlite_add_row_cell(SqliteWriter* writer, uint64_t row_id, const uint8_t* record, uint64_t length,
                         uint64_t previous_row_id);
// Writes the page image as a table leaf: at `page` when not 0 (nothing
// recorded), else at the next page, recorded under key in the page list.
bool sqlite_write_leaf_page(SqliteWriter* writer, uint64_t key, uint32_t page, uint32_t header_offset);
// The interior levels over the page list: the root's page number, 0 on
// failure or for an empty list. root_page 0: the root takes the next page.
uint32_t sqlite_build_interior(SqliteWriter* writer, uint32_t root_page, uint32_t header_offset);
// The last leaf of a data table and its interior levels: the root, 0 on failure.
uint32_t sqlite_finish_table(SqliteWriter* writer);
// The sqlite_master rows added: page 1 becomes its root. False on failure.
bool sqlite_finish_schema(SqliteWriter* writer);
// The write-behind pages to the file: false on a failed write.
bool sqlite_writer_flush(SqliteWriter* writer);
// The 100-byte database header at offset 0, for next_page - 1 pages.
bool sqlite_write_database_header(SqliteWriter* writer);

// CREATE TABLE "name" ("c" TYPE, ...): the length, 0 when it does not fit
// (the buffer then holds nothing usable).
uint32_t sqlite_create_table_text(const RowSourceColumn* columns, int32_t count, const char* name, char* buffer,
                                  uint32_t capacity);
// The declared type of a column: "INTEGER" for a column named id, else by
// its type code; null for a column without a type.
const char* sqlite_declared_type(const RowSourceColumn& column);

}  // namespace zeq
