// How a stored or computed value becomes text in an export file: the
// value-to-text forms every exporter shares, and the renderers of one CSV
// cell from a table row or from a result-cursor row.
//
// The value-to-text functions write into the caller's buffer and answer the
// length written (no NUL counted; a NUL follows when it fits), or 10009 when
// the text does not fit (length >= capacity). hex_text, base64_text and
// vector_text without a buffer only count; too small a buffer gives 10009
// with the length needed as the value. Numbers and plain texts are not made
// here: a stored number is the exact decimal text of the cell reads, a
// cursor value the cursor's own text.
//
// Threads: the caller's; the value functions are pure, the CSV renderers read
// the handle's current row (the caller holds a read of the handle) or the
// cursor (one thread per cursor).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "exec/result_cursor.h"
#include "handle/handle.h"
#include "loader/frame/row_source.h"

namespace zeq {

inline constexpr uint32_t kExportTextBytes = 131072;
inline constexpr uint32_t kExportBlobBytes = 8190;
inline constexpr uint32_t kExportVectorFloats = 4096;

Outcome<uint32_t> bool_text(bool flag, char* buffer, uint32_t capacity);
// "YYYY-MM-DD" of a Julian day number.
Outcome<uint32_t> date_text(int32_t day, char* buffer, uint32_t capacity);
Outcome<uint32_t> time_text(uint32_t hour, uint32_t minute, uint32_t second, char* buffer, uint32_t capacity);
// precision 0 whole seconds, 1 ".mmm" (fraction in ms), 2 ".nnnnnnnnn" (ns);
// `separator` stands between the date and the time.
Outcome<uint32_t> datetime_text(int32_t day, uint32_t hour, uint32_t minute, uint32_t second, uint32_t fraction,
                                uint8_t precision, char* buffer, uint32_t capacity, char separator);
// "POINT(longitude latitude)", each the shortest of 15, 16, 17 significant
// digits that reads back as the same double.
Outcome<uint32_t> geo_point_text(double latitude, double longitude, char* buffer, uint32_t capacity);
// Two lower-case digits a byte.
Outcome<uint64_t> hex_text(const uint8_t* bytes, uint64_t count, char* buffer, uint64_t capacity);
// Standard Base64 with "=" padding.
Outcome<uint64_t> base64_text(const uint8_t* bytes, uint64_t count, char* buffer, uint64_t capacity);
// "[e1,e2,...]", each element "%.9g" of the float (at most 31 characters).
Outcome<uint64_t> vector_text(const float* values, uint64_t count, char* buffer, uint64_t capacity);

// Blob forms of a CSV column.
inline constexpr uint8_t kBlobFormText = 0;  // the bytes when valid UTF-8, else hexadecimal
inline constexpr uint8_t kBlobFormHex = 1;
inline constexpr uint8_t kBlobFormBase64 = 2;

// What one CSV export renders its cells with; the buffers are the caller's
// (text kExportTextBytes, blob kExportBlobBytes, vector kExportVectorFloats).
struct CsvCellWriter {
  DatabaseHandle* handle = nullptr;
  char* text = nullptr;
  uint8_t* blob = nullptr;
  float* vector = nullptr;
  bool strict_blobs = false;
  char separator = 'T';
  uint64_t hex_fallbacks = 0;  // text-form blobs written as hexadecimal
};

// One cell of the handle's current row into writer.text: its state (0
// value, 1 none, 2 empty; no text unless 0) and the length on success. A
// link column is the empty text; a big_number value 80001; a text-form blob
// that is not UTF-8 11406 under strict_blobs, else hexadecimal counted in
// hex_fallbacks; the readers' codes unchanged. `decimals` is the number
// column's stored places + 1 (0 none), as the column record holds it.
Status csv_table_cell_text(CsvCellWriter& writer, int32_t column, uint8_t type, uint8_t decimals, bool is_id,
                           uint8_t blob_form, int32_t* state, uint32_t* length);

// One cell of the cursor's current row into writer.text, with its state (0
// value, 1 none, 2 empty; no text unless 0). Dates, times, date-times and
// geo-points take the export's forms; other kinds keep the cursor's text.
// 10001 a column outside the cursor's, 10007 no current row.
Status csv_query_cell_text(CsvCellWriter& writer, const ResultCursor* cursor, int32_t column, int32_t* state,
                           uint32_t* length);

// ---- Rows of a row source ---------------------------------------------------

// The caller's buffers, reused for every row.
struct ExportScratch {
  char* text = nullptr;     // kExportTextBytes
  uint8_t* blob = nullptr;  // kExportBlobBytes
  float* vector = nullptr;  // kExportVectorFloats
};

enum class SnapshotCellKind : uint8_t { empty = 0, number_text = 1, serial = 2, boolean = 3, text = 4 };
enum class SnapshotStyle : uint8_t { none = 0, date = 1, time = 2, datetime = 3, datetime_ms = 4 };
enum class SnapshotValueClass : uint32_t { unset = 0, number = 1, text = 2, boolean = 3, date = 4, none = 5 };

struct SnapshotCell {
  SnapshotCellKind kind = SnapshotCellKind::empty;
  SnapshotStyle style = SnapshotStyle::none;
  uint8_t bool_value = 0;
  uint32_t text_offset = 0;  // in the arena
  uint32_t text_length = 0;
  uint32_t display_offset = 0;  // the human-readable text (serial numbers: the ISO form)
  uint8_t has_display = 0;
};

// The typed view of a cell that colour rules read.
struct SnapshotValue {
  const void* column = nullptr;  // the consumer's; never written here
  SnapshotValueClass value_class = SnapshotValueClass::unset;
  double number = 0;           // numbers and ids, 1 or 0 for bools, the day for dates
  const char* text = nullptr;  // the display text in the arena, when the cell has one
};

// One rendered row. Every text sits in the arena, NUL-ended; the arena grows
// by doubling from 4096 bytes and is reused from offset 0 by every fill, so
// the text pointers hold until the next fill. The owner frees it.
struct RowSnapshot {
  SnapshotValue values[kRowSourceMaxColumns];
  SnapshotCell cells[kRowSourceMaxColumns];
  char* arena = nullptr;
  uint64_t arena_capacity = 0;
  uint64_t arena_used = 0;
};

void row_snapshot_free(RowSnapshot* snapshot);

// Renders every column of the source's current row (after rowsrc_next
// answered 1). text_mode 1: texts (HTML, SQLite, SQL dump); 0: serial mode
// (XLSX), dates and times as spreadsheet serial numbers, where *counter
// counts the cells that had to stay text. 11401 a cursor cell not of its
// column's kind or a typed read that fails; 10009 a text, blob or vector
// read that fails; 40002 the arena refused.
ErrorCode rowsrc_cell_text(RowSource* source, RowSnapshot* snapshot, ExportScratch* scratch, uint64_t* counter,
                           bool text_mode);

}  // namespace zeq
