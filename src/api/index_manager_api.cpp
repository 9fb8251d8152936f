// The index manager exports: no error frame, no lock; a host changes the
// hooks only while no query of the handle runs.
#include "api/export_frame.h"
#include "stats/default_index_manager.h"
#include "zeq.h"

namespace {

constexpr int32_t kInvalid = -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);

}  // namespace

extern "C" {

ZEQ_API int32_t zeq_set_index_manager(ZeqDb* db, const ZeqIndexManager* manager) {
  zeq::DatabaseHandle* h = zeq::as_handle(db);
  if (!zeq::handle_valid(h)) return kInvalid;
  if (manager == nullptr) {
    zeq::fill_stats_services(*h);
    return 0;
  }
  h->services.index_manager = *manager;
  h->services.index_manager_installed = 1;
  return 0;
}

ZEQ_API int32_t zeq_get_default_index_manager(ZeqDb* db, ZeqIndexManager* out) {
  zeq::DatabaseHandle* h = zeq::as_handle(db);
  if (!zeq::handle_valid(h) || out == nullptr) return kInvalid;
  return zeq::default_index_manager(*h, out) ? 0 : kInvalid;
}

}  // extern "C"
