// Import of one table of a SQLite file into a table of the open database:
// the host's column specs, or the analysis's when it gives none; the target
// created when it is new; the source rows streamed one at a time through the
// import frame's road (one transaction, progress, the commit and the report).
//
// The source file is opened once and kept open for the whole import: on
// POSIX, closing any descriptor of a file drops every classic fcntl lock
// the process holds on it, SQLite's own among them, so opening and closing
// it again in between would drop a host's SQLite locks more often.
//
// Threads: the caller's; the frame holds the handle's row-builder lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "zeq.h"

namespace zeq {

struct DatabaseHandle;

// What the import reads of the host's import options.
struct SqliteImportOptions {
  uint8_t create_if_missing = 0;
  uint8_t must_be_new = 0;
  int32_t mode = 0;              // key-conflict policy (ZEQ_CONFLICT_*)
  int32_t bad_value_policy = 0;  // 0 stop, 1 skip the row, 2 null, 3 keep the text
  uint8_t text_widening = 1;
  uint8_t null_clears = 1;  // the default of specs whose null handling is neither 1 nor 2
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
};

// Null options: the target must exist. `count` below 1: no host specs.
Status sqlite_import(DatabaseHandle* handle, const char* path, const char* source_table, const char* target,
                     const ZeqColumnSpec* specs, int32_t count, const SqliteImportOptions* options,
                     ZeqImportReport* report);

}  // namespace zeq
