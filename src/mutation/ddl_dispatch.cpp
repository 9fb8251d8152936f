#include "mutation/ddl_dispatch.h"

#include "mutation/column_rename.h"
#include "mutation/index_marks.h"
#include "mutation/table_create.h"
#include "mutation/table_extend.h"
#include "mutation/table_drop.h"
#include "mutation/table_rename.h"
#include "mutation/table_remove.h"

namespace zeq {

Status dispatch_ddl_op(DatabaseHandle& handle, DdlPayload& payload) {
  const uint8_t op = payload.op;
  if (op == 7 || op >= kDdlOpCount) {
    set_thread_last_error(ErrorCode::internal_error, "schema operation %u does not exist", op);
    return status_of(ErrorCode::internal_error);
  }
  Database& database = handle.database;
  switch (static_cast<DdlOp>(op)) {
    case DdlOp::table_create: return ddl_table_create(database, payload);
    case DdlOp::table_extend: return ddl_table_extend(database, payload);
    case DdlOp::table_remove: return ddl_table_remove(database, payload);
    case DdlOp::table_rename: return ddl_table_rename(database, payload);
    case DdlOp::table_rename_column: return ddl_column_rename(database, payload);
    case DdlOp::table_drop: return ddl_table_drop(database, payload, false);
    case DdlOp::table_drop_cascade: return ddl_table_drop(database, payload, true);
    case DdlOp::table_list:
    case DdlOp::table_info:
    case DdlOp::table_all:
    case DdlOp::table_system: return status_ok();
    case DdlOp::index_create:
      return index_marks_apply(database, payload.name, payload, static_cast<uint8_t>(IndexMarkMode::create));
    case DdlOp::index_drop:
      return index_marks_apply(database, payload.name, payload, static_cast<uint8_t>(IndexMarkMode::drop));
    default:
      set_thread_last_error(ErrorCode::not_ddl, "%s",
                            "table/copy, table/fill, database/zone and the view and watch statements run through "
                            "zeq_dsl_exec");
      return status_of(ErrorCode::not_ddl);
  }
}

}  // namespace zeq
