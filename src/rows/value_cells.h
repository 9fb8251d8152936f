// Statement values into the builder's cells, and the helpers of `into`: the
// column type a new table gets for a result column, and the freeing of the
// value rows it holds.
//
// Threads: the statement's thread, under the handle's write token.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "core/value.h"
#include "handle/handle.h"
#include "query/result_print.h"

namespace zeq {

// The datetime kinds through builder_set_datetime: the precision follows the
// value's kind, or the column type for a plain datetime value.
int32_t builder_set_datetime_from_value(DatabaseHandle& handle, int32_t column, uint8_t column_type,
                                        const Value& value);
// Any value into a cell: 0 or the negated code (stored in the handle). With
// a table, the column named "id" takes whole numbers through the id setter.
int32_t builder_set_cell_from_value(DatabaseHandle& handle, int32_t column, const Value& value,
                                    const TableRecord* table);
// The cell becomes none; 10001 for a bad index or the id column.
void builder_unset_cell(Status* status, DatabaseHandle& handle, int32_t column);
// The 18-byte inline text cell; 10001 for a capacity below 18 or a text
// over 16 bytes.
void encode_inline_text(Status* status, uint32_t capacity, uint8_t* cell, const char* text, uint32_t length);

// The ColumnType code a new table's column gets for a result column.
uint8_t into_column_type(DatabaseHandle& handle, const ResultColumn& column, const Value* values, uint64_t count,
                         uint64_t stride, uint64_t first);
bool plain_stored_column(DatabaseHandle& handle, const ResultColumn& column, uint16_t* table_id,
                         uint16_t* column_index);

}  // namespace zeq
