// The application tables of a host: saved queries (_queries), workspace tabs
// (_workspace), colour-rule sheets (_colors) and captions (_captions), with
// the built-in sheets and captions of the registry tables as the readers'
// fallback, and the ensure step of every system table.
//
// Outside a batch every write commits before it returns; a failed write puts
// the view back. Rows have no ids: the inserting calls answer row numbers.
//
// Threads: the write bodies take the write token themselves (settle, the
// handle lock exclusively, the gate); the readers run under the handle's
// shared lock, which the export holds.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

using WorkspaceScanFn = void (*)(uint64_t row, int32_t tab_index, const char* name, uint32_t name_length,
                                 const uint8_t* body, uint32_t body_length, int32_t day, int32_t hour, int32_t minute,
                                 int32_t second, void* user);
using CaptionsScanFn = void (*)(const char* table, uint32_t table_length, const char* column, uint32_t column_length,
                                const char* caption, uint32_t caption_length, void* user);

struct AppTime {
  int32_t day = 0, hour = 0, minute = 0, second = 0;
};

int32_t ensure_system_tables_impl(DatabaseHandle& handle);
// name: "_queries", "_workspace", "_colors" or "_captions".
int32_t app_table_ensure_impl(DatabaseHandle& handle, const char* name);

int64_t queries_insert_impl(DatabaseHandle& handle, const char* owner, const char* label, AppTime created,
                            AppTime last_run, const uint8_t* body, int32_t body_length);
int32_t queries_set_last_run_impl(DatabaseHandle& handle, uint64_t row, AppTime at);
// _queries or _workspace.
int32_t app_row_delete_impl(DatabaseHandle& handle, const char* name, uint64_t row);
int32_t app_clear_impl(DatabaseHandle& handle, const char* name, uint64_t* count);
int64_t workspace_add_tab_impl(DatabaseHandle& handle, int32_t tab_index, const char* tab_name, const uint8_t* body,
                               int32_t body_length, AppTime updated);
int32_t workspace_scan_impl(DatabaseHandle& handle, WorkspaceScanFn callback, void* user);

int32_t colors_set_impl(DatabaseHandle& handle, const char* target, bool set_sheet, const char* sheet,
                        int32_t sheet_length, bool set_enabled, int32_t enabled);
int32_t colors_delete_impl(DatabaseHandle& handle, const char* target);
int32_t colors_get_sheet_impl(DatabaseHandle& handle, const char* target, char* buffer, int32_t capacity,
                              uint32_t* length);
int32_t colors_get_enabled_impl(DatabaseHandle& handle, const char* target);

int32_t captions_set_impl(DatabaseHandle& handle, const char* table, const char* column, const char* caption);
int32_t captions_delete_impl(DatabaseHandle& handle, const char* table, const char* column);
int32_t captions_get_impl(DatabaseHandle& handle, const char* table, const char* column, char* buffer, int32_t capacity,
                          uint32_t* length);
int32_t captions_scan_impl(DatabaseHandle& handle, CaptionsScanFn callback, void* user);

}  // namespace zeq
