#include "loader/xlsx/xlsx_import.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_run.h"
#include "loader/xlsx/xlsx_analysis.h"
#include "loader/xlsx/xlsx_package.h"
#include "loader/xlsx/xlsx_sheet.h"
#include "rows/cell_reads.h"

namespace zeq {
namespace {

constexpr uint32_t kIsoBytes = 64;

Status fail(DatabaseHandle& h, ErrorCode code, const char* message) {
  store_error(&h, code, "%s", message);
  return status_of(code);
}

// The sheet as the road's row source.
struct SheetRows {
  XlsxPackage* package = nullptr;
  XlsxSheetReader* reader = nullptr;
  int32_t header_mode = -1;
  bool decided = false;
  uint8_t target_types[256] = {};  // per source column: the type its value goes to
  uint8_t is_id[256] = {};
  char* iso = nullptr;  // kIsoBytes per source column
  uint64_t warnings = 0;
};

uint8_t default_class(uint8_t type) { return type == 8 ? kXlsxDate : type == 9 ? kXlsxTime : kXlsxDateTime; }

int32_t next_row(void* user, SourceValue* values, uint32_t count, char* message) {
  SheetRows& s = *static_cast<SheetRows*>(user);
  XlsxSheetReader& r = *s.reader;
  for (;;) {
    const int32_t got = xlsx_sheet_next_row(r);
    if (got < 0) {
      xlsx_sheet_failure_message(message, 256, "xlsx import", static_cast<ErrorCode>(-got), false);
      return got;
    }
    if (got == 0) return 0;
    if (r.cell_count == 0) continue;
    s.warnings += r.dropped_cells;
    if (!s.decided) {
      s.decided = true;
      if (s.header_mode > 0 || (s.header_mode < 0 && xlsx_row_is_header(r))) continue;
    }
    break;
  }
  for (uint32_t i = 0; i < r.cell_count; ++i) {
    const XlsxCell& c = r.cells[i];
    const uint32_t column = static_cast<uint32_t>(c.column);
    if (column >= count) continue;
    SourceValue& v = values[column];
    switch (c.kind) {
      case kXlsxEmpty: break;
      case kXlsxText:
        v.kind = SourceKind::text;
        v.data = c.text;
        v.length = c.text_length;
        break;
      case kXlsxBoolean:
        v.kind = SourceKind::text;
        v.data = c.text[0] == '1' ? "true" : "false";
        v.length = std::strlen(v.data);
        break;
      case kXlsxError: s.warnings++; break;
      default: {
        const uint8_t type = s.target_types[column];
        // A text column takes a date-formatted number as the text a date
        // column would show, not as its serial number.
        const bool dated_text = type >= 4 && type <= 7 && c.date_class != 0;
        if ((type >= 8 && type <= 12) || dated_text) {
          char* iso = s.iso + static_cast<uint64_t>(column) * kIsoBytes;
          uint64_t length = 0;
          bool day60 = false;
          const uint8_t date_class = c.date_class != 0 ? c.date_class : default_class(type);
          if (xlsx_serial_to_text(c.text, c.text_length, date_class, s.package->date1904 != 0, iso, kIsoBytes, &length,
                                  &day60)) {
            if (day60) s.warnings++;
            v.kind = SourceKind::text;
            v.data = iso;
            v.length = length;
            break;
          }
        }
        if (type == 1 && s.is_id[column] == 0) {
          double d = 0;
          if (xlsx_number_value(c.text, c.text_length, &d)) {
            v.kind = SourceKind::real;
            v.real = d;
            break;
          }
        }
        v.kind = SourceKind::text;
        v.data = c.text;
        v.length = c.text_length;
        break;
      }
    }
  }
  return 1;
}

// The type each source column's value is bound for: the existing column's
// when the table has a column of the column spec's name, else the column
// spec's own type.
void bind_types(const DatabaseHandle& h, const char* target, const ZeqColumnSpec* specs, int32_t count, SheetRows& s) {
  const TableRecord* table = table_named(h.database.schema, target);
  for (int32_t i = 0; i < count && i < 64; ++i) {
    const ZeqColumnSpec& spec = specs[i];
    if (spec.include == 0 || spec.source_column < 0 || spec.source_column > 255) continue;
    uint8_t type = static_cast<uint8_t>(spec.type);
    if (table != nullptr) {
      for (uint16_t c = 0; c < table->column_count; ++c) {
        if (names_equal_folded(table->columns[c].name, spec.name)) {
          type = table->columns[c].type;
          break;
        }
      }
    }
    s.target_types[spec.source_column] = type;
    if (names_equal_folded(spec.name, "id")) s.is_id[spec.source_column] = 1;
  }
}

}  // namespace

Status xlsx_import(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs, int32_t count,
                   const XlsxImportOptions* options, ZeqImportReport* report, uint8_t second_pass,
                   uint8_t* retry_advice) {
  if (retry_advice != nullptr) *retry_advice = 0;
  if (options != nullptr && (options->conflict_policy == 4 || options->conflict_policy == 5)) {
    return fail(h, ErrorCode::invalid_argument, "xlsx import: key conflict policies are not supported yet");
  }
  int32_t header_mode = options != nullptr ? options->header_mode : -1;
  XlsxSheetAnalysis* analysis = nullptr;
  if (specs == nullptr || count < 1) {
    analysis = static_cast<XlsxSheetAnalysis*>(mem_alloc(sizeof(XlsxSheetAnalysis)));
    if (analysis == nullptr) return fail(h, ErrorCode::out_of_memory, "xlsx import: oom");
    std::memset(analysis, 0, sizeof *analysis);
    XlsxAnalyzeOptions analyze{1, options != nullptr ? options->sheet_name : nullptr,
                               options != nullptr ? options->sheet_index : -1, header_mode, 0};
    const Status analysed = xlsx_analyze_uncounted(h, path, &analyze, analysis);
    if (!analysed.ok()) {
      mem_free(analysis);
      return analysed;
    }
    specs = analysis->specs;
    count = static_cast<int32_t>(analysis->column_count);
    header_mode = analysis->header_present != 0 ? 1 : 0;
  }
  SheetRows rows;
  rows.header_mode = header_mode;
  XlsxPackage* package = mem_new<XlsxPackage>();
  Status status;
  if (package == nullptr) status = fail(h, ErrorCode::out_of_memory, "xlsx import: oom");
  if (status.ok()) {
    const Status opened = xlsx_package_open(path, *package);
    if (!opened.ok()) status = fail(h, opened.code, "xlsx import: not a readable xlsx workbook");
  }
  if (status.ok()) {
    rows.package = package;
    const int32_t chosen = xlsx_choose_sheet(*package, options != nullptr ? options->sheet_name : nullptr,
                                             options != nullptr ? options->sheet_index : -1);
    if (chosen < 0) {
      status = fail(h, ErrorCode::not_found, "xlsx import: sheet not found");
    } else {
      const Status sheet = xlsx_sheet_open(*package, static_cast<uint32_t>(chosen), &rows.reader);
      if (!sheet.ok()) {
        char message[256];
        xlsx_sheet_failure_message(message, sizeof message, "xlsx import", sheet.code, true);
        status = fail(h, sheet.code, message);
      }
    }
  }
  const bool create = options != nullptr && options->create_if_missing != 0;
  const bool must_be_new = options != nullptr && options->fail_if_exists != 0;
  if (status.ok() && must_be_new && !create && table_named(h.database.schema, target) != nullptr) {
    status = fail(h, ErrorCode::already_exists, "xlsx import: target table already exists");
  }
  if (status.ok()) {
    rows.iso = static_cast<char*>(mem_alloc(256 * kIsoBytes));
    if (rows.iso == nullptr) status = fail(h, ErrorCode::out_of_memory, "xlsx import: oom");
  }
  if (status.ok()) {
    bind_types(h, target, specs, count, rows);
    ImportRequest request;
    request.format = "xlsx";
    request.stage = "xlsx_import";
    request.target = target;
    request.specs = specs;
    request.count = count;
    request.mode = !create ? TargetMode::append : must_be_new ? TargetMode::create : TargetMode::create_or_append;
    request.conflict_policy = options != nullptr ? static_cast<int32_t>(options->conflict_policy) : 0;
    request.bad_value_policy = options != nullptr ? options->bad_value_policy : 0;
    request.text_widening = options == nullptr || options->strict == 0 ? 1 : 0;
    request.clear_on_null = options != nullptr && options->empty_clears != 0 ? 1 : 0;
    request.second_pass = second_pass;
    request.retry_request = retry_advice;
    request.progress = options != nullptr ? options->progress : nullptr;
    request.progress_user = options != nullptr ? options->progress_user : nullptr;
    ImportRowSource source{&rows, &next_row};
    status = run_import(h, request, source, report);
    if (report != nullptr) {
      report->adjustments += rows.warnings + package->sheets_beyond_limit;
    }
  }
  mem_free(rows.iso);
  xlsx_sheet_close(rows.reader);
  if (package != nullptr) {
    xlsx_package_close(*package);
    mem_delete(package);
  }
  mem_free(analysis);
  return status;
}

}  // namespace zeq
