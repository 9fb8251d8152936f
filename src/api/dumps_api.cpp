// Dump exports: the table fingerprint. They run under the handle's exclusive
// lock and read committed content only, so an open batch refuses them.
#include "api/export_frame.h"
#include "dump/table_fingerprint.h"
#include "schema/schema.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::ErrorCode;
using zeq::ExportLock;

extern "C" {

ZEQ_API int32_t zeq_table_fingerprint(ZeqDb* db, const char* table, uint64_t* out) {
  if (out != nullptr) *out = 0;
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    if (table == nullptr || out == nullptr) {
      return zeq::store_error(&h, ErrorCode::invalid_argument, "%s", "table fingerprint: no table name or no output");
    }
    if (h.txn.open != 0) {
      return zeq::store_error(&h, ErrorCode::invalid_value, "%s",
                              "table fingerprint: a batch is open; commit or roll it back first");
    }
    const zeq::TableRecord* record = zeq::schema_table_by_name(h.database.schema, table);
    if (record == nullptr) return zeq::store_error(&h, ErrorCode::table_not_found, "no table named %s", table);
    const zeq::Status status = zeq::table_fingerprint(h, record->id, out);
    return status.ok() ? 0 : -static_cast<int32_t>(status.code);
  });
}

// Stand-ins until the dump writers and readers are built: a clear refusal,
// never a pretended dump.
static int32_t dump_unbuilt(ZeqDb* db, const char* what) {
  return zeq::run_export(db, ExportLock::exclusive, [&](DatabaseHandle& h) -> int32_t {
    return zeq::store_error(&h, ErrorCode::unsupported, "%s: not built yet", what);
  });
}

ZEQ_API int32_t zeq_db_dump(ZeqDb* db, const char*) { return dump_unbuilt(db, "binary dump"); }
ZEQ_API int32_t zeq_db_restore(ZeqDb* db, const char*) { return dump_unbuilt(db, "binary restore"); }

}  // extern "C"
