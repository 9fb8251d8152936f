// Loader exports: the shells over the import, export and analysis bodies
// and the Postgres connection calls. A shell checks its own arguments (a
// refused one is -10001 with no message, except the listing and analysis
// shells, which write theirs) and hands the rest to the body.
#include <cstddef>
#include <cstring>

#include "api/export_frame.h"
#include "handle/progress.h"
#include "loader/frame/column_names.h"
#include "loader/loader_calls.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;
using zeq::FileExport;
using zeq::PgConnection;

static_assert(sizeof(ZeqColumnSpec) == 236);
static_assert(offsetof(ZeqColumnSpec, source_column) == 4);
static_assert(offsetof(ZeqColumnSpec, name) == 8);
static_assert(offsetof(ZeqColumnSpec, type) == 76);
static_assert(offsetof(ZeqColumnSpec, include) == 80);
static_assert(offsetof(ZeqColumnSpec, blob_encoding) == 92);
static_assert(offsetof(ZeqColumnSpec, true_word) == 104);
static_assert(offsetof(ZeqColumnSpec, false_word) == 136);
static_assert(offsetof(ZeqColumnSpec, date_pattern) == 168);
static_assert(offsetof(ZeqColumnSpec, null_handling) == 200);
static_assert(offsetof(ZeqColumnSpec, round_number) == 204);
static_assert(sizeof(ZeqImportReport) == 368);
static_assert(sizeof(ZeqImportRename) == 136);
static_assert(offsetof(ZeqImportRename, source_column) == 132);
static_assert(sizeof(ZeqImportNames) == 8776);
static_assert(offsetof(ZeqImportNames, columns) == 72);
static_assert(offsetof(ZeqImportReport, error_row) == 32);
static_assert(offsetof(ZeqImportReport, error_column) == 40);
static_assert(offsetof(ZeqImportReport, message) == 44);
static_assert(offsetof(ZeqImportReport, rounded_cells) == 304);
static_assert(sizeof(ZeqCsvAnalyzeOptions) == 32);
static_assert(offsetof(ZeqCsvAnalyzeOptions, header) == 16);
static_assert(offsetof(ZeqCsvAnalyzeOptions, sample_rows) == 20);
static_assert(offsetof(ZeqCsvAnalyzeOptions, target_table) == 24);
static_assert(sizeof(ZeqCsvAnalysis) == 18400);
static_assert(offsetof(ZeqCsvAnalysis, row_estimate) == 16);
static_assert(offsetof(ZeqCsvAnalysis, columns) == 28);
static_assert(sizeof(ZeqPgConnectParams) == 64);
static_assert(offsetof(ZeqPgConnectParams, port) == 16);
static_assert(offsetof(ZeqPgConnectParams, sslmode) == 48);
static_assert(offsetof(ZeqPgConnectParams, root_cert) == 56);
static_assert(offsetof(ZeqCsvAnalysis, matches_target) == 15132);
static_assert(offsetof(ZeqCsvAnalysis, name_clash) == 15196);
static_assert(offsetof(ZeqCsvAnalysis, samples) == 15260);
static_assert(sizeof(ZeqCsvImportOptions) == 96);
static_assert(offsetof(ZeqCsvImportOptions, tag_blob_columns) == 36);
static_assert(offsetof(ZeqCsvImportOptions, none_marker) == 48);
static_assert(offsetof(ZeqCsvImportOptions, progress) == 64);
static_assert(offsetof(ZeqCsvImportOptions, empty_as_none) == 80);
static_assert(offsetof(ZeqCsvImportOptions, key_column) == 88);
static_assert(sizeof(ZeqCsvExportOptions) == 80);
static_assert(offsetof(ZeqCsvExportOptions, header) == 4);
static_assert(offsetof(ZeqCsvExportOptions, encoding) == 16);
static_assert(offsetof(ZeqCsvExportOptions, use_column_tags) == 32);
static_assert(offsetof(ZeqCsvExportOptions, none_text) == 40);
static_assert(offsetof(ZeqCsvExportOptions, empty_text) == 48);
static_assert(offsetof(ZeqCsvExportOptions, progress) == 56);
static_assert(offsetof(ZeqCsvExportOptions, progress_user) == 64);
static_assert(offsetof(ZeqCsvExportOptions, space_separator) == 72);
static_assert(sizeof(ZeqCsvExportReport) == zeq::kCsvExportReportBytes);
static_assert(offsetof(ZeqCsvExportReport, hex_fallbacks) == 8);
static_assert(sizeof(ZeqPgSchemaList) == zeq::kPgSchemaListBytes);
static_assert(offsetof(ZeqPgSchemaList, reserved) == 8324);
static_assert(sizeof(ZeqPgTableList) == 75856);
static_assert(offsetof(ZeqPgTableList, row_estimates) == 66568);
static_assert(offsetof(ZeqPgTableList, kinds) == 74760);
static_assert(offsetof(ZeqPgTableList, truncated) == 75784);
static_assert(sizeof(ZeqPgAnalysis) == 19792);
static_assert(offsetof(ZeqPgAnalysis, row_estimate) == 8);
static_assert(offsetof(ZeqPgAnalysis, specs) == 16);
static_assert(offsetof(ZeqPgAnalysis, source_types) == 15120);
static_assert(offsetof(ZeqPgAnalysis, samples) == 16656);
static_assert(sizeof(ZeqPgImportOptions) == 40);
static_assert(offsetof(ZeqPgImportOptions, progress) == 24);
static_assert(offsetof(ZeqCsvExportReport, message) == 16);
static_assert(offsetof(ZeqCsvExportReport, reserved) == 272);
static_assert(sizeof(ZeqSqliteExportOptions) == 24);
static_assert(offsetof(ZeqSqliteExportOptions, no_views) == 4);
static_assert(offsetof(ZeqSqliteExportOptions, progress) == 8);
static_assert(offsetof(ZeqSqliteExportOptions, progress_user) == 16);
static_assert(sizeof(ZeqSqliteExportReport) == zeq::kFileExportReportBytes);
static_assert(offsetof(ZeqSqliteExportReport, tables) == 8);
static_assert(offsetof(ZeqSqliteExportReport, notes) == 16);
static_assert(offsetof(ZeqSqliteExportReport, message) == 24);
static_assert(offsetof(ZeqSqliteExportReport, reserved) == 280);
static_assert(sizeof(ZeqHtmlExportOptions) == 32);
static_assert(offsetof(ZeqHtmlExportOptions, no_colors) == 8);
static_assert(offsetof(ZeqHtmlExportOptions, progress) == 16);
static_assert(offsetof(ZeqHtmlExportOptions, progress_user) == 24);
static_assert(sizeof(ZeqHtmlExportReport) == zeq::kFileExportReportBytes);
static_assert(offsetof(ZeqHtmlExportReport, notes) == 16);
static_assert(offsetof(ZeqHtmlExportReport, message) == 24);
static_assert(sizeof(ZeqDirExportOptions) == 40);
static_assert(offsetof(ZeqDirExportOptions, overwrite) == 20);
static_assert(offsetof(ZeqDirExportOptions, progress) == 24);
static_assert(offsetof(ZeqDirExportOptions, progress_user) == 32);
static_assert(sizeof(ZeqDirExportReport) == zeq::kFolderExportReportBytes);
static_assert(offsetof(ZeqDirExportReport, fallbacks) == 24);
static_assert(offsetof(ZeqDirExportReport, message) == 32);
static_assert(sizeof(ZeqQueryExportReport) == zeq::kQueryExportReportBytes);
static_assert(offsetof(ZeqQueryExportReport, fallbacks) == 8);
static_assert(offsetof(ZeqQueryExportReport, message) == 16);

namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);

PgConnection* as_connection(ZeqPgConnection* connection) { return reinterpret_cast<PgConnection*>(connection); }

template <class Body>
int32_t loader_shell(ZeqDb* db, Body body) {
  return zeq::run_export(db, ExportLock::none, body);
}

int32_t refuse_with(DatabaseHandle& h, const char* message) {
  return zeq::store_error(&h, zeq::ErrorCode::invalid_argument, "%s", message);
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_csv_analyze(ZeqDb* db, const char* path, const ZeqCsvAnalyzeOptions* options, ZeqCsvAnalysis* out) {
  return loader_shell(db, [&](DatabaseHandle& h) { return zeq::csv_analyze_impl(h, path, options, out); });
}

ZEQ_API int32_t zeq_csv_import(ZeqDb* db, const char* path, const char* target, const ZeqColumnSpec* specs,
                               int32_t count, const ZeqCsvImportOptions* options, ZeqImportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (target == nullptr) return kInvalid;
    return zeq::csv_import_impl(h, path, target, specs, count, options, report);
  });
}

ZEQ_API int32_t zeq_csv_export(ZeqDb* db, const char* source, const char* path, const ZeqCsvExportOptions* options,
                               ZeqCsvExportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (source == nullptr) return kInvalid;
    return zeq::csv_export_impl(h, source, path, options, report);
  });
}

