// The process-wide statistics settings: no handle, no lock, no frame; and
// the handle-bound statistics calls, each under the shared lock.
#include "api/export_frame.h"
#include "stats/stats_calls.h"
#include "stats/stats_settings.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

extern "C" {

// These setters pass their argument straight on and return what the setter answers. With no handle
// there is no last_error to consult, so the return value is all a host learns.
ZEQ_API int32_t zeq_set_stats(int32_t on) { return zeq::set_stats_enabled(on); }
ZEQ_API int32_t zeq_set_stats_veil(int32_t on) { return zeq::set_stats_veil(on); }
ZEQ_API int32_t zeq_set_stats_budget(int32_t tenths) { return zeq::set_stats_budget(tenths); }
// Returns nothing, so a host cannot tell from the call whether the value was adjusted.
ZEQ_API void zeq_set_stats_db_threshold(int32_t pages) { zeq::set_stats_db_threshold(pages); }
ZEQ_API int32_t zeq_set_stats_profiles(int32_t on) { return zeq::set_stats_profiles(on); }
ZEQ_API int32_t zeq_set_planner_memory(int32_t mode) { return zeq::set_planner_memory(mode); }
ZEQ_API int32_t zeq_set_workload_memory(int32_t mode) { return zeq::set_workload_memory(mode); }

ZEQ_API int32_t zeq_stats_refresh(ZeqDb* db, const char* table) {
  // A refresh runs under the shared lock, so it can overlap other readers of the handle and must
  // not change what they rely on that lock to protect.
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) { return zeq::stats_refresh_impl(h, table); });
}
ZEQ_API int32_t zeq_stats_forget(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) { return zeq::stats_forget_impl(h, table); });
}
ZEQ_API int32_t zeq_stats_dump_json(ZeqDb* db, const char* table, int32_t pages, char* buffer, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    // Table, pages and buffer go to the body unchecked, so null and range rules are the body's to
    // keep.
    return zeq::stats_dump_json_impl(h, table, pages, buffer, capacity);
  });
}
// The counterpart of zeq_stats_usage_import: this one fills a host buffer of capacity bytes, and
// the import takes an image with its length.
ZEQ_API int64_t zeq_stats_usage_export(ZeqDb* db, void* buffer, uint64_t capacity) {
  return zeq::run_export(db, ExportLock::read,
                         [&](DatabaseHandle& h) { return zeq::stats_usage_export_impl(h, buffer, capacity); });
}
ZEQ_API int32_t zeq_stats_usage_import(ZeqDb* db, const void* image, uint64_t length) {
  // Also only under the shared lock, although it brings data in, so the same limit holds as for a
  // refresh.
  return zeq::run_export(db, ExportLock::read,
                         [&](DatabaseHandle& h) { return zeq::stats_usage_import_impl(h, image, length); });
}

}  // extern "C"
