// Query spill tables: the C edge of exec/query_spill.
#include "api/export_frame.h"
#include "exec/query_spill.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

extern "C" {

ZEQ_API int64_t zeq_query_spill(ZeqDb* db, const char* text, int32_t length, int64_t max_rows, char* table_name,
                                int32_t capacity, int32_t* truncated) {
  // The frame takes no lock for the spill, while the drop below asks for the exclusive one, so any
  // locking a spill needs is up to spill_query_impl.
  return zeq::run_export(db, ExportLock::none, [&](DatabaseHandle& h) -> int64_t {
    return zeq::spill_query_impl(h, text, length, max_rows, table_name, capacity, truncated);
  });
}

ZEQ_API int32_t zeq_query_spill_drop(ZeqDb* db, const char* table_name) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) {
    const zeq::Status s = zeq::spill_drop_impl(h, table_name);
    // Zero means dropped; a failure is its error code negated, so callers test for a value below
    // zero.
    return s.ok() ? 0 : -static_cast<int32_t>(s.code);
  });
}

}  // extern "C"
