// Statistics exports: the process-wide settings (no handle, no lock, no
// frame); the handle-bound statistics calls and the index marks, each under
// the shared lock; the introspection documents (table statistics, query
// forms, row estimates); and the index kinds, a constant. The mark calls
// clear the last error code when they succeed.
#include "api/export_frame.h"
#include "exec/statement_errors.h"
#include "stats/estimate_json.h"
#include "stats/forms_json.h"
#include "stats/index_kinds.h"
#include "stats/stats_calls.h"
#include "stats/stats_settings.h"
#include "stats/table_stats_json.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

extern "C" {

// This and the setters below take no handle, so what they change is not tied to one database. The
// arguments go on unchecked, and any range rule lies with the setter called.
ZEQ_API int32_t zeq_set_stats(int32_t on) { return zeq::set_stats_enabled(on); }
ZEQ_API int32_t zeq_set_stats_veil(int32_t on) { return zeq::set_stats_veil(on); }
ZEQ_API int32_t zeq_set_stats_budget(int32_t tenths) { return zeq::set_stats_budget(tenths); }
// The only setter here without a result, so a host gets no sign of how the value was taken.
ZEQ_API void zeq_set_stats_db_threshold(int32_t pages) { zeq::set_stats_db_threshold(pages); }
ZEQ_API int32_t zeq_set_stats_profiles(int32_t on) { return zeq::set_stats_profiles(on); }
ZEQ_API int32_t zeq_set_planner_memory(int32_t mode) { return zeq::set_planner_memory(mode); }
ZEQ_API int32_t zeq_set_workload_memory(int32_t mode) { return zeq::set_workload_memory(mode); }

ZEQ_API int32_t zeq_stats_refresh(ZeqDb* db, const char* table) {
  // Capturing by reference is fine in these calls because run_export returns the lambda's result,
  // so the parameters outlive its use.
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) { return zeq::stats_refresh_impl(h, table); });
}
ZEQ_API int32_t zeq_stats_forget(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) { return zeq::stats_forget_impl(h, table); });
}
ZEQ_API int32_t zeq_stats_dump_json(ZeqDb* db, const char* table, int32_t pages, char* buffer, int32_t capacity) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    return zeq::stats_dump_json_impl(h, table, pages, buffer, capacity);
  });
}
// Capacity is unsigned and the result signed, which leaves negative values free for error codes.
ZEQ_API int64_t zeq_stats_usage_export(ZeqDb* db, void* buffer, uint64_t capacity) {
  return zeq::run_export(db, ExportLock::read,
                         [&](DatabaseHandle& h) { return zeq::stats_usage_export_impl(h, buffer, capacity); });
}
ZEQ_API int32_t zeq_stats_usage_import(ZeqDb* db, const void* image, uint64_t length) {
  return zeq::run_export(db, ExportLock::read,
                         [&](DatabaseHandle& h) { return zeq::stats_usage_import_impl(h, image, length); });
}

}  // extern "C"

namespace {

// Reduces a status to 0 or a negated code. It carries no length, so the callers below bring that
// out through a captured variable.
int32_t status_result(zeq::Status s) { return s.ok() ? 0 : -static_cast<int32_t>(s.code); }

}  // namespace

extern "C" {

ZEQ_API int64_t zeq_table_stats_json(ZeqDb* db, const char* table, char* out, int32_t capacity) {
  // A null built pointer means that the host does not ask whether the statistics were measured in
  // this call.
  return zeq_table_stats_json_ex(db, table, out, capacity, nullptr);
}

ZEQ_API int64_t zeq_table_stats_json_ex(ZeqDb* db, const char* table, char* out, int32_t capacity, int32_t* built) {
  // Cleared before the frame, so a refused handle or a null table also leaves a defined 0.
  if (built != nullptr) *built = 0;
  int64_t length = 0;
  bool measured = false;
  // Takes the exclusive lock, where the query forms below need only the shared one: this work may
  // measure the table and not just read.
  const int32_t r = zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    // Stands before handle_enter_call, so this early return does not skip a handle_leave.
    if (table == nullptr) return -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
    zeq::handle_enter_call(h);
    const zeq::Status s = zeq::table_stats_json_get_work(h, table, out, capacity, &length, &measured);
    // Must run on success and on failure alike, so the status is kept and converted only after
    // leaving. A return placed between enter and leave would break the pair.
    zeq::handle_leave(h);
    return status_result(s);
  });
  // A failed call keeps built at 0 even if measured was already set, so a 1 is seen only together
  // with a valid length.
  if (r >= 0 && built != nullptr) *built = measured ? 1 : 0;
  // A negative code goes first; otherwise the 64-bit length filled in by the work is returned.
  return r < 0 ? r : length;
}

ZEQ_API int64_t zeq_query_forms_json(ZeqDb* db, char* out, int32_t capacity) {
  int64_t length = 0;
  const int32_t r = zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    return status_result(zeq::query_forms_json_impl(h, out, capacity, &length));
  });
  return r < 0 ? r : length;
}

ZEQ_API int64_t zeq_stats_estimate_json(ZeqDb* db, const char* text, int32_t length, char* out, int32_t capacity) {
  int64_t written = 0;
  // No frame lock, unlike the two documents above, so the body is entered with the handle
  // unlocked.
  const int32_t r = zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    return status_result(zeq::stats_estimate_json_impl(h, text, length, out, capacity, &written));
  });
  return r < 0 ? r : written;
}

}  // extern "C"

// zeq_index_marks hands the host's array to the body under the inner type; a different size would
// shift each record after the first.
static_assert(sizeof(ZeqIndexMarkEntry) == sizeof(zeq::IndexMarkEntry));

namespace {

// Clears last_error for results of 0 and above and leaves a failure's code in place. It uses db
// without checking it again, so a non-negative result must mean that the frame accepted the
// handle. The template keeps 32-bit and 64-bit results at their own width.
template <class Result>
Result cleared_on_success(ZeqDb* db, Result result) {
  if (result >= 0) zeq::as_handle(db)->last_error = 0;
  return result;
}

}  // namespace

extern "C" {

// Needs no handle and so skips both the frame and the clearing of last_error.
ZEQ_API int64_t zeq_index_kinds_json(char* out, int64_t capacity) { return zeq::index_kinds_json_impl(out, capacity); }

ZEQ_API int32_t zeq_index_marks(ZeqDb* db, const char* table, ZeqIndexMarkEntry* entries, int32_t capacity) {
  auto* records = reinterpret_cast<zeq::IndexMarkEntry*>(entries);
  // The frame call is an argument, so it has finished before the result is judged and the error
  // code cleared.
  return cleared_on_success(db, zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
                              return zeq::index_marks_impl(h, table, records, capacity);
                            }));
}

ZEQ_API int64_t zeq_index_marks_json(ZeqDb* db, const char* table, char* out, int64_t capacity) {
  return cleared_on_success(db, zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
                              return zeq::index_marks_json_impl(h, table, out, capacity);
                            }));
}

}  // extern "C"
