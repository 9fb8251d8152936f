// Export row sources: what the row-based exporters (HTML, XLSX, SQLite, SQL
// dump, the directory export's listing) read. A source is one stored table,
// read by row id in scan order, one view, or the result of a query text,
// read through a result cursor; both are stepped row by row the same way,
// and rendered by rowsrc_cell_text (cell_text.h).
//
// Calling order: rowsrc_list (or the caller's one name), then for each
// source rowsrc_open, rowsrc_column_kind as needed, rowsrc_next and the
// rendering until rowsrc_next answers 0, rowsrc_close. After a failed open
// the exporter formats its message with rowsrc_error_text and still closes.
//
// A table source fixes its row set when it opens: rows added later are not
// read, rows deleted later are passed over. A query source reads what its
// cursor delivers. The id column of a table is its ruled id column
// (ruled_id_column): the number column "id" of a table with an id rule.
//
// Threads: a RowSource belongs to one thread at a time; the caller holds no
// lock of the handle. The list, the open and the colour reads take the
// handle's lock for their duration; a table row is read under a read.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "exec/cursor_open.h"
#include "exec/result_cursor.h"
#include "handle/handle.h"

namespace zeq {

inline constexpr int32_t kRowSourceMaxColumns = 64;
inline constexpr uint32_t kExportNameMax = 1024;
inline constexpr uint32_t kExportNameBytes = 65;

struct RowSourceColumn {
  char name[65] = {};
  int32_t type = -1;  // ColumnType code, or -1: a computed query column
  uint8_t is_id = 0;
};

// Zeroed (closed) before the first open and again by rowsrc_close.
struct RowSource {
  DatabaseHandle* handle = nullptr;
  uint8_t is_query = 0;
  const char* name = nullptr;   // the caller's: table, view or the query's label
  uint64_t* row_ids = nullptr;  // accounted; table sources
  uint64_t row_id_capacity = 0;
  uint64_t row_id_count = 0;
  uint64_t next_index = 0;
  uint64_t current_row_id = 0;
  const char* table = nullptr;     // table sources
  ResultCursor* cursor = nullptr;  // query sources
  int32_t column_count = 0;
  RowSourceColumn columns[kRowSourceMaxColumns];
  int64_t row_count = 0;  // table sources: ids collected; query sources -1
};

// The tables and views an export covers, into the caller's arrays of
// kExportNameMax names and flags. With names (count > 0): each copied, a
// view when it starts "view_" (letters in either case); more than 1024, a
// null, empty or over-64-byte name 10001. Without: the user tables and
// (unless no_views) the views in catalog order, the first 1024 listed and
// the rest counted as left out. 10002 when nothing is listed; 40002.
ErrorCode rowsrc_list(DatabaseHandle& handle, const char* const* names, int32_t count, bool no_views,
                      char (*out_names)[kExportNameBytes], uint8_t* out_view_flags, uint32_t* out_count,
                      uint32_t* out_left_out);

// Opens the source: the query when `query` is not null (the name its
// label; a negative length runs to the NUL), else the table named `name`
// (unless is_view), else the view of that name. 11301 neither a table nor
// a view; 10001 more than 64 columns; the query engine's code, recorded on
// the handle.
ErrorCode rowsrc_open(DatabaseHandle& handle, const char* name, bool is_view, const char* query, int32_t query_length,
                      RowSource* source);
// 1 a row is current, 0 the end, or the negated code.
int32_t rowsrc_next(RowSource* source);
// The ValueKind of a column: stored columns by their type (1 for the id
// column, -1 for links and big numbers, 4 for blobs and vectors); computed
// query columns by the current row's value (0 none or empty; -1 no row).
int32_t rowsrc_column_kind(const RowSource* source, int32_t column);
// Frees the ids and closes the cursor; harmless twice.
void rowsrc_close(RowSource* source);
// Why a rights-registry table (is_registry_table_name) is refused by every
// export, with 11301 as a name that is no table.
inline constexpr const char* kRegistryNotExported =
    "the rights registry's records are not exported (zeq auth show lists them)";

// The exporter's message for a failed open ("<area>: ..."); a registry
// table's own: the length.
int32_t rowsrc_error_text(int32_t capacity, char* buffer, const char* area, ErrorCode code, const char* name,
                          bool is_query, DatabaseHandle* handle);

// The table's colour-rule sheet: 0 or the negated code; 10001 a null table
// or a negative capacity.
int32_t read_table_colors(DatabaseHandle& handle, const char* table, char* buffer, int32_t capacity,
                          uint32_t* out_length);
// 1 enabled, 0 not, or the negated code.
int32_t table_has_colors(DatabaseHandle& handle, const char* table);

// A result cursor over the text as an export opens it: the handle's lock
// exclusively for the open (10007 while the thread holds a read of the
// handle), the cursor listed on the handle. The failure's code is recorded
// on the handle with its message.
CursorOpened export_cursor_open(DatabaseHandle& handle, const char* text, int32_t length);

}  // namespace zeq
