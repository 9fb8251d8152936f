// Application-table exports: saved queries, workspace tabs, colour sheets,
// captions and the ensure step of every system table.
#include "api/export_frame.h"
#include "rows/app_tables.h"
#include "zeq.h"

using zeq::AppTime;
using zeq::DatabaseHandle;
using zeq::ExportLock;

namespace {

// Each exported function here packs its plain C arguments into a lambda and passes it to
// write_call or read_call, which run it through zeq::run_export. The lambda receives the
// DatabaseHandle and calls a zeq function ending in _impl, whose result travels back as the return
// value of the export. The two wrappers differ only in the lock they request: ExportLock::none for
// calls that change a table, ExportLock::read for getters and scans. Most lambdas capture by
// reference, so they are valid only until the export returns and must not be stored.
template <class Body>
auto write_call(ZeqDb* db, Body body) {
  return zeq::run_export(db, ExportLock::none, body);
}
// A body run here asks for ExportLock::read, so it should only look things up. An export that
// starts to modify rows has to move to write_call.
template <class Body>
auto read_call(ZeqDb* db, Body body) {
  return zeq::run_export(db, ExportLock::read, body);
}

}  // namespace

extern "C" {

// Takes no table name, unlike the ensure exports below, which each pass a single literal such as
// "_queries" to app_table_ensure_impl.
ZEQ_API int32_t zeq_ensure_system_tables(ZeqDb* db) {
  return write_call(db, [](DatabaseHandle& h) { return zeq::ensure_system_tables_impl(h); });
}
ZEQ_API int32_t zeq_queries_ensure(ZeqDb* db) {
  return write_call(db, [](DatabaseHandle& h) { return zeq::app_table_ensure_impl(h, "_queries"); });
}
// Returns int64_t where the neighbouring exports return int32_t, which leaves room for a 64-bit
// result from the insert.
ZEQ_API int64_t zeq_queries_insert(ZeqDb* db, const char* owner, const char* label, int32_t created_day,
                                   int32_t created_hour, int32_t created_minute, int32_t created_second,
                                   int32_t last_run_day, int32_t last_run_hour, int32_t last_run_minute,
                                   int32_t last_run_second, const uint8_t* body, int32_t body_length) {
  return write_call(db, [&](DatabaseHandle& h) {
    // The eight time arguments share one type, so the compiler cannot notice a swap. AppTime takes
    // them as day, hour, minute, second, first for creation and then for the last run.
    return zeq::queries_insert_impl(h, owner, label, AppTime{created_day, created_hour, created_minute, created_second},
                                    AppTime{last_run_day, last_run_hour, last_run_minute, last_run_second}, body,
                                    body_length);
  });
}
ZEQ_API int32_t zeq_queries_set_last_run(ZeqDb* db, uint64_t row, int32_t day, int32_t hour, int32_t minute,
                                         int32_t second) {
  return write_call(db, [&](DatabaseHandle& h) {
    return zeq::queries_set_last_run_impl(h, row, AppTime{day, hour, minute, second});
  });
}
// The row number alone does not say which table it belongs to. The literal does, and
// zeq_workspace_delete calls the same function with "_workspace", so a wrong literal would aim at
// another table's row.
ZEQ_API int32_t zeq_queries_delete(ZeqDb* db, uint64_t row) {
  return write_call(db, [&](DatabaseHandle& h) { return zeq::app_row_delete_impl(h, "_queries", row); });
}
ZEQ_API int32_t zeq_queries_clear(ZeqDb* db, uint64_t* count) {
  return write_call(db, [&](DatabaseHandle& h) { return zeq::app_clear_impl(h, "_queries", count); });
}
ZEQ_API int32_t zeq_workspace_ensure(ZeqDb* db) {
  return write_call(db, [](DatabaseHandle& h) { return zeq::app_table_ensure_impl(h, "_workspace"); });
}
ZEQ_API int64_t zeq_workspace_add_tab(ZeqDb* db, int32_t tab_index, const char* tab_name, const uint8_t* body,
                                      int32_t body_length, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  return write_call(db, [&](DatabaseHandle& h) {
    return zeq::workspace_add_tab_impl(h, tab_index, tab_name, body, body_length, AppTime{day, hour, minute, second});
  });
}
// The callback and its user pointer go to the scan unchanged, and the scan runs under the read
// lock request.
ZEQ_API int32_t zeq_workspace_scan(ZeqDb* db, ZeqWorkspaceScanCallback callback, void* user) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::workspace_scan_impl(h, callback, user); });
}
ZEQ_API int32_t zeq_workspace_delete(ZeqDb* db, uint64_t row) {
  return write_call(db, [&](DatabaseHandle& h) { return zeq::app_row_delete_impl(h, "_workspace", row); });
}
ZEQ_API int32_t zeq_workspace_clear(ZeqDb* db, uint64_t* count) {
  return write_call(db, [&](DatabaseHandle& h) { return zeq::app_clear_impl(h, "_workspace", count); });
}
ZEQ_API int32_t zeq_colors_ensure(ZeqDb* db) {
  return write_call(db, [](DatabaseHandle& h) { return zeq::app_table_ensure_impl(h, "_colors"); });
}
ZEQ_API int32_t zeq_colors_set_sheet(ZeqDb* db, const char* target, const char* sheet, int32_t sheet_length) {
  return write_call(db, [&](DatabaseHandle& h) {
    // colors_set_impl takes a flag ahead of each of its two settings. Here true marks the sheet as
    // supplied, while false, 0 fills the place of the enabled setting.
    return zeq::colors_set_impl(h, target, true, sheet, sheet_length, false, 0);
  });
}
ZEQ_API int32_t zeq_colors_set_enabled(ZeqDb* db, const char* target, int32_t enabled) {
  return write_call(db, [&](DatabaseHandle& h) {
    // The mirror of the call in zeq_colors_set_sheet: with enabled = 1 the arguments after target
    // are false, nullptr, 0, true, 1, so the sheet is marked as not supplied.
    return zeq::colors_set_impl(h, target, false, nullptr, 0, true, enabled);
  });
}
ZEQ_API int32_t zeq_colors_get_sheet(ZeqDb* db, const char* target, char* buffer, int32_t capacity, uint32_t* length) {
  return read_call(db,
                   [&](DatabaseHandle& h) { return zeq::colors_get_sheet_impl(h, target, buffer, capacity, length); });
}
// With no out parameter, the answer and any error share the int32_t return, unlike
// zeq_colors_get_sheet, which has a buffer and a length pointer for its data.
ZEQ_API int32_t zeq_colors_get_enabled(ZeqDb* db, const char* target) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::colors_get_enabled_impl(h, target); });
}
ZEQ_API int32_t zeq_colors_delete(ZeqDb* db, const char* target) {
  return write_call(db, [&](DatabaseHandle& h) { return zeq::colors_delete_impl(h, target); });
}
ZEQ_API int32_t zeq_captions_ensure(ZeqDb* db) {
  return write_call(db, [](DatabaseHandle& h) { return zeq::app_table_ensure_impl(h, "_captions"); });
}
// Table and column together address a caption, and the same pair is used to get and delete it. All
// three strings have the same type, so their order matters.
ZEQ_API int32_t zeq_captions_set(ZeqDb* db, const char* table, const char* column, const char* caption) {
  return write_call(db, [&](DatabaseHandle& h) { return zeq::captions_set_impl(h, table, column, caption); });
}
ZEQ_API int32_t zeq_captions_get(ZeqDb* db, const char* table, const char* column, char* buffer, int32_t capacity,
                                 uint32_t* length) {
  return read_call(db, [&](DatabaseHandle& h) {
    return zeq::captions_get_impl(h, table, column, buffer, capacity, length);
  });
}
ZEQ_API int32_t zeq_captions_delete(ZeqDb* db, const char* table, const char* column) {
  return write_call(db, [&](DatabaseHandle& h) { return zeq::captions_delete_impl(h, table, column); });
}
ZEQ_API int32_t zeq_captions_scan(ZeqDb* db, ZeqCaptionsScanCallback callback, void* user) {
  return read_call(db, [&](DatabaseHandle& h) { return zeq::captions_scan_impl(h, callback, user); });
}

}  // extern "C"
