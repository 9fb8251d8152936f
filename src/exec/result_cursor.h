// Result cursors: a query result read row by row through a snapshot, and the
// typed reads of the current row.
//
// A cursor owns its QueryRun, which pinned one catalog version and the row
// map of every table it reads when it opened; later calls read through
// those pins without the handle's lock, so the handle may commit between
// two rows without disturbing it. A listed cursor sits on its handle's
// cursor list (handle/cursor_list.h) from registration to close; each
// advance claims it, and learns there that its view is gone: stale (31601)
// when the handle closed, replaced its Database record or changed its
// schema; lost (31602) when eviction took its snapshot or two threads
// advanced it at once.
//
// Invariants:
//  1. result_next_impl allocates nothing: values are decoded into the
//     cursor's slots, texts and blobs copied into its 64 KiB text buffer,
//     cells read through its 256 KiB row buffer.
//  2. The slots are valid while the row flag is 1; the text buffer is
//     refilled from its start at every row.
//  3. A row whose columns are all plain stored cells of one table is found
//     once and its cells read off that one page; every cell answers what
//     result_cell_value answers for it alone.
//  4. A detached cursor never follows its run's pointers into the closed
//     handle: they are cleared before the run is closed.
//
// Threads: one thread per cursor; no handle lock is taken after the open.
// Every call installs the cursor's zone as the calling thread's zone.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "handle/cursor_list.h"
#include "exec/computed_columns.h"
#include "exec/statement_runners.h"
#include "handle/handle.h"
#include "lang/parse/statement.h"
#include "query/query_run.h"
#include "query/result_print.h"
#include "schema/row_layout.h"

