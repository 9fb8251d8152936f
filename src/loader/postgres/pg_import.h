// One Postgres table (or view) into a table of the open database: the
// source's columns read from the catalog, the host's specs or the default
// ones, the target checked or created inside the import's transaction, one
// COPY (SELECT ...) TO STDOUT (FORMAT binary) whose select list asks for
// each value in binary where the target takes it so (else as text), and
// every tuple written through the import road of the frame.
//
// Invariants:
//  1. Any failure rolls the whole import back; nothing of it stays.
//  2. A failure while the COPY answer is being read drops the connection
//     (a half-read COPY cannot be resumed); the host reconnects.
//  3. A successful import clears the connection's last error.
//
// Threads: the caller's; the handle's row-builder lock is held throughout.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "loader/postgres/pg_connection.h"
#include "zeq.h"

namespace zeq {

// 0 or the failure's code, with its message in the handle (and the report
// from the transaction on).
Status pg_import(DatabaseHandle& h, PgConnection* c, const char* schema, const char* table, const char* target,
                 const ZeqColumnSpec* specs, int32_t count, const ZeqPgImportOptions* options, ZeqImportReport* report);

// Whether a source column cannot give row ids: not an integer type, or a
// value that is null, below 1, above 2^53 - 1 or not whole (a failed probe
// says unusable and leaves no error behind).
bool pg_id_column_unusable(PgConnection& c, const char* schema, const char* table, const char* column,
                           int32_t type_oid);

}  // namespace zeq
