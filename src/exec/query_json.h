// The query result as one self-describing JSON document: the columns with
// JSON Schema types, the rows, per-column observations, the colour sheet of
// a diff result, the fixed conventions object, the run's figures and the
// counts. Written from an open cursor, row by row, through the cell writer.
//
// Threads: the cursor's thread; the caller holds what the cursor's open
// required.
#pragma once

#include <cstdint>

#include "core/error_code.h"
#include "exec/result_cursor.h"
#include "handle/handle.h"

namespace zeq {

// The conventions object, byte for byte.
extern const char kJsonConventions[];

struct JsonDocument {
  ErrorCode code = ErrorCode::none;
  uint64_t length = 0;    // without the NUL
  uint64_t returned = 0;  // the document's "returned" and "total"
  uint64_t total = 0;
};

// max_rows above 0 caps the rows written; max_text above 0 caps text cells
// at that many bytes and blobs at that many hex digits. 10001 for a missing
// cursor or buffer or a capacity below 2; 10009 (and an empty buffer) when
// the document does not fit; 40002 when the thread's scratch for column
// names cannot be made; a row's or the run's failure. The cursor stays the
// caller's.
JsonDocument query_json_from_cursor(ResultCursor* cursor, int64_t max_rows, int32_t max_text, char* buffer,
                                    uint32_t capacity);

// The body of zeq_dsl_query_json: the text opened as a cursor that sees the
// open transaction, written as the document, closed. Holds a shared read of
// the handle and counts as one of its operations for the call. The code is
// stored in the handle on failure.
JsonDocument query_json_text_work(DatabaseHandle& handle, const char* text, int32_t length, int64_t max_rows,
                                  int32_t max_text, char* buffer, uint32_t capacity);

}  // namespace zeq