namespace zeq {

inline constexpr uint32_t kCursorRowBufferBytes = 256 * 1024;
inline constexpr uint32_t kCursorTextBytes = 65536;

struct CursorSlot {
  uint8_t state = 1;  // 0 a value, 1 none, 2 empty
  Value value;
  int32_t error = 0;
};

// One listing column: its header and result type code.
struct ListingColumn {
  char name[24] = {};
  int32_t type = 0;
};

struct ResultCursor {
  uint64_t op_id = 0;
  QueryRun* run = nullptr;
  Statement statement{};
  uint8_t has_statement = 0;
  FormulaTextList bindings;
  uint32_t column_count = 0;
  ResultColumn columns[kMaxResultColumns];
  uint8_t* row_buffer = nullptr;
  Value cache_values[kMaxResultColumns];
  uint8_t cache_flags[kMaxResultColumns] = {};
  CellBuffer cache;
  CursorSlot slots[kMaxResultColumns];
  uint8_t row_flag = 0;
  uint64_t row = 0;  // the run's row the slots were read from
  char* text = nullptr;
  uint32_t text_capacity = 0;
  uint32_t text_used = 0;
  // A listing: rows built at open, kept as packed NUL-ended cells, row after row.
  uint8_t listing = 0;
  ListingColumn listing_columns[8];
  uint32_t listing_rows = 0;
  uint32_t listing_position = 0;
  char* listing_cells = nullptr;
  uint64_t listing_offset = 0;
  uint64_t listing_bytes = 0;  // used and reserved bytes of listing_cells
  uint64_t listing_reserved = 0;
  int32_t zone = 0;
  // Whether every column is a stored cell of one table (row_table) that is
  // no link: 0 not yet looked at, 1 so, 2 not, 3 every column a group's key
  // or entry instead.
  uint8_t plain_row = 0;
  uint16_t row_table = 0;
  DataPageHead plain_head;  // of the page the current plain row lies on
  // A spool: the kept row ids, replayed from the position. A run whose rows
  // carry values computed in the pass (groups, windows, joins, pivots and
  // diffs) cannot be read again by id: its spool keeps each row's values
  // instead, packed in `kept`, and `ids` holds where each row begins.
  uint8_t spool = 0;
  uint8_t truncated = 0;
  uint8_t keeps_values = 0;
  uint64_t* ids = nullptr;
  uint64_t id_count = 0;
  uint64_t position = 0;
  uint8_t* kept = nullptr;
  uint64_t kept_used = 0;
  uint64_t kept_capacity = 0;
  CursorListNode node;
};

// ---- Opening ------------------------------------------------------------------

// A cursor over a filled run part, which it takes over whatever the outcome
// (null with the code: 40002 when its buffers are refused, 80001 without
// columns, the run's code). Not listed.
ResultCursor* cursor_from_plan(ResultRunPart& plan, int32_t zone, uint64_t op_id, ErrorCode* code);
// Lists a cursor on the handle (its generation and schema version now).
void cursor_register(DatabaseHandle& handle, ResultCursor* cursor);
// Pulls the whole result into a spool (cap 0: 2^29): row ids, or the rows'
// values for a run whose rows cannot be read again by id. The run's code;
// 40002. On failure the cursor is closed.
ErrorCode cursor_make_spool(ResultCursor* cursor, int64_t cap);
void result_close_impl(ResultCursor* cursor);

// The release_snapshot of a listed run: unpins its catalog and row-map
// versions; the run reads nothing more.
void release_run_snapshot(CursorListNode* node);
// Clears every pointer of the run into its handle, for a run whose handle
// closed or whose snapshot was given back.
void forget_handle_pointers(QueryRun* run);

// A listing cursor without rows yet (null when memory is refused); the
// caller names its columns, then appends every cell of every row in order.
ResultCursor* cursor_alloc_listing(int32_t zone, uint32_t column_count);
void listing_set_column(ResultCursor* cursor, uint32_t column, const char* name, int32_t type);
// Appends one cell (cut to 65,535 bytes); false when memory is refused.
bool listing_add_cell(ResultCursor* cursor, const char* text, size_t length);

// ---- Reading ------------------------------------------------------------------

// 1 a row is current, 0 no more rows, or -code.
int32_t result_next_impl(ResultCursor* cursor);
int32_t result_column_count_impl(const ResultCursor* cursor);
int32_t result_column_name_impl(const ResultCursor* cursor, int32_t column, char* buffer, int32_t capacity);
int32_t result_column_type_impl(const ResultCursor* cursor, int32_t column);
// 0..16, -1 none.
int32_t cursor_column_decimals(const ResultCursor* cursor, int32_t column);
// The slot of a current row's column, or null.
const CursorSlot* cursor_slot(const ResultCursor* cursor, int32_t column);

int32_t result_value_kind_impl(const ResultCursor* cursor, int32_t column, int32_t* state);
int32_t result_get_number_impl(const ResultCursor* cursor, int32_t column, double* out, int32_t* state);
int32_t result_get_bool_impl(const ResultCursor* cursor, int32_t column, int32_t* out, int32_t* state);
int32_t result_get_id_impl(const ResultCursor* cursor, int32_t column, uint64_t* out, int32_t* state);
int32_t result_get_text_impl(const ResultCursor* cursor, int32_t column, char* buffer, int32_t capacity,
                             int32_t* state);
int32_t result_get_date_impl(const ResultCursor* cursor, int32_t column, int32_t* day, int32_t* state);
int32_t result_get_date_ymd_impl(const ResultCursor* cursor, int32_t column, int32_t* year, int32_t* month,
                                 int32_t* day, int32_t* state);
int32_t result_get_time_impl(const ResultCursor* cursor, int32_t column, int32_t* hour, int32_t* minute,
                             int32_t* second, int32_t* state);
int32_t result_get_datetime_impl(const ResultCursor* cursor, int32_t column, int32_t* year, int32_t* month,
                                 int32_t* day, int32_t* hour, int32_t* minute, int32_t* second, int32_t* nanosecond,
                                 int32_t* state);
int32_t result_get_geo_impl(const ResultCursor* cursor, int32_t column, double* latitude, double* longitude,
                            int32_t* state);

int64_t result_spool_count_impl(const ResultCursor* cursor);
int32_t result_spool_truncated_impl(const ResultCursor* cursor);
int32_t result_spool_seek_impl(ResultCursor* cursor, int64_t position);

}  // namespace zeq
