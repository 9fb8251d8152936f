// Schema text and table listings: the export frame around their bodies.
#include "api/export_frame.h"
#include "api/schema_text_bodies.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ExportLock;

namespace {

int32_t answer(const zeq::Outcome<uint32_t>& outcome) {
  if (!outcome.status.ok()) return -static_cast<int32_t>(outcome.status.code);
  return static_cast<int32_t>(outcome.value);
}

}  // namespace

extern "C" {

// The bodies take the handle's read themselves.
ZEQ_API int32_t zeq_table_ddl_ex(ZeqDb* db, const char* table, const char* as_name, int32_t flags, char* out,
                                 int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    return answer(zeq::table_ddl_impl(&h, table, as_name, (flags & 1) == 0, out, capacity));
  });
}

ZEQ_API int32_t zeq_table_ddl(ZeqDb* db, const char* table, char* out, int32_t capacity) {
  return zeq_table_ddl_ex(db, table, nullptr, 0, out, capacity);
}

ZEQ_API int32_t zeq_ddl_table_list_ex(ZeqDb* db, ZeqDdlTableEntry* entries, int32_t capacity, int32_t all) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    return answer(zeq::ddl_table_list_impl(&h, entries, capacity, all != 0));
  });
}

ZEQ_API int32_t zeq_ddl_table_list(ZeqDb* db, ZeqDdlTableEntry* entries, int32_t capacity) {
  return zeq_ddl_table_list_ex(db, entries, capacity, 0);
}

ZEQ_API int32_t zeq_ddl_table_info(ZeqDb* db, const char* table, ZeqDdlColumnEntry* entries, int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    return answer(zeq::ddl_table_info_impl(&h, table, entries, capacity));
  });
}

ZEQ_API int32_t zeq_computed_formula(ZeqDb* db, const char* table, const char* column, char* out, int32_t capacity) {
  return zeq::run_export(db, ExportLock::none, [=](DatabaseHandle& h) {
    return answer(zeq::computed_formula_impl(&h, table, column, out, capacity));
  });
}

}  // extern "C"
