// The NDJSON import: every non-blank line of the file one row of a target
// table, in one transaction (the target created inside it when it is
// missing). Each column spec names the key it takes from the lines; a line
// without that key leaves the cell unset, a nested value goes to the
// bad-value policy as a null. Under policies 2 and 3 the line's "id" key
// matches the existing row.
//
// Threads: the caller's, inside the handle's operation bracket; holds the
// handle's row-builder lock for the whole pass. Memory: the window follows
// the longest line, not the file.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

using NdjsonImportOptions = ZeqNdjsonImportOptions;

// One pass; the two passes are the caller's. `retry_wanted` (may be null)
// is set to 1 when this first pass created the table and a value for its id
// column was refused, so that a second pass with automatic ids may succeed.
Status ndjson_import_pass(DatabaseHandle& h, const char* path, const char* table, const ZeqColumnSpec* specs,
                          int32_t count, const NdjsonImportOptions* options, ZeqImportReport* report,
                          uint8_t second_pass, uint8_t* retry_wanted);

}  // namespace zeq
