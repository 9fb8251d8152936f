// Cell reads: a stored row made the handle's current row, by row number or
// by id, and the typed getters that decode its cells.
//
// The current row is a view into the handle's reader page buffer, one per
// handle: a read copies the whole page holding the row into that buffer
// (from the open write batch when it holds the page, so a read never changes
// the batch), and the getters decode in place. The reader mutex of the handle
// guards the buffer and the view, so two threads reading rows through one
// handle never see a half-copied page; which row is current is still one per
// handle.
//
// Threads: read_row_impl and the id reads take the handle's read lock
// themselves; the getter bodies take none (the export holds the read), only
// the reader mutex.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// The first table whose name equals `name` case-insensitively (name_equal),
// found without folding when the name is spelled as stored.
const TableRecord* table_named(const Schema& schema, const char* name);
// The same, trying the table at *slot first; *slot becomes the found
// table's place in the array.
const TableRecord* table_named(const Schema& schema, const char* name, uint16_t* slot);

// The handle's cached row map of a table, or null (never made here).
TableRowMap* cached_table_rowmap(DatabaseHandle& handle, uint16_t table_id);

// Makes row `row` of the table current. 10001 no name or a row number above
// 2^63 - 1, 11301, 10002 no row map / no row, 70001; these failures after
// the table was found clear the current row.
Status read_row_impl(DatabaseHandle& handle, const char* table, uint64_t row);
// Its body, for a caller that holds the read lock and the reader mutex.
Status read_row_locked(DatabaseHandle& handle, const char* table, uint64_t row);
// Rows of one table read in row order, under one hold of the read lock and
// the reader mutex: the table and its row map looked up once, and a page's
// head and cell plan once while the reader buffer keeps that page. Begin
// again whenever either lock was let go.
struct RowRun {
  const TableRecord* table = nullptr;
  TableRowMap* rowmap = nullptr;
  uint32_t page = 0;  // the page whose layout is kept, 0 none
  const uint8_t* view = nullptr;
  uint32_t width = 0;
  bool planned = false;
};
// read_row_locked's lookups, into `run`: the same codes.
Status row_run_begin(DatabaseHandle& handle, const char* table, RowRun& run);
// read_row_locked's row for the run's table: the same answers and current row.
Status row_run_read(DatabaseHandle& handle, RowRun& run, uint64_t row);
// The same by the value of the table's id column (the open transaction's own
// rows included). 11302 without an id column.
Status read_row_by_id_impl(DatabaseHandle& handle, const char* table, uint64_t id);
// The row number of the row holding the id, or a negated code (-10002 when
// none). With see_own_writes and an open transaction, its rows count too.
int64_t find_row_by_id_impl(DatabaseHandle& handle, const char* table, uint64_t id, bool see_own_writes);

// zeq_column_size: what 0 (room any value needs) or 1 (the current value).
int64_t column_size_impl(DatabaseHandle& handle, const char* table, const char* column, int32_t what);

// The getter bodies: 0 or a length / count, else a failed status. The state
// out-parameter is 0 value, 1 none, 2 empty.
Status get_cell_state_impl(DatabaseHandle& handle, int32_t column, int32_t* state_out);
Status get_number_impl(DatabaseHandle& handle, int32_t column, double* out, int32_t* state);
Status get_number_bid_impl(DatabaseHandle& handle, int32_t column, uint64_t* out, int32_t* state);
Outcome<uint32_t> get_number_text_impl(DatabaseHandle& handle, int32_t column, char* buffer, uint32_t capacity,
                                       int32_t* state);
Status get_id_impl(DatabaseHandle& handle, int32_t column, uint64_t* out, int32_t* state);
Status get_bool_impl(DatabaseHandle& handle, int32_t column, int32_t* out, int32_t* state);
// The getter bodies for a caller that holds the reader mutex: the same
// answers. A text view points into the reader buffer, valid while the
// mutex is held and the row stays current.
Status get_number_bid_locked(DatabaseHandle& handle, int32_t column, uint64_t* out, int32_t* state);
Status get_text_view_locked(DatabaseHandle& handle, int32_t column, const char** bytes, uint32_t* length,
                            int32_t* state);
Status get_datetime_any_locked(DatabaseHandle& handle, int32_t column, uint8_t precision, int32_t* day, int32_t* hour,
                               int32_t* minute, int32_t* second, int32_t* fraction, int32_t* state);
Outcome<uint32_t> get_text_impl(DatabaseHandle& handle, int32_t column, char* buffer, uint32_t capacity,
                                int32_t* state);
Status get_geo_impl(DatabaseHandle& handle, int32_t column, double* latitude, double* longitude, int32_t* state);
Status get_date_impl(DatabaseHandle& handle, int32_t column, int32_t* day, int32_t* state);
Status get_time_impl(DatabaseHandle& handle, int32_t column, int32_t* hour, int32_t* minute, int32_t* second,
                     int32_t* state);
// precision 0, 3 or 9: the fraction out-parameter is then null, ms or ns.
Status get_datetime_any_impl(DatabaseHandle& handle, int32_t column, uint8_t precision, int32_t* day, int32_t* hour,
                             int32_t* minute, int32_t* second, int32_t* fraction, int32_t* state);
Outcome<uint32_t> get_vector_impl(DatabaseHandle& handle, int32_t column, float* out, uint32_t capacity,
                                  int32_t* state);
Outcome<uint32_t> get_blob_impl(DatabaseHandle& handle, int32_t column, uint8_t* out, uint32_t capacity,
                                int32_t* state);

// Half precision to single, exactly.
float half_to_float(uint16_t half);
// Moves a day and time by `minutes` (the zone shift of the datetime getters
// and, negated, of the setters).
void shift_day_time(int64_t* day, int32_t* hour, int32_t* minute, int32_t* second, int32_t minutes);

}  // namespace zeq
