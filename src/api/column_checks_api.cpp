// Column data checks: whether a column's stored values are unique and
// whether any stored row holds a value in it. Both read under the shared
// lock and see the open batch's rows.
#include "api/export_frame.h"
#include "rows/column_checks.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;

namespace {

// The handle's message for a refusal the checks answer without one.
int32_t refuse(DatabaseHandle& h, ErrorCode code, const char* table, const char* column) {
  const char* t = table != nullptr ? table : "";
  const char* c = column != nullptr ? column : "";
  switch (code) {
    case ErrorCode::already_exists:
      return zeq::store_error(&h, code,
                              "column %s of table %s holds one value in two rows - change or remove the repeats first",
                              c, t);
    case ErrorCode::table_not_found: return zeq::store_error(&h, code, "no table named %s", t);
    case ErrorCode::column_not_found: return zeq::store_error(&h, code, "table %s has no column named %s", t, c);
    default: return -static_cast<int32_t>(code);
  }
}

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_validate_existing_unique(ZeqDb* db, const char* table, const char* column) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    const zeq::Status s = zeq::validate_existing_unique_impl(h, table, column);
    return s.ok() ? 0 : refuse(h, s.code, table, column);
  });
}

ZEQ_API int32_t zeq_column_has_data(ZeqDb* db, const char* table, const char* column) {
  return zeq::run_export(db, ExportLock::read, [&](DatabaseHandle& h) {
    const zeq::Outcome<int32_t> out = zeq::column_has_data_impl(h, table, column);
    return out.status.ok() ? out.value : refuse(h, out.status.code, table, column);
  });
}

}  // extern "C"
