// The SQLite export: tables, views or the result of one query into a new
// SQLite 3 database file (the writer of writer.h), one table each, with
// their CREATE TABLE texts in sqlite_master. Rows stream from the row
// sources in text mode: a number becomes an INTEGER when its text is a
// whole number in the signed 64-bit range, else a REAL; a bool 0 or 1; a
// blob a BLOB; no value NULL; anything else TEXT. Bools, dates, times and
// date-times are declared BOOLEAN, DATE, TIME and DATETIME, blobs BLOB.
//
// The file is made under a temporary name and moved over the path only
// when it is complete (output_file.h); every failure leaves no file.
//
// Threads: the caller's, inside the handle's host operation.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// count <= 0 exports every table (and view, unless options say no views);
// a query text (length -1: to its NUL) makes one source named names[0] or
// "result". The report (may be null) gets rows, tables and notes on
// success. The code of the "sqlite export: ..." message stored on the
// handle, or none.
ErrorCode sqlite_export(DatabaseHandle* handle, const char* const* names, int32_t count, const char* path,
                        const ZeqSqliteExportOptions* options, ZeqSqliteExportReport* report, const char* query,
                        int32_t query_length);

// The value a number cell's text is stored as: an integer for an optional
// sign and digits within the signed 64-bit range, else a double parsed as
// strtod does (0.0 when nothing parses).
struct SqliteNumber {
  bool is_integer = false;
  int64_t integer = 0;
  double real = 0;
};
SqliteNumber sqlite_number_of(const char* text, uint32_t length);

}  // namespace zeq
