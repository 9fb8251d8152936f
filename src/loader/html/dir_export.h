// The directory export: tables and views into an existing folder, one file
// each (the source's name plus ".csv" or ".html"), and for HTML an
// index.html that links the pages written.
//
// Invariants:
//  1. Before any file is written, every source name is checked as a file
//     name (no "/", "\", and not "." or "..", so nothing lands outside the
//     folder) and looked up as a table or view; without `overwrite` any
//     existing target refuses the whole export. Nothing is deleted, ever:
//     each file is written beside its target and renamed over it once
//     whole, so a failure leaves every existing file as it was.
//  2. Files finished before a failure stay, and the report counts them.
//
// Threads: the caller's, inside the handle's host operation; a cancel of the
// operation is seen after each file.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

using DirExportOptions = ZeqDirExportOptions;
using DirExportReport = ZeqDirExportReport;

// folder + "/" + name + extension (no "/" when the folder ends in "/" or
// "\"): true when it fits the capacity with its NUL and is not empty.
bool join_folder_path(char* buffer, uint32_t capacity, const char* folder, const char* name, const char* extension);

// Whether the path opens for reading.
bool file_exists_utf8(const char* path);

// The CSV export (csv_export.h) written beside `path` and renamed over it
// once whole: a failure leaves what is at the path as it was. The fresh
// file that cannot be made is "csv export: cannot open output file"
// (50002), a failed move "csv export: write error" (50002).
Status csv_export_beside(DatabaseHandle& handle, const char* table, const char* path,
                         const ZeqCsvExportOptions* options, ZeqCsvExportReport* report, const char* query,
                         int32_t query_length);

// The export: 0 or the code of its "dir export: ..." message (in the
// report, at most 255 bytes, and on the handle). 10001 a null handle or a
// null or empty folder, with nothing recorded.
ErrorCode dir_export(DatabaseHandle* handle, const char* const* names, int32_t count, const char* folder,
                     const DirExportOptions* options, DirExportReport* report);

}  // namespace zeq
