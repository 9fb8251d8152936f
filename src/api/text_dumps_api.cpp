// Text dump exports: the whole program and the structure under the
// handle's exclusive lock, and the restore, whose program runner takes the
// lock per statement.
#include "api/export_frame.h"
#include "dump/text_dump_calls.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

extern "C" {

ZEQ_API int32_t zeq_db_dump_text(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::exclusive,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::db_dump_text_body(h, path, false); });
}

ZEQ_API int32_t zeq_db_dump_schema(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::exclusive,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::db_dump_text_body(h, path, true); });
}

ZEQ_API int32_t zeq_db_restore_text(ZeqDb* db, const char* path) {
  return zeq::run_export(db, ExportLock::none,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::db_restore_text_impl(h, path); });
}

}  // extern "C"
