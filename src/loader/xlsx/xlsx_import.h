// Importing one sheet of a workbook into a table, inside one import
// transaction of the import road (loader/frame/import_run.h): the sheet is
// read row by row, each cell converted by its kind and its date class to the
// value its target column takes, and the road checks or creates the table,
// matches keys, stores cells, commits and fills the report. Without specs
// the sheet is analysed first and its proposal is imported.
//
// Threads: the caller's; the road holds the handle's row-builder lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// The host's record, read as it stands.
using XlsxImportOptions = ZeqXlsxImportOptions;

// One attempt. *retry_advice (may be null) is set when a second attempt,
// with second_pass set, may succeed (the source's id column could not be
// stored as ids).
Status xlsx_import(DatabaseHandle& handle, const char* path, const char* target, const ZeqColumnSpec* specs,
                   int32_t count, const XlsxImportOptions* options, ZeqImportReport* report, uint8_t second_pass,
                   uint8_t* retry_advice);

}  // namespace zeq
