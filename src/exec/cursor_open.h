// Opening result cursors on a handle: a read statement's text prepared into
// a run, a table read whole or by an id range, a spool of row ids; and the
// shape test of zeq_dsl_is_blocking. The listing statements become listing
// cursors whose rows are built at open.
//
// Threads: the caller holds the handle's lock exclusively (the export frame)
// and has entered a call on it (deferred blocks, operation).
#pragma once

#include <cstdint>

#include "exec/result_cursor.h"
#include "handle/handle.h"

namespace zeq {

struct CursorOpened {
  ErrorCode code = ErrorCode::none;
  ResultCursor* cursor = nullptr;
};

// A cursor that is not listed, or null with the code in the handle (and the
// statement's diagnosis as its message). A listing statement opens its
// listing cursor (exec/listing_cursor.h). see_txn: the run reads the open
// transaction's own writes through the overlay.
CursorOpened cursor_open(DatabaseHandle& handle, const char* text, int32_t length, bool see_txn);
// The body of zeq_dsl_open: the read preparation, cursor_open without the
// overlay, and the listing on the handle.
CursorOpened dsl_open_impl(DatabaseHandle& handle, const char* text, int32_t length);
// The whole table (limit above 0: a take of limit rows after offset).
CursorOpened table_cursor_open(DatabaseHandle& handle, const char* table, int64_t limit, int64_t offset);
// The live rows with ids first .. first + count - 1 (count 0: to the end).
CursorOpened table_range_cursor_open(DatabaseHandle& handle, const char* table, int64_t first, int64_t count);
CursorOpened spool_cursor_open(DatabaseHandle& handle, const char* text, int32_t length, int64_t cap);

struct ShapeFlags {
  ErrorCode code = ErrorCode::none;
  uint32_t flags = 0;  // 1 reduce, semi-join, attach or pivot; 2 sort or distinct
};
ShapeFlags statement_shape_flags(const char* text, int32_t length);

}  // namespace zeq
