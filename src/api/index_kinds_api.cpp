// The index kinds (constant, no handle) and the index marks of a handle,
// under its shared read. The mark calls clear the last error code when they
// succeed.
#include "api/export_frame.h"
#include "stats/index_kinds.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

static_assert(sizeof(ZeqIndexMarkEntry) == sizeof(zeq::IndexMarkEntry));

namespace {

template <class Result>
Result cleared_on_success(ZeqDb* db, Result result) {
  if (result >= 0) zeq::as_handle(db)->last_error = 0;
  return result;
}

}  // namespace

extern "C" {

ZEQ_API int64_t zeq_index_kinds_json(char* out, int64_t capacity) { return zeq::index_kinds_json_impl(out, capacity); }

ZEQ_API int32_t zeq_index_marks(ZeqDb* db, const char* table, ZeqIndexMarkEntry* entries, int32_t capacity) {
  auto* records = reinterpret_cast<zeq::IndexMarkEntry*>(entries);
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
