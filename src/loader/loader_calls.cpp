/*
 * Adapts the loader calls, with their untyped option and report pointers, to the typed functions
 * of each format, and turns a Status into 0 or a negative code. Imports into a handle hold a
 * HostOperation and reset the report before work starts; the CSV, NDJSON and XLSX ones may run a
 * second time when the first run fails and asks for it. Handle calls record a refused argument on
 * the handle, while the Postgres listing calls record it on the connection.
 */
#include "loader/loader_calls.h"

#include <cstring>

#include "handle/progress.h"
#include "loader/csv/csv_dialect.h"
#include "loader/csv/csv_import.h"
#include "loader/csv/csv_export.h"
#include "loader/database_import.h"
#include "loader/frame/column_names.h"
#include "loader/html/dir_export.h"
#include "loader/html/html_export.h"
#include "loader/ndjson/ndjson_analysis.h"
#include "loader/ndjson/ndjson_import.h"
#include "loader/postgres/pg_catalog.h"
#include "loader/postgres/pg_import.h"
#include "loader/postgres/pg_startup.h"
#include "loader/query_export.h"
#include "loader/sqlite/analysis.h"
#include "loader/sqlite/export.h"
#include "loader/sqlite/import.h"
#include "loader/sqlite/schema.h"
#include "loader/sqlite/sql_dump.h"
#include "loader/xlsx/xlsx_analysis.h"
#include "loader/xlsx/xlsx_export.h"
#include "loader/xlsx/xlsx_import.h"

