// The CSV import: the records of a CSV file as rows of a table, streamed
// through a sliding window (a UTF-16 file is converted whole first), on the
// import frame's road (one transaction, the key-conflict policies, the cell
// store). This module supplies the source: the file as UTF-8, its dialect
// and header, and each record as the frame's source values; an empty field
// and a field equal to the ignore marker leave their cell as it is, the
// none marker clears it.
//
// Threads: the caller's, inside the handle's operation bracket.
// Memory: accounted; the window grows by doubling while one record does not
// fit, up to its ceiling (for a file under the threshold, the file's size).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

using CsvImportOptions = ZeqCsvImportOptions;

inline constexpr uint64_t kCsvWindowBytes = 8388608;      // 8 MiB
inline constexpr uint64_t kCsvWindowCeiling = 268435456;  // 256 MiB

// Through which window a file streams. A file under the threshold is one a
// whole load would take: its first byte that is no UTF-8 refuses the file
// (13201); past it, such a byte refuses only the value it is in. A
// threshold of 0 means half of the physical memory; a window or ceiling of
// 0 the constants above. Process-wide; tests lower them.
struct CsvStreamLimits {
  uint64_t threshold = 0;
  uint64_t window = 0;
  uint64_t ceiling = 0;
};
void csv_set_stream_limits(const CsvStreamLimits& limits);
bool csv_should_stream(uint64_t file_size);

// One run; the two passes are the caller's. `retry` (may be null) is set
// when a second pass may succeed.
Status csv_import(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs, int32_t count,
                  const CsvImportOptions* options, ZeqImportReport* report, uint8_t second_pass, uint8_t* retry);

}  // namespace zeq