ZEQ_API int32_t zeq_sqlite_list_tables(ZeqDb* db, const char* path, void* out) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (path == nullptr || out == nullptr) return refuse_with(h, "sqlite list: path/out is null");
    return zeq::sqlite_list_tables_impl(h, path, out);
  });
}

ZEQ_API int32_t zeq_sqlite_analyze(ZeqDb* db, const char* path, const char* table, const void* options, void* out) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (table == nullptr) return kInvalid;
    return zeq::sqlite_analyze_impl(h, path, table, options, out);
  });
}

ZEQ_API int32_t zeq_sqlite_import(ZeqDb* db, const char* path, const char* source_table, const char* target,
                                  const ZeqColumnSpec* specs, int32_t count, const void* options,
                                  ZeqImportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (source_table == nullptr || target == nullptr) return kInvalid;
    return zeq::sqlite_import_impl(h, path, source_table, target, specs, count, options, report);
  });
}

static_assert(sizeof(ZeqNdjsonAnalyzeOptions) == 8);
static_assert(offsetof(ZeqNdjsonAnalyzeOptions, sample_lines) == 4);
static_assert(sizeof(ZeqNdjsonAnalysis) == 15184);
static_assert(offsetof(ZeqNdjsonAnalysis, line_count) == 8);
static_assert(offsetof(ZeqNdjsonAnalysis, columns) == 16);
static_assert(offsetof(ZeqNdjsonAnalysis, reserved) == 15120);
static_assert(sizeof(ZeqNdjsonImportOptions) == 48);
static_assert(offsetof(ZeqNdjsonImportOptions, conflict_policy) == 12);
static_assert(offsetof(ZeqNdjsonImportOptions, clear_on_null) == 24);
static_assert(offsetof(ZeqNdjsonImportOptions, progress) == 32);
static_assert(offsetof(ZeqNdjsonImportOptions, progress_user) == 40);

ZEQ_API int32_t zeq_ndjson_analyze(ZeqDb* db, const char* path, const ZeqNdjsonAnalyzeOptions* options,
                                   ZeqNdjsonAnalysis* out) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (path == nullptr || out == nullptr) return refuse_with(h, "ndjson analyze: path/out is null");
    return zeq::ndjson_analyze_impl(h, path, options, out);
  });
}

ZEQ_API int32_t zeq_ndjson_import(ZeqDb* db, const char* path, const char* target, const ZeqColumnSpec* specs,
                                  int32_t count, const ZeqNdjsonImportOptions* options, ZeqImportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (target == nullptr) return kInvalid;
    return zeq::ndjson_import_impl(h, path, target, specs, count, options, report);
  });
}

ZEQ_API int32_t zeq_xlsx_analyze(ZeqDb* db, const char* path, const void* options, void* out) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (path == nullptr || out == nullptr) return refuse_with(h, "xlsx analyze: path/out is null");
    std::memset(out, 0, zeq::kXlsxAnalysisBytes);
    return zeq::xlsx_analyze_impl(h, path, options, out);
  });
}

ZEQ_API int32_t zeq_xlsx_import(ZeqDb* db, const char* path, const char* target, const ZeqColumnSpec* specs,
                                int32_t count, const void* options, ZeqImportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (target == nullptr) return kInvalid;
    return zeq::xlsx_import_impl(h, path, target, specs, count, options, report);
  });
}

static_assert(sizeof(ZeqXlsxExportReport) == zeq::kFileExportReportBytes);
static_assert(offsetof(ZeqXlsxExportReport, message) == 24);
static_assert(offsetof(ZeqXlsxExportOptions, sheet_name) == 8);
static_assert(offsetof(ZeqXlsxExportOptions, progress) == 32);
static_assert(sizeof(ZeqXlsxExportOptions) == 48);

ZEQ_API int32_t zeq_xlsx_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                const ZeqXlsxExportOptions* options, ZeqXlsxExportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    return zeq::file_export_impl(h, FileExport::xlsx, names, count, path, options, report);
  });
}

ZEQ_API int32_t zeq_sqldump_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                   const void* options, void* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    return zeq::file_export_impl(h, FileExport::sql_dump, names, count, path, options, report);
  });
}

ZEQ_API int32_t zeq_html_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                const ZeqHtmlExportOptions* options, ZeqHtmlExportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    return zeq::file_export_impl(h, FileExport::html, names, count, path, options, report);
  });
}

ZEQ_API int32_t zeq_sqlite_export(ZeqDb* db, const char* const* names, int32_t count, const char* path,
                                  const ZeqSqliteExportOptions* options, ZeqSqliteExportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    return zeq::file_export_impl(h, FileExport::sqlite, names, count, path, options, report);
  });
}

