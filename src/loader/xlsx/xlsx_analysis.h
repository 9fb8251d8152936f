// Proposing how to import one sheet of a workbook: the chosen sheet, whether
// its first row is a header, the declared row count, and one column spec per
// column with a name and a type inferred from a sample of the rows, with a
// sample text per column. The body behind zeq_xlsx_analyze; the import runs
// it when it is given no specs.
//
// Failures are stored on the handle with their messages ("xlsx analyze: ...")
// and answered as the Status; the result may be partly filled after one.
// Threads: the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

struct XlsxAnalyzeOptions {
  uint32_t version;        // not read
  const char* sheet_name;  // null or "": by index
  int32_t sheet_index;     // negative: the first sheet
  int32_t header_mode;     // negative detect, 0 none, positive the first row
  int32_t sample_rows;     // below 1: 100
};

struct XlsxSheetAnalysis {
  uint32_t sheet_count;
  uint32_t sheets_beyond_limit;
  char sheet_names[64][65];
  int32_t chosen_sheet;
  uint8_t date1904;
  uint8_t header_present;
  int64_t declared_rows;  // less the header; -1 when counting failed
  uint32_t column_count;
  uint32_t dropped_cells;
  ZeqColumnSpec specs[64];
  char samples[64][48];
  uint8_t reserved[72];
};
static_assert(sizeof(XlsxSheetAnalysis) == 22440);
static_assert(offsetof(XlsxSheetAnalysis, chosen_sheet) == 4168);
static_assert(offsetof(XlsxSheetAnalysis, declared_rows) == 4176);
static_assert(offsetof(XlsxSheetAnalysis, specs) == 4192);
static_assert(offsetof(XlsxSheetAnalysis, samples) == 19296);

constexpr int32_t kXlsxDefaultSampleRows = 100;

// Fills *out (the caller clears it). On success the handle's last error is
// cleared.
Status xlsx_analyze(DatabaseHandle& handle, const char* path, const XlsxAnalyzeOptions* options,
                    XlsxSheetAnalysis* out);

}  // namespace zeq