namespace zeq {
namespace {

// For refusals that return the bare code with no message on a handle.
constexpr int32_t kInvalid = -static_cast<int32_t>(ErrorCode::invalid_argument);

// The sign separates failure from success for the caller: code 10001 comes back as -10001.
int32_t negated(Status s) { return s.ok() ? 0 : -static_cast<int32_t>(s.code); }

// Records the message and gives the result to return, so a caller can refuse in one statement. The
// text is passed as an argument of "%s" and is not itself read as a format.
int32_t refuse(DatabaseHandle& h, const char* message) {
  return store_error(&h, ErrorCode::invalid_argument, "%s", message);
}

// One run of a format's import: the second-pass flag in, a retry request out.
using ImportPass = int32_t (*)(DatabaseHandle& h, uint8_t second_pass, uint8_t* retry_request);

// A failed first run that asked for it is run once more as the second pass;
// the first run's transaction was rolled back before it returned.
int32_t run_two_passes(DatabaseHandle& h, ImportPass pass) {
  uint8_t retry = 0;
  const int32_t first = pass(h, 0, &retry);
  // A first run that succeeded, or failed without asking for another, is final.
  if (first >= 0 || retry == 0) return first;
  // The null request means the second pass has no way to ask for a third.
  return pass(h, 1, nullptr);
}

// The arguments of the NDJSON import running on this thread, which its
// passes read.
struct NdjsonCall {
  // The strings, specs, options and report are borrowed from the caller of the import and must
  // last through both passes.
  const char* path = nullptr;
  const char* target = nullptr;
  const ZeqColumnSpec* specs = nullptr;
  int32_t count = 0;
  const NdjsonImportOptions* options = nullptr;
  ZeqImportReport* report = nullptr;
};
// An ImportPass receives only the handle and the pass flags, so the other arguments travel through
// this pointer. It points at an object on the stack of ndjson_import_impl and is set only while
// that call runs.
thread_local const NdjsonCall* t_ndjson_call = nullptr;

int32_t ndjson_pass(DatabaseHandle& h, uint8_t second_pass, uint8_t* retry_request) {
  // Needs t_ndjson_call set, so this pass runs only from inside ndjson_import_impl.
  const NdjsonCall& c = *t_ndjson_call;
  // The first pass starts with a report that the caller has just reset; the second has to clear
  // what the failed first one left in it.
  if (second_pass != 0) reset_import_report(c.report);
  return negated(
      ndjson_import_pass(h, c.path, c.target, c.specs, c.count, c.options, c.report, second_pass, retry_request));
}

}  // namespace

// Looks at the version of the first spec only and takes it as the layout of the whole array. No
// specs, or a count of zero or less, passes, as there is nothing to read. On an invalid handle the
// code is returned without being recorded.
int32_t check_spec_layout(DatabaseHandle* handle, const ZeqColumnSpec* specs, int32_t count) {
  if (specs == nullptr || count <= 0 || specs[0].version == ZEQ_LOADER_SPEC_VERSION) return 0;
  if (handle_valid(handle)) return store_error(handle, ErrorCode::version_mismatch, "%s", kSpecLayoutMessage);
  return -static_cast<int32_t>(ErrorCode::version_mismatch);
}

void reset_import_report(ZeqImportReport* report) {
  if (report == nullptr) return;
  std::memset(report, 0, sizeof *report);
  // Zeroing alone would leave column 0 here, which would read as an error in a real column; -1
  // stands for none.
  report->error_column = -1;
}

int32_t csv_analyze_impl(DatabaseHandle& h, const char* path, const void* options, void* out) {
  // `out` arrives untyped and is cleared by the constant's size, so the build must stop if the
  // struct and the constant ever differ.
  static_assert(sizeof(CsvAnalysis) == kCsvAnalysisBytes);
  if (path == nullptr) return refuse(h, "csv analyze: path is null");
  if (out == nullptr) return refuse(h, "csv analyze: out is null");
  // Cleared before the analysis, so values from an earlier call do not linger in the result.
  std::memset(out, 0, kCsvAnalysisBytes);
  return negated(csv_analyze(&h, path, static_cast<const CsvAnalyzeOptions*>(options), static_cast<CsvAnalysis*>(out)));
}

int32_t csv_import_impl(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs,
                        int32_t count, const void* options, ZeqImportReport* report) {
  // Comes before the report is reset: specs of another layout are refused with the report left
  // untouched.
  if (const int32_t layout = check_spec_layout(&h, specs, count); layout < 0) return layout;
  // Held until the function returns, so both runs of the import fall within one operation.
  HostOperation operation(h);
  reset_import_report(report);
  if (path == nullptr || target == nullptr) return refuse(h, "csv import: path/target is null");
  const auto* chosen = static_cast<const CsvImportOptions*>(options);
  uint8_t retry = 0;
  int32_t result = negated(csv_import(h, path, target, specs, count, chosen, report, 0, &retry));
  // The first run rolled back; a source id column that could not be kept as
  // ids is imported once more under a free name.
  if (result < 0 && retry != 0) {
    // Without this the counts and the message of the failed run would still be there when the
    // second one starts.
    reset_import_report(report);
    // Same arguments with the second-pass flag set and no retry request, so there are two runs at
    // most.
    result = negated(csv_import(h, path, target, specs, count, chosen, report, 1, nullptr));
  }
  return result;
}

int32_t csv_export_impl(DatabaseHandle& h, const char* source, const char* path, const ZeqCsvExportOptions* options,
                        ZeqCsvExportReport* report) {
  HostOperation operation(h);
  // Cleared ahead of the argument check, so a refused call also leaves an empty report.
  if (report != nullptr) std::memset(report, 0, kCsvExportReportBytes);
  if (source == nullptr || path == nullptr) return refuse(h, "csv export: table/path is null");
  // The null query exports the named source itself.
  return negated(csv_export(h, source, path, options, report, nullptr, 0));
}

int32_t sqlite_list_tables_impl(DatabaseHandle& h, const char* path, void* out) {
  return negated(sqlite_list_tables(&h, path, static_cast<SqliteTableList*>(out)));
}

int32_t sqlite_analyze_impl(DatabaseHandle& h, const char* path, const char* table, const void* options, void* out) {
  if (path == nullptr || table == nullptr || out == nullptr) return refuse(h, "sqlite analyze: path/table/out is null");
  return negated(sqlite_analyze(&h, path, table, static_cast<const SqliteAnalyzeOptions*>(options),
                                static_cast<SqliteAnalysis*>(out)));
}

int32_t sqlite_import_impl(DatabaseHandle& h, const char* path, const char* source_table, const char* target,
                           const ZeqColumnSpec* specs, int32_t count, const void* options, ZeqImportReport* report) {
  if (const int32_t layout = check_spec_layout(&h, specs, count); layout < 0) return layout;
  HostOperation operation(h);
  reset_import_report(report);
  if (path == nullptr || source_table == nullptr || target == nullptr) {
    return refuse(h, "sqlite import: path/source/target is null");
  }
  // The host's options are translated field by field into the importer's own struct; the two types
  // are not interchangeable by a cast.
  SqliteImportOptions converted;
  const auto* host = static_cast<const ZeqSqliteImportOptions*>(options);
  if (host != nullptr) {
    // Any nonzero flag counts as set here and for must_be_new, while null_clears below accepts
    // only 1: a value of 2 turns the first two on and leaves null_clears off.
    converted.create_if_missing = host->create_if_missing != 0 ? 1 : 0;
    converted.must_be_new = host->must_be_new != 0 ? 1 : 0;
    converted.mode = host->mode;
    converted.bad_value_policy = host->bad_value_policy;
    converted.null_clears = host->null_clears == 1 ? 1 : 0;
    converted.progress = host->progress;
    converted.progress_user = host->progress_user;
  }
  // When the host gave no options the importer gets null, not the default-built struct.
  return negated(
      sqlite_import(&h, path, source_table, target, specs, count, host != nullptr ? &converted : nullptr, report));
}

int32_t ndjson_analyze_impl(DatabaseHandle& h, const char* path, const void* options, void* out) {
  if (path == nullptr || out == nullptr) return refuse(h, "ndjson analyze: path/out is null");
  return negated(
      ndjson_analyze(&h, path, static_cast<const NdjsonAnalyzeOptions*>(options), static_cast<NdjsonAnalysis*>(out)));
}

int32_t ndjson_import_impl(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs,
                           int32_t count, const void* options, ZeqImportReport* report) {
  if (const int32_t layout = check_spec_layout(&h, specs, count); layout < 0) return layout;
  HostOperation operation(h);
  reset_import_report(report);
  if (path == nullptr || target == nullptr) return refuse(h, "ndjson import: path/target is null");
  // Lives on this stack frame, which outlasts both passes.
  const NdjsonCall call{path, target, specs, count, static_cast<const NdjsonImportOptions*>(options), report};
  // The previous pointer is kept and put back, so an NDJSON import started on this thread while
  // another is still running does not leave the outer one reading the wrong arguments.
  const NdjsonCall* outer = t_ndjson_call;
  t_ndjson_call = &call;
  const int32_t result = run_two_passes(h, &ndjson_pass);
  t_ndjson_call = outer;
  return result;
}

int32_t xlsx_analyze_impl(DatabaseHandle& h, const char* path, const void* options, void* out) {
  // Ties the typed struct to the byte size known for the untyped `out`.
  static_assert(sizeof(XlsxSheetAnalysis) == kXlsxAnalysisBytes);
  HostOperation operation(h);
  return negated(
      xlsx_analyze(h, path, static_cast<const XlsxAnalyzeOptions*>(options), static_cast<XlsxSheetAnalysis*>(out)));
}

int32_t xlsx_import_impl(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs,
                         int32_t count, const void* options, ZeqImportReport* report) {
  if (const int32_t layout = check_spec_layout(&h, specs, count); layout < 0) return layout;
  HostOperation operation(h);
  reset_import_report(report);
  if (path == nullptr || target == nullptr) return refuse(h, "xlsx import: path/target is null");
  const auto* chosen = static_cast<const XlsxImportOptions*>(options);
  uint8_t retry = 0;
  int32_t result = negated(xlsx_import(h, path, target, specs, count, chosen, report, 0, &retry));
  // The first attempt rolled back; a source id column that could not be kept
  // as ids is imported once more as a plain column.
  if (result < 0 && retry != 0) {
    // The second attempt must not add to the counts or keep the message of the first.
    reset_import_report(report);
    result = negated(xlsx_import(h, path, target, specs, count, chosen, report, 1, nullptr));
  }
  // Runs after the last attempt: a failure that left the report without a text takes over the
  // handle's last message, so a caller who reads only the report still learns the reason.
  if (result < 0 && report != nullptr && report->message[0] == 0) {
    copy_bounded(sizeof report->message, report->message, last_error_message_impl(&h));
  }
  return result;
}

// One entry for five export kinds. `kind` decides which types `options` and `report` are cast to,
// so the caller must pass the structs that belong to that kind; a mismatch cannot be noticed here.
int32_t file_export_impl(DatabaseHandle& h, FileExport kind, const char* const* names, int32_t count, const char* path,
                         const void* options, void* report) {
  HostOperation operation(h);
  if (report != nullptr) {
    // The folder report has a size of its own and the other four kinds share one. Clearing by the
    // wrong size would write past the caller's struct or leave part of it stale.
    std::memset(report, 0, kind == FileExport::folder ? kFolderExportReportBytes : kFileExportReportBytes);
  }
  switch (kind) {
    case FileExport::xlsx:
      if (path == nullptr) return refuse(h, "xlsx export: path is null");
      // A null query with length -1 selects the export by names; query exports enter through
      // query_export_impl.
      return negated(xlsx_export(h, names, count, path, static_cast<const ZeqXlsxExportOptions*>(options),
                                 static_cast<ZeqXlsxExportReport*>(report), nullptr, -1));
    case FileExport::sql_dump:
      if (path == nullptr) return refuse(h, "sql dump: path is null");
      // This exporter returns a bare ErrorCode, which status_of wraps so that negated can treat it
      // like the others.
      return negated(
          status_of(sqldump_export(&h, names, count, path, static_cast<const ZeqSqliteExportOptions*>(options),
                                   static_cast<ZeqSqliteExportReport*>(report), nullptr, -1)));
    case FileExport::html:
      if (path == nullptr) return refuse(h, "html export: path is null");
      return negated(html_export(h, names, count, path, static_cast<const HtmlExportOptions*>(options),
                                 static_cast<HtmlExportReport*>(report), nullptr, -1));
    case FileExport::sqlite:
      if (path == nullptr) return refuse(h, "sqlite export: path is null");
      return negated(
          status_of(sqlite_export(&h, names, count, path, static_cast<const ZeqSqliteExportOptions*>(options),
                                  static_cast<ZeqSqliteExportReport*>(report), nullptr, -1)));
    case FileExport::folder:
      // An empty folder is refused as well as a null one, here with a message on the handle;
      // dir_export itself would return its code for these without recording anything.
      if (path == nullptr || path[0] == 0) return refuse(h, "dir export: folder is null");
      return negated(status_of(dir_export(&h, names, count, path, static_cast<const DirExportOptions*>(options),
                                          static_cast<DirExportReport*>(report))));
  }
  // Reached only by a value outside the enum, and returns the code without a message.
  return kInvalid;
}

int32_t database_import_impl(DatabaseHandle& h, const char* source_path, const char* source_name, const char* target,
                             const void* options, void* report) {
  return negated(import_from_database_file(h, source_path, source_name, target,
                                           static_cast<const ZeqDbImportOptions*>(options),
                                           static_cast<ZeqDbImportReport*>(report)));
}

int32_t query_export_impl(DatabaseHandle& h, int32_t format, const char* query, int32_t query_length,
                          const char* result_name, const char* path, void* report) {
  // The caller's untyped report is cast below, so its size is pinned at build time.
  static_assert(sizeof(QueryExportReport) == kQueryExportReportBytes);
  // Spans the whole export, whichever format is chosen.
  HostOperation operation(h);
  return negated(status_of(
      query_export(h, format, query, query_length, result_name, path, static_cast<QueryExportReport*>(report))));
}

// ---- Postgres connections ------------------------------------------------------

int32_t pg_connect_impl(const ZeqPgConnectParams* params, PgConnection** out, char* error_buffer,
                        int32_t error_capacity) {
  // The result is passed on as it is, without the sign change made for a Status.
  return pg_connect(params, out, error_buffer, error_capacity);
}

void pg_disconnect_impl(PgConnection* connection) { pg_disconnect(connection); }

int32_t pg_last_error_impl(const PgConnection* connection, char* buffer, int32_t capacity) {
  if (connection != nullptr) {
    // With no usable buffer the stored code is still returned, so a caller can ask for the code
    // alone. It is stored positive: after pg_refuse returned -10001 this gives 10001, while a null
    // connection gives -10001.
    if (buffer == nullptr || capacity < 1) return connection->last_error;
    copy_bounded(static_cast<size_t>(capacity), buffer, connection->message);
    return connection->last_error;
  }
  if (buffer == nullptr || capacity < 1) return kInvalid;
  // A capacity of 1 holds only the terminating NUL, so the text is left empty.
  copy_bounded(static_cast<size_t>(capacity), buffer, capacity == 1 ? "" : "pg: null connection handle");
  return kInvalid;
}

int32_t pg_server_version_impl(const PgConnection* connection, char* buffer, int32_t capacity) {
  // Nothing is recorded on this path: the connection is const and may itself be null.
  if (connection == nullptr || buffer == nullptr || capacity <= 0) return kInvalid;
  copy_bounded(static_cast<size_t>(capacity), buffer, connection->server_version);
  return 0;
}

namespace {
// The counterpart of refuse for calls without a database handle: code and text go to the
// connection, where pg_last_error_impl finds them. The connection is written to without a check,
// so callers must rule out null first.
int32_t pg_refuse(PgConnection* connection, const char* message) {
  connection->last_error = static_cast<int32_t>(ErrorCode::invalid_argument);
  copy_bounded(sizeof connection->message, connection->message, message);
  return kInvalid;
}
}  // namespace

int32_t pg_list_schemas_impl(PgConnection* connection, void* out) {
  // Without a connection there is no place for a message, so only the code comes back; a null
  // `out` is recorded below.
  if (connection == nullptr) return kInvalid;
  if (out == nullptr) return pg_refuse(connection, "pg schemas: out is null");
  return negated(pg_list_schemas(*connection, static_cast<ZeqPgSchemaList*>(out)));
}

int32_t pg_list_tables_impl(PgConnection* connection, const char* schema, void* out) {
  if (connection == nullptr) return kInvalid;
  // An empty schema name is refused like a null one, before the server is asked.
  if (schema == nullptr || schema[0] == 0 || out == nullptr)
    return pg_refuse(connection, "pg tables: schema/out is null");
  return negated(pg_list_tables(*connection, schema, static_cast<ZeqPgTableList*>(out)));
}

int32_t pg_analyze_impl(PgConnection* connection, const char* schema, const char* table, const void*, void* out) {
  // A null connection or table gives only the code; no message is left on the connection.
  if (connection == nullptr || table == nullptr) return kInvalid;
  return negated(pg_analyze(*connection, schema, table, static_cast<ZeqPgAnalysis*>(out)));
}

int32_t pg_import_impl(DatabaseHandle& h, PgConnection* connection, const char* schema, const char* table,
                       const char* target, const ZeqColumnSpec* specs, int32_t count, const void* options,
                       ZeqImportReport* report) {
  HostOperation operation(h);
  reset_import_report(report);
  // Drops the text of an earlier call, so that a message found on the handle afterwards belongs to
  // this import.
  h.message[0] = 0;
  return negated(pg_import(h, connection, schema, table, target, specs, count,
                           static_cast<const ZeqPgImportOptions*>(options), report));
}

}  // namespace zeq
