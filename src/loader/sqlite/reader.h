// Reader of SQLite 3 database files, without any SQLite library: opens a file
// read-only, refuses it while a sidecar may hold changes the file does not,
// checks the 100-byte header, walks table b-trees in row-id order and decodes
// the records of their leaf cells column by column.
//
// The reader takes no locks, on the file or its sidecars: the sidecar checks
// at open are the only guard against a concurrent writer. It never writes.
//
// Hostile files cannot hang a walk: every b-tree and overflow page a cursor
// reads is marked in a bitmap of one bit per page of the file, and a second
// visit is 70001; a payload larger than the file could hold is 70001 before
// any buffer grows.
//
// Threads: a SqliteFile and its cursors belong to one operation.
// Reads: a cursor takes its leaves from a window of pages read in one call;
// the window grows while the walk uses most of what it read ahead (a file
// written in row-id order) and shrinks back to single pages when it does not
// (a file whose leaves are scattered). Interior pages are copied out of it,
// so that a refill never moves a page the walk still stands on.
//
// Ownership: the SqliteFile owns its file record while owns_file is 1 (close
// with sqlite_close); a cursor owns its buffers until sqlite_cursor_free,
// which must be called for every opened cursor, also after an error.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/file_layer.h"

namespace zeq {

constexpr uint32_t kSqliteMaxDepth = 32;
constexpr uint32_t kSqliteMaxColumns = 128;
constexpr uint32_t kSqliteMaxPath = 1023;
constexpr uint32_t kSqliteWindowBytes = 256 * 1024;  // the most a cursor reads ahead at once

// Asked every 256 pages read; answering false stops the walk with 60001.
using SqliteProgressFn = bool (*)(void* user, uint64_t pages_read);

struct SqliteFile {
  FileRecord* file = nullptr;
  uint8_t owns_file = 0;
  uint64_t file_size = 0;
  uint32_t page_size = 0;    // 512 to 65536, a power of two
  uint32_t usable_size = 0;  // page size less the reserved bytes; at least 480
  uint32_t page_count = 0;
  uint8_t text_encoding = 0;  // 1 UTF-8, 2 UTF-16le, 3 UTF-16be
  uint8_t wal_flag = 0;       // the header says write-ahead-log mode
  uint64_t pages_read = 0;
  SqliteProgressFn progress = nullptr;
  void* progress_user = nullptr;
};

struct SqliteRecord {
  uint32_t column_count = 0;
  uint64_t serial_types[kSqliteMaxColumns] = {};
  uint32_t offsets[kSqliteMaxColumns] = {};
};

struct SqliteCursor {
  SqliteFile* file = nullptr;
  uint32_t page_numbers[kSqliteMaxDepth] = {};
  uint32_t cell_indexes[kSqliteMaxDepth] = {};
  const uint8_t* pages[kSqliteMaxDepth] = {};  // a level's image: its buffer, or the window for a leaf
  uint8_t* page_buffers[kSqliteMaxDepth] = {};
  int32_t depth = -1;
  int64_t row_id = 0;
  const uint8_t* payload = nullptr;
  uint64_t payload_length = 0;
  uint8_t* overflow = nullptr;
  uint64_t overflow_capacity = 0;
  uint8_t* scratch = nullptr;  // one page of an overflow chain
  SqliteRecord record;
  // Columns past these are neither decoded nor read: a walk that reads only
  // the first few sets it after sqlite_cursor_open.
  uint32_t decode_columns = kSqliteMaxColumns;
  char* text = nullptr;
  uint64_t text_capacity = 0;
  uint8_t* visited = nullptr;  // one bit per page of the file
  uint64_t visited_bytes = 0;
  uint8_t* window = nullptr;
  uint32_t window_first = 0;     // the page number of its first page
  uint32_t window_pages = 0;     // pages it holds
  uint32_t window_capacity = 0;  // pages it has room for
  uint32_t window_taken = 0;     // of its pages, those the walk used
  uint32_t window_run = 0;       // pages the next refill reads
};

enum class SqliteKind : uint8_t { null = 0, integer = 1, real = 2, text = 3, blob = 4 };

// A text points into the cursor's text buffer until the next text of the
// cursor is decoded; a blob points into the payload until the cursor moves.
struct SqliteValue {
  SqliteKind kind = SqliteKind::null;
  int64_t integer = 0;
  double real = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

// Sidecar checks (10007 a non-empty -wal, 30002 a hot -journal, 10008 a path
// too long for a suffix), then the main file and its header (13201 not a
// SQLite 3 file, 50002 a failed header read). The file is closed again on
// any failure.
Status sqlite_open(const char* path, SqliteFile* out);
void sqlite_close(SqliteFile* file);

// The handle's text for an open failure.
const char* sqlite_open_error_message(ErrorCode code);

Status sqlite_cursor_open(SqliteCursor* cursor, SqliteFile* file, uint32_t root_page);
enum class SqliteStep : uint8_t { row = 0, end = 1, error = 2 };
SqliteStep sqlite_cursor_next(SqliteCursor* cursor, ErrorCode* error);
// A column past the record's count is null (added to the table later).
SqliteValue sqlite_column_value(SqliteCursor* cursor, uint32_t column, ErrorCode* error);
// The same value, but the text of a UTF-8 file points into the payload, with
// no NUL after it, until the cursor moves; a UTF-16 file's text is converted
// into the cursor's text buffer as above.
SqliteValue sqlite_column_in_place(SqliteCursor* cursor, uint32_t column, ErrorCode* error);
void sqlite_cursor_free(SqliteCursor* cursor);

// The most bytes the current record's texts take once in UTF-8, a NUL after
// each: room enough for all of them side by side. Only the columns whose
// byte in `wanted` is set count (kSqliteMaxColumns of them), or all when it
// is null.
uint64_t sqlite_record_text_bound(const SqliteCursor* cursor, const uint8_t* wanted);

// Bytes used (1 to 9) and the value; 0 when the varint does not end within
// `available` bytes.
uint32_t sqlite_read_varint(const uint8_t* bytes, uint64_t available, uint64_t* value);

// The bytes a value of the serial type takes in the payload.
inline uint64_t sqlite_serial_size(uint64_t type) {
  static constexpr uint8_t kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  return type < 12 ? kFixed[type] : (type - 12) / 2;
}

// The big-endian two's-complement integer of serial type 1 to 6 at `p`.
inline int64_t sqlite_serial_integer(uint64_t type, const uint8_t* p) {
  const uint32_t n = static_cast<uint32_t>(sqlite_serial_size(type));
  uint64_t raw = (p[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (uint32_t k = 0; k < n; ++k) raw = (raw << 8) | p[k];
  return static_cast<int64_t>(raw);
}

// The big-endian double of serial type 7 at `p`.
inline double sqlite_serial_real(const uint8_t* p) {
  uint64_t raw = 0;
  for (uint32_t k = 0; k < 8; ++k) raw = (raw << 8) | p[k];
  double v;
  __builtin_memcpy(&v, &raw, sizeof v);
  return v;
}

}  // namespace zeq
