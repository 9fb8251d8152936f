// One query's rows into a file of a chosen format: the argument checks, the
// choice of the exporter and the copy of its report. The exporters read the
// query themselves; this only hands it on.
//
// Formats: 0 CSV, 1 XLSX, 2 HTML, 3 SQL dump, 4 SQLite.
//
// Threads: the caller's, inside the handle's host operation.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

using QueryExportReport = ZeqQueryExportReport;

// The report of the XLSX, SQL dump and SQLite writers: 344 bytes, rows
// written at +0, the format's own count at +16, the message at +24.
inline constexpr uint32_t kRowExportReportBytes = 344;
inline constexpr uint32_t kRowExportThirdOffset = 16;
inline constexpr uint32_t kRowExportMessageOffset = 24;

// The XLSX, SQL dump and SQLite writers behind one shape: (handle, names,
// count, path, options, report of kRowExportReportBytes, query, length).
ErrorCode query_export_xlsx(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                            const void* options, void* report, const char* query, int32_t query_length);
ErrorCode query_export_sqldump(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                               const void* options, void* report, const char* query, int32_t query_length);
ErrorCode query_export_sqlite(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                              const void* options, void* report, const char* query, int32_t query_length);

// The dispatch; the caller brackets the operation. 0 or the code: 10001 a
// null query or path ("query export: query or path is null") or an unknown
// format ("query export: unknown format"), else the exporter's, whose
// message is in the report (when given) and on the handle. A null or empty
// name labels the rows "result".
ErrorCode query_export(DatabaseHandle& h, int32_t format, const char* query, int32_t query_length, const char* name,
                       const char* path, QueryExportReport* report);

}  // namespace zeq
