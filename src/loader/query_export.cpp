#include "loader/query_export.h"

#include <cstring>

#include "core/error_catalogue.h"
#include "loader/frame/column_names.h"
#include "loader/html/dir_export.h"
#include "loader/html/html_export.h"
#include "loader/sqlite/export.h"
#include "loader/sqlite/sql_dump.h"
#include "loader/xlsx/xlsx_export.h"

namespace zeq {
namespace {

ErrorCode refuse(DatabaseHandle& h, const char* message) {
  if (h.open != 0) (void)store_error(&h, ErrorCode::invalid_argument, "%s", message);
  return ErrorCode::invalid_argument;
}

void copy_message(QueryExportReport* report, const char* message) {
  copy_bounded(sizeof report->message, report->message, message != nullptr ? message : "");
}

}  // namespace

ErrorCode query_export_xlsx(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                            const void* options, void* report, const char* query, int32_t query_length) {
  return xlsx_export(h, names, count, path, static_cast<const ZeqXlsxExportOptions*>(options),
                     static_cast<ZeqXlsxExportReport*>(report), query, query_length)
      .code;
}

ErrorCode query_export_sqldump(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                               const void* options, void* report, const char* query, int32_t query_length) {
  return sqldump_export(&h, names, count, path, static_cast<const ZeqSqliteExportOptions*>(options),
                        static_cast<ZeqSqliteExportReport*>(report), query, query_length);
}

ErrorCode query_export_sqlite(DatabaseHandle& h, const char* const* names, int32_t count, const char* path,
                              const void* options, void* report, const char* query, int32_t query_length) {
  return sqlite_export(&h, names, count, path, static_cast<const ZeqSqliteExportOptions*>(options),
                       static_cast<ZeqSqliteExportReport*>(report), query, query_length);
}

ErrorCode query_export(DatabaseHandle& h, int32_t format, const char* query, int32_t query_length, const char* name,
                       const char* path, QueryExportReport* report) {
  if (h.open != 0) {
    h.last_error = 0;
    h.message[0] = 0;
  }
  if (report != nullptr) std::memset(report, 0, sizeof *report);
  if (query == nullptr || path == nullptr) return refuse(h, "query export: query or path is null");
  const char* label = name != nullptr && name[0] != 0 ? name : "result";
  const char* names[1] = {label};
  switch (format) {
    case 0: {
      ZeqCsvExportReport csv{};
      const Status s = csv_export_beside(h, label, path, nullptr, &csv, query, query_length);
      if (report != nullptr) {
        report->rows_written = csv.rows_written;
        report->fallbacks = csv.hex_fallbacks;
        copy_message(report, csv.message);
      }
      return s.code;
    }
    case 2: {
      HtmlExportReport html{};
      const Status s = html_export(h, names, 1, path, nullptr, &html, query, query_length);
      if (report != nullptr) {
        report->rows_written = static_cast<uint64_t>(html.rows_written);
        report->fallbacks = html.notes;
        copy_message(report, html.message);
      }
      return s.code;
    }
    case 1:
    case 3:
    case 4: {
      alignas(8) unsigned char own[kRowExportReportBytes] = {};
      ErrorCode code = ErrorCode::none;
      if (format == 1) code = query_export_xlsx(h, names, 1, path, nullptr, own, query, query_length);
      if (format == 3) code = query_export_sqldump(h, names, 1, path, nullptr, own, query, query_length);
      if (format == 4) code = query_export_sqlite(h, names, 1, path, nullptr, own, query, query_length);
      if (report != nullptr) {
        std::memcpy(&report->rows_written, own, sizeof report->rows_written);
        std::memcpy(&report->fallbacks, own + kRowExportThirdOffset, sizeof report->fallbacks);
        char message[256];
        std::memcpy(message, own + kRowExportMessageOffset, sizeof message);
        message[sizeof message - 1] = 0;
        copy_message(report, message);
      }
      return code;
    }
    default: return refuse(h, "query export: unknown format");
  }
}

}  // namespace zeq
