// The bodies behind the loader exports: the column-spec layout check, the
// operation bracket, the report reset, the null checks with their messages,
// the two passes of the row importers, then the format's work. The console
// tool calls these directly with its own handle.
//
// Results: 0 or the negated code, stored in the handle with its message.
// Threads: the caller's; the format's work takes the locks it needs.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "loader/postgres/pg_connection.h"
#include "zeq.h"

namespace zeq {

inline constexpr uint32_t kCsvExportReportBytes = 336;
inline constexpr uint32_t kFileExportReportBytes = 344;
inline constexpr uint32_t kFolderExportReportBytes = 352;
inline constexpr uint32_t kQueryExportReportBytes = 336;
inline constexpr uint32_t kCsvAnalysisBytes = 18400;
inline constexpr uint32_t kXlsxAnalysisBytes = 22440;
inline constexpr uint32_t kPgSchemaListBytes = 8356;

inline constexpr const char* kSpecLayoutMessage =
    "the column specs are of another layout: rebuild the host against this zeq_loader.h (ZEQ_LOADER_SPEC_VERSION)";

// 0, or -80002 (message stored when the handle is valid) when specs are
// given, count is above 0 and the first spec's version is not
// ZEQ_LOADER_SPEC_VERSION.
int32_t check_spec_layout(DatabaseHandle* handle, const ZeqColumnSpec* specs, int32_t count);
// All of the report zero, error_column -1.
void reset_import_report(ZeqImportReport* report);

int32_t csv_analyze_impl(DatabaseHandle& h, const char* path, const void* options, void* out);
int32_t csv_import_impl(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs,
                        int32_t count, const void* options, ZeqImportReport* report);
int32_t csv_export_impl(DatabaseHandle& h, const char* source, const char* path, const ZeqCsvExportOptions* options,
                        ZeqCsvExportReport* report);
int32_t sqlite_list_tables_impl(DatabaseHandle& h, const char* path, void* out);
int32_t sqlite_analyze_impl(DatabaseHandle& h, const char* path, const char* table, const void* options, void* out);
int32_t sqlite_import_impl(DatabaseHandle& h, const char* path, const char* source_table, const char* target,
                           const ZeqColumnSpec* specs, int32_t count, const void* options, ZeqImportReport* report);
int32_t ndjson_analyze_impl(DatabaseHandle& h, const char* path, const void* options, void* out);
int32_t ndjson_import_impl(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs,
                           int32_t count, const void* options, ZeqImportReport* report);
int32_t xlsx_analyze_impl(DatabaseHandle& h, const char* path, const void* options, void* out);
int32_t xlsx_import_impl(DatabaseHandle& h, const char* path, const char* target, const ZeqColumnSpec* specs,
                         int32_t count, const void* options, ZeqImportReport* report);

enum class FileExport : uint8_t { xlsx, sql_dump, html, sqlite, folder };
int32_t file_export_impl(DatabaseHandle& h, FileExport kind, const char* const* names, int32_t count, const char* path,
                         const void* options, void* report);

int32_t database_import_impl(DatabaseHandle& h, const char* source_path, const char* source_name, const char* target,
                             const void* options, void* report);
int32_t query_export_impl(DatabaseHandle& h, int32_t format, const char* query, int32_t query_length,
                          const char* result_name, const char* path, void* report);

// ---- Postgres connections ------------------------------------------------------

int32_t pg_connect_impl(const ZeqPgConnectParams* params, PgConnection** out, char* error_buffer,
                        int32_t error_capacity);
void pg_disconnect_impl(PgConnection* connection);
int32_t pg_last_error_impl(const PgConnection* connection, char* buffer, int32_t capacity);
int32_t pg_server_version_impl(const PgConnection* connection, char* buffer, int32_t capacity);
int32_t pg_list_schemas_impl(PgConnection* connection, void* out);
int32_t pg_list_tables_impl(PgConnection* connection, const char* schema, void* out);
int32_t pg_analyze_impl(PgConnection* connection, const char* schema, const char* table, const void* reserved,
                        void* out);
int32_t pg_import_impl(DatabaseHandle& h, PgConnection* connection, const char* schema, const char* table,
                       const char* target, const ZeqColumnSpec* specs, int32_t count, const void* options,
                       ZeqImportReport* report);

}  // namespace zeq
