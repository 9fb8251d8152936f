// The query JSON document's columns and rows one piece at a time, for hosts
// that stream a result: the same writers, column names, types, decimals and
// link forms as zeq_dsl_query_json, so a row read this way is byte for byte
// the row that document would hold.
//
// Each answers the bytes written, or -10001 for a missing cursor or buffer, a
// capacity under 2 or (the row calls) no current row, -10009 when the text
// does not fit (the JSON calls leave the buffer empty then). decimals and
// types, when given, hold one entry a column in place of the cursor's own;
// cut counts the texts cut to max_text.
//
// Threads: the cursor's thread; they read the cursor alone, like its getters.
#pragma once

#include <cstdint>

#include "exec/result_cursor.h"
#include "zeq.h"

namespace zeq {

// The columns as a JSON array of objects (name and type), NUL-ended.
int64_t result_columns_json_impl(const ResultCursor* cursor, char* buffer, uint32_t capacity);
// The current row as a JSON array of its cells, NUL-ended.
int64_t result_row_json_impl(const ResultCursor* cursor, int32_t max_text, const int32_t* decimals,
                             const int32_t* types, char* buffer, uint32_t capacity, uint64_t* cut);
// The current row's cells as texts packed into the buffer (no NUL), one
// entry in cells per column with its offset, length and JSON kind (-10001
// when cells has fewer entries than the columns); the bytes used.
int64_t result_row_texts_impl(const ResultCursor* cursor, int32_t max_text, const int32_t* decimals,
                              const int32_t* types, char* buffer, uint32_t capacity, ZeqCellText* cells,
                              int32_t cell_capacity, uint64_t* cut);

}  // namespace zeq
