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

using XlsxAnalyzeOptions = ZeqXlsxAnalyzeOptions;

// The host's record: its layout is fixed, the asserts keep it so.
using XlsxSheetAnalysis = ZeqXlsxAnalysis;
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
// The same, for a caller that never reads declared_rows (the import): the
// sheet is not counted, so a sheet without a dimension is not read twice;
// declared_rows is left at -1.
Status xlsx_analyze_uncounted(DatabaseHandle& handle, const char* path, const XlsxAnalyzeOptions* options,
                              XlsxSheetAnalysis* out);

}  // namespace zeq
