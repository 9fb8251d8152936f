// Tables, views or one query result written to a new XLSX workbook, one
// sheet per source: rows stream from the export row sources through the
// part writers into the zip writer, with a bold header on grey, a frozen
// header row, cells coloured by the table's saved colour rules, dates and
// times as serial numbers with their number formats.
//
// The workbook is written under a fresh name beside the path and renamed
// over it only when complete, so a failure (a refused write, a cancel, a
// source that fails) leaves no partial file and whatever was at the path
// untouched. Failures are reported with the code and the message in the
// report and on the handle.
//
// Threads: the caller's; the row sources take the handle's locks, and a
// progress callback (every 256 rows, stage "xlsx_export") or the handle's
// cancel request stops the export.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

inline constexpr int64_t kXlsxMaxDataRows = 1048575;
inline constexpr int32_t kXlsxMaxSheets = 64;

// count <= 0: every table (and view, unless options say no views), the
// first 64 of them. A non-null query makes the one source that query, named
// names[0] (or "result"). Options and report may be null.
Status xlsx_export(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                   const ZeqXlsxExportOptions* options, ZeqXlsxExportReport* report, const char* query,
                   int32_t query_length);

}  // namespace zeq
