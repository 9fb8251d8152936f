// Maintenance exports: defragment one table, repack the file, and the two
// settings that decide the order defragment lays rows out in. All run on
// the caller's thread under the handle's exclusive lock.
#include "api/export_frame.h"
#include "dump/repack.h"
#include "schema/schema.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;

extern "C" {

ZEQ_API int32_t zeq_defragment(ZeqDb* db, const char* table) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    if (table == nullptr) return zeq::store_error(&h, ErrorCode::invalid_argument, "%s", "defragment: no table name");
    const zeq::TableRecord* record = zeq::schema_table_by_name(h.database.schema, table);
    if (record == nullptr) return zeq::store_error(&h, ErrorCode::table_not_found, "no table named %s", table);
    return zeq::defragment_driver(h, record->id);
  });
}

ZEQ_API int32_t zeq_repack(ZeqDb* db) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t { return zeq::repack_impl(h); });
}

ZEQ_API int32_t zeq_set_defrag_sort_col(ZeqDb* db, const char* table, const char* column) {
  return zeq::run_export(db, ExportLock::none,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::set_defrag_sort_column(h, table, column); });
}

ZEQ_API int32_t zeq_set_defrag_sort_desc(ZeqDb* db, const char* table, int32_t desc) {
  return zeq::run_export(db, ExportLock::none,
                         [&](DatabaseHandle& h) -> int32_t { return zeq::set_defrag_sort_descending(h, table, desc); });
}

}  // extern "C"
