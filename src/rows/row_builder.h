// The row builder: the handle's one pending row, begun for a table and
// filled cell by cell in the very bytes a row image stores, so that the row
// writers copy cells without converting values.
//
// Invariants:
//  1. A value pointer is null or points at the column's own cell, which
//     holds at least the bytes the column's cell width reads: every setter
//     refuses a column whose type cannot hold its encoding (11401), so no
//     writer reads more of a cell than its setter wrote.
//  2. Cells are the builder's accounted blocks; they live across rows of one
//     table and go when the builder moves to another table, after a failed
//     insert, after any update and at close.
//  3. A refused setter leaves every other column as it was; one whose new
//     cell was refused leaves its own column unset (state 2, no cell).
//
// Threads: not thread-safe by itself. row_create_impl holds builder_lock for
// its own run; hosts sharing a handle bracket a whole row with
// zeq_builder_lock / zeq_builder_unlock. The setters take no lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

inline constexpr uint32_t kDatetimeCellBytes = 11;
inline constexpr uint32_t kSetTextMaxBytes = 1024;
inline constexpr uint32_t kSetBlobMaxBytes = 8190;

// Frees every cell; values null, states 2 (unset), sizes 0, no table;
// id_tested stays.
void builder_free_cells(DatabaseHandle& handle);
// Back to idle after a successful insert: values null, states 2, no row map;
// the table and the cells stay for the next row.
void builder_reset_row(DatabaseHandle& handle);

// 11301 (stored in the handle) no table of the name, 10001 no name or a
// junction / system table, 40002.
Status row_create_impl(DatabaseHandle& handle, const char* name);

// The column's cell as a block of exactly `size` bytes, the one it has when
// that fits (kept across rows), else a new one; null when memory is refused
// (the column then has no cell and no value).
uint8_t* builder_exact_cell(DatabaseHandle& handle, int32_t column, uint32_t size);
// The same for statement bodies that may write into system tables.
Status row_create_any_impl(DatabaseHandle& handle, const char* name, bool allow_system);

Status set_number_impl(DatabaseHandle& handle, int32_t column, double value);
// Decimal64 bits unchanged; answers 0 or the negated code (stored).
int32_t builder_set_number(DatabaseHandle& handle, int32_t column, uint64_t bits);
Status set_id_impl(DatabaseHandle& handle, int32_t column, uint64_t id);
Status set_bool_impl(DatabaseHandle& handle, int32_t column, int32_t value);
// NUL-ended text; 10004 (message naming the column and the byte) for a
// text that is not well-formed UTF-8.
Status set_text_impl(DatabaseHandle& handle, int32_t column, const char* text);
// A text of a given length (at most 1024 bytes).
Status set_text_bytes_impl(DatabaseHandle& handle, int32_t column, const char* text, uint32_t length);
Status set_none_impl(DatabaseHandle& handle, int32_t column);
Status set_date_impl(DatabaseHandle& handle, int32_t column, int32_t days);
Status set_time_impl(DatabaseHandle& handle, int32_t column, uint32_t hour, uint32_t minute, uint32_t second);
// A local datetime of the handle's zone, stored shifted to UTC.
Status set_local_datetime_impl(DatabaseHandle& handle, int32_t column, uint8_t precision, int32_t days, uint32_t hour,
                               uint32_t minute, uint32_t second, uint32_t fraction);
// The one datetime setter (no zone shift): 0 or the negated code (stored).
int32_t builder_set_datetime(DatabaseHandle& handle, int32_t column, uint8_t precision, int64_t days, uint32_t hour,
                             uint32_t minute, uint32_t second, uint32_t fraction);
Status set_geo_impl(DatabaseHandle& handle, int32_t column, double latitude, double longitude);
Status set_vector_impl(DatabaseHandle& handle, int32_t column, const float* values, int32_t count);
// Null bytes with length 0 are an empty blob (a statement's empty value);
// zeq_set_blob refuses null bytes of any length.
Status set_blob_impl(DatabaseHandle& handle, int32_t column, const uint8_t* bytes, uint32_t length);

// The setters of a caller that read the column's type from the builder's
// table itself, once for a run of rows of that table (the importers): the
// same tests and bytes as the setters above but the type look-up. `type` must
// be the column's own. A bare code: these run once per imported cell.
int32_t builder_set_number_typed(DatabaseHandle& handle, int32_t column, uint8_t type, uint64_t bits);
ErrorCode set_text_bytes_typed(DatabaseHandle& handle, int32_t column, uint8_t type, const char* text, uint32_t length);
// The same for a pending row that is a new row, not one loaded for editing:
// the current row's page, whose cell width an edit must keep, is not
// consulted (nor its lock taken). Writers of a new row copy a text by its
// length, so the cell holds the same bytes either way.
ErrorCode set_new_row_text_typed(DatabaseHandle& handle, int32_t column, uint8_t type, const char* text,
                                 uint32_t length);
ErrorCode set_date_typed(DatabaseHandle& handle, int32_t column, uint8_t type, int32_t days);
int32_t builder_set_datetime_typed(DatabaseHandle& handle, int32_t column, uint8_t type, uint8_t precision,
                                   int64_t days, uint32_t hour, uint32_t minute, uint32_t second, uint32_t fraction);

uint16_t float_to_half(float value);

// The importers' quick road into a fixed-size cell of a column whose type
// they checked once: the column's cell when the builder made it for exactly
// `size` bytes (an earlier row of the run), else null, and the caller takes
// the typed setter above, which makes it. `id` tells which column the caller
// means: the id column or any other. The caller writes every byte of the
// cell, then marks it present.
inline uint8_t* builder_quick_cell(RowBuilder& b, int32_t column, uint16_t size, bool id) {
  if (column < 0 || column >= b.column_count || (column == b.id_column) != id) return nullptr;
  return b.cell_sizes[column] == size ? b.cells[column] : nullptr;
}
inline void builder_quick_present(RowBuilder& b, int32_t column) {
  b.values[column] = b.cells[column];
  b.states[column] = 0;
}

}  // namespace zeq