ZEQ_API int32_t zeq_dir_export(ZeqDb* db, const char* const* names, int32_t count, const char* folder,
                               const ZeqDirExportOptions* options, ZeqDirExportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    return zeq::file_export_impl(h, FileExport::folder, names, count, folder, options, report);
  });
}

static_assert(sizeof(ZeqDbImportOptions) == 32);
static_assert(offsetof(ZeqDbImportOptions, bad_value_policy) == 12);
static_assert(offsetof(ZeqDbImportOptions, progress) == 16);
static_assert(offsetof(ZeqDbImportOptions, progress_user) == 24);
static_assert(sizeof(ZeqDbImportReport) == 368);
static_assert(offsetof(ZeqDbImportReport, replaced_cells) == 40);
static_assert(offsetof(ZeqDbImportReport, message) == 48);
static_assert(offsetof(ZeqDbImportReport, reserved) == 304);

ZEQ_API int32_t zeq_zeq_import(ZeqDb* db, const char* source_path, const char* source_name, const char* target,
                               const void* options, void* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (target == nullptr) return kInvalid;
    zeq::HostOperation operation(h);
    return zeq::database_import_impl(h, source_path, source_name, target, options, report);
  });
}

ZEQ_API int32_t zeq_query_export(ZeqDb* db, int32_t format, const char* query, int32_t query_len,
                                 const char* result_name, const char* path, ZeqQueryExportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    return zeq::query_export_impl(h, format, query, query_len, result_name, path, report);
  });
}

ZEQ_API int32_t zeq_pg_import(ZeqDb* db, ZeqPgConnection* connection, const char* schema, const char* table,
                              const char* target, const ZeqColumnSpec* specs, int32_t count, const void* options,
                              ZeqImportReport* report) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (table == nullptr || target == nullptr) return kInvalid;
    if (const int32_t layout = zeq::check_spec_layout(&h, specs, count); layout < 0) return layout;
    const int32_t r = zeq::pg_import_impl(h, as_connection(connection), schema, table, target, specs, count, options,
                                          report);
    return r < 0 ? r : 0;
  });
}

ZEQ_API int32_t zeq_loader_legalize_name(char* buf, int32_t cap) {
  if (buf == nullptr || cap < 8) return kInvalid;
  return zeq::legalize_name(buf, static_cast<size_t>(cap), 0) ? 1 : 0;
}

ZEQ_API int32_t zeq_import_names(ZeqDb* db, ZeqImportNames* out) {
  return loader_shell(db, [&](DatabaseHandle& h) {
    if (out == nullptr) return kInvalid;
    *out = h.figures.import_names;
    return 0;
  });
}

ZEQ_API int32_t zeq_pg_connect(const ZeqPgConnectParams* params, ZeqPgConnection** out_connection, char* error_buffer,
                               int32_t error_capacity) {
  PgConnection* made = nullptr;
  // Without a place for the connection nothing is connected.
  const int32_t r = zeq::pg_connect_impl(params, out_connection == nullptr ? nullptr : &made, error_buffer,
                                         error_capacity);
  if (out_connection != nullptr) *out_connection = reinterpret_cast<ZeqPgConnection*>(made);
  return r < 0 ? r : 0;
}

ZEQ_API void zeq_pg_disconnect(ZeqPgConnection* connection) { zeq::pg_disconnect_impl(as_connection(connection)); }

ZEQ_API int32_t zeq_pg_last_error(ZeqPgConnection* connection, char* buf, int32_t cap) {
  return zeq::pg_last_error_impl(as_connection(connection), buf, cap);
}

ZEQ_API int32_t zeq_pg_server_version(ZeqPgConnection* connection, char* buf, int32_t cap) {
  return zeq::pg_server_version_impl(as_connection(connection), buf, cap);
}

ZEQ_API int32_t zeq_pg_list_schemas(ZeqPgConnection* connection, void* out) {
  return zeq::pg_list_schemas_impl(as_connection(connection), out);
}

ZEQ_API int32_t zeq_pg_list_tables(ZeqPgConnection* connection, const char* schema, void* out) {
  return zeq::pg_list_tables_impl(as_connection(connection), schema, out);
}

ZEQ_API int32_t zeq_pg_analyze(ZeqPgConnection* connection, const char* schema, const char* table, const void* reserved,
                               void* out) {
  const int32_t r = zeq::pg_analyze_impl(as_connection(connection), schema, table, reserved, out);
  return r < 0 ? r : 0;
}

}  // extern "C"
