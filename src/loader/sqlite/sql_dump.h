// The SQL dump export: tables, views or the result of one query as a plain
// SQL script for SQLite-style engines, all in one transaction:
//
//   BEGIN TRANSACTION;
//   CREATE TABLE "t" (
//     "id" INTEGER,
//     "name" TEXT
//   );
//   INSERT INTO "t" VALUES (1,'it''s');
//   COMMIT;
//
// Identifiers in double quotes (inner ones doubled), texts in single quotes
// (inner ones doubled), blobs as X'...' hex literals, numbers as the row
// source renders them, bools 0 and 1, no value NULL; LF line ends only. The script is written as the rows
// arrive, to a temporary file moved over the path only when complete.
//
// Threads: the caller's, inside the handle's host operation.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// The arguments of sqlite_export (export.h); the messages "sql dump: ...".
ErrorCode sqldump_export(DatabaseHandle* handle, const char* const* names, int32_t count, const char* path,
                         const ZeqSqliteExportOptions* options, ZeqSqliteExportReport* report, const char* query,
                         int32_t query_length);

}  // namespace zeq
