// The look at a CSV file before its import: which byte separates fields,
// whether the first record is a header, how many rows the file holds and
// which column type each column should get, all from its first MiB. Also
// the loading of a CSV file as UTF-8 text, which the import shares.
//
// Threads: the caller's, inside one host call; nothing outlives the call.
// Memory: accounted; the loaded text belongs to the caller (mem_free).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "loader/csv/csv_faults.h"
#include "zeq.h"

namespace zeq {

using CsvAnalyzeOptions = ZeqCsvAnalyzeOptions;
using CsvAnalysis = ZeqCsvAnalysis;
static_assert(sizeof(CsvAnalysis) == 18400);

inline constexpr uint64_t kCsvSampleBytes = 1048576;
inline constexpr uint32_t kCsvNameField = 4096;
inline constexpr uint32_t kCsvMaxColumns = 64;

enum class CsvEncoding : int32_t { utf8 = 1, utf16le = 2, utf16be = 3 };

struct CsvText {
  char* text = nullptr;  // accounted, NUL-terminated
  uint64_t length = 0;
  CsvEncoding encoding = CsvEncoding::utf8;
  uint64_t file_size = 0;
  uint64_t bytes_read = 0;
  bool cut = false;  // the limit stopped the read before the end of the file
  uint8_t mark = 0;  // bytes of the byte-order mark before the text
  CsvFault fault;    // what refused the file, when the load failed
};

// The file offset of the text's byte at `position`.
uint64_t csv_file_offset(const CsvText& text, uint64_t position);

// The length without a multi-byte sequence that the end of the bytes cut.
uint64_t without_cut_sequence(const uint8_t* bytes, uint64_t length);

// The first `limit` bytes of the file (0: all of it) as UTF-8. A cut
// character at the end of a cut read is dropped. 13201 for an empty file,
// bad UTF-8 or UTF-16, or a NUL byte; 40002 when the buffer is refused.
// On failure `out->fault` tells what and where.
Status csv_load_text(const char* path, uint64_t limit, CsvText* out);

// How well the delimiter fits the text's first eight records: the field
// count of the first record, doubled when the next seven agree; 0 for fewer
// than two fields or malformed quoting. `cut` reads a quote left open at the
// end of the text as the text's end.
uint32_t csv_delimiter_score(const char* text, uint64_t length, uint8_t delimiter, uint8_t quote, bool cut);
// The best of comma, semicolon, tab and vertical bar; earlier wins ties.
uint8_t csv_detect_delimiter(const char* text, uint64_t length, uint8_t quote, bool cut);

struct CsvColumnStats {
  bool seen = false;
  bool maybe_number = true;
  bool maybe_bool = true;
  bool maybe_date = true;
  bool maybe_datetime = true;
  bool maybe_time = true;       // HH:MM:SS
  bool maybe_geo_point = true;  // POINT(x y) or a GeoJSON point
  uint8_t max_fraction_digits = 0;
  uint64_t max_length = 0;
};

// A value over 4,096 bytes is judged by its length alone: its bytes are not
// read, so a cut copy may stand for it.
void csv_sample_cell(CsvColumnStats& stats, const char* value, uint64_t length);
// The column spec type code the statistics call for.
uint32_t csv_column_type(const CsvColumnStats& stats);
// A number, a bool word, a date or a date-time (1 to 4,096 bytes).
bool csv_looks_typed(const char* value, uint64_t length);
// The first record reads and none of its fields looks typed or is longer
// than a text value may be (1,024 bytes): no column is named by such a text.
bool csv_detect_header(const char* text, uint64_t length, uint8_t delimiter, uint8_t quote);

// Fills `out` (zeroed here). Failures store their code and message in the
// handle when it is given.
Status csv_analyze(DatabaseHandle* handle, const char* path, const CsvAnalyzeOptions* options, CsvAnalysis* out);

}  // namespace zeq
