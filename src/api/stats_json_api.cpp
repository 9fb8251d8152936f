// The statistics introspection documents: table statistics, query forms,
// row estimates.
#include "api/export_frame.h"
#include "exec/statement_errors.h"
#include "stats/estimate_json.h"
#include "stats/forms_json.h"
#include "stats/table_stats_json.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

namespace {

// Success is always 0 here; the length of a document is returned separately by each caller.
int32_t status_result(zeq::Status s) { return s.ok() ? 0 : -static_cast<int32_t>(s.code); }

}  // namespace

extern "C" {

ZEQ_API int64_t zeq_table_stats_json(ZeqDb* db, const char* table, char* out, int32_t capacity) {
  // Passing null for built drops the report of whether this call measured the table.
  return zeq_table_stats_json_ex(db, table, out, capacity, nullptr);
}

ZEQ_API int64_t zeq_table_stats_json_ex(ZeqDb* db, const char* table, char* out, int32_t capacity, int32_t* built) {
  // The reset comes before any failure can return, so the host may read built after every outcome.
  if (built != nullptr) *built = 0;
  int64_t length = 0;
  bool measured = false;
  const int32_t r = zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    if (table == nullptr) return -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
    // From here to handle_leave there must be no return: the null table is rejected above, and the
    // status is converted below.
    zeq::handle_enter_call(h);
    const zeq::Status s = zeq::table_stats_json_get_work(h, table, out, capacity, &length, &measured);
    zeq::handle_leave(h);
    return status_result(s);
  });
  // Reported only for a successful call. If the work measures and then fails, the host still sees
  // 0.
  if (r >= 0 && built != nullptr) *built = measured ? 1 : 0;
  return r < 0 ? r : length;
}

ZEQ_API int64_t zeq_query_forms_json(ZeqDb* db, char* out, int32_t capacity) {
  int64_t length = 0;
  const int32_t r = zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) -> int32_t {
    return status_result(zeq::query_forms_json_impl(h, out, capacity, &length));
  });
  // The frame's 32-bit result only decides between error and success; the length itself keeps its
  // 64 bits.
  return r < 0 ? r : length;
}

ZEQ_API int64_t zeq_stats_estimate_json(ZeqDb* db, const char* text, int32_t length, char* out, int32_t capacity) {
  int64_t written = 0;
  // The body starts without a frame lock, while the query forms above are read under the shared
  // one. The length written comes back through the captured variable.
  const int32_t r = zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int32_t {
    return status_result(zeq::stats_estimate_json_impl(h, text, length, out, capacity, &written));
  });
  return r < 0 ? r : written;
}

}  // extern "C"
