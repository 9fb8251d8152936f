// Handle exports: create, open, close, reload, refresh and the batch calls.
#include "api/export_frame.h"
#include "handle/handle_open.h"
#include "handle/handle_view.h"
#include "handle/transactions.h"
#include "session/handle_session.h"
#include "zeq.h"

using zeq::as_handle;
using zeq::as_public;
using zeq::DatabaseHandle;
using zeq::ExportLock;

namespace {

// Wraps the session layer's handle lifecycle for C callers, stopping std::bad_alloc before it
// crosses the C boundary. Calls that make a handle go through make_guarded, which answers null on
// exhaustion; calls on an existing handle, except close, go through run_export with no lock of its
// own.
template <class Make>
ZeqDb* make_guarded(Make make) {
  try {
    return as_public(make());
  } catch (const std::bad_alloc&) {
    // No handle exists yet to hold the error, so it goes to the last open error, which
    // zeq_last_open_error reads.
    zeq::set_last_open_error(static_cast<int32_t>(zeq::ErrorCode::out_of_memory));
    return nullptr;
  }
}

}  // namespace

extern "C" {

ZEQ_API ZeqDb* zeq_create(const char* path) {
  return make_guarded([&] { return zeq::session_create(path); });
}

ZEQ_API ZeqDb* zeq_open(const char* path) {
  return make_guarded([&] { return zeq::session_open(path); });
}

ZEQ_API ZeqDb* zeq_open_readonly(const char* path) {
  return make_guarded([&] { return zeq::session_open_readonly(path); });
}

ZEQ_API void zeq_close(ZeqDb* db) {
  try {
    zeq::close_impl(as_handle(db));
  } catch (const std::bad_alloc&) {
  }
}

ZEQ_API int32_t zeq_refresh(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::none, [](DatabaseHandle& h) { return zeq::refresh_handle(&h); });
}

ZEQ_API int32_t zeq_reload(ZeqDb* db, const char* path) {
  // Refused before the frame is entered, so the handle's error state and any pending row batch
  // stay untouched.
  if (path == nullptr) return -static_cast<int32_t>(zeq::ErrorCode::invalid_argument);
  return zeq::run_export(db, ExportLock::none, [path](DatabaseHandle& h) { return zeq::reload_handle(&h, path); });
}

ZEQ_API int32_t zeq_batch_begin(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::none, [](DatabaseHandle& h) { return zeq::begin_txn(&h); });
}

ZEQ_API int32_t zeq_commit(ZeqDb* db) {
  // run_export settles a pending row batch first; if that fails, its error is returned and the
  // commit is not reached.
  return zeq::run_export(db, ExportLock::none, [](DatabaseHandle& h) { return zeq::commit_with_callback(&h); });
}

ZEQ_API int32_t zeq_rollback(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::none, [](DatabaseHandle& h) { return zeq::rollback_txn(&h, 1); });
}

}  // extern "C"
