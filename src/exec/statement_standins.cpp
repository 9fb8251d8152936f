#include "exec/statement_standins.h"

namespace zeq {
namespace {

int32_t missing(DatabaseHandle* handle, const char* what) {
  return store_error(handle, ErrorCode::unsupported, "%s is not built yet", what);
}

}  // namespace

int32_t exec_change_dsl(DatabaseHandle* handle, ExprNode* pipeline, StatementItem*, uint16_t, char*, uint32_t,
                        int16_t) {
  free_expr_tree(pipeline);
  return missing(handle, "change");
}

int32_t exec_delete_dsl(DatabaseHandle* handle, ExprNode* pipeline, uint8_t, char*, uint32_t) {
  free_expr_tree(pipeline);
  return missing(handle, "delete");
}

int32_t exec_insert_into_dsl(DatabaseHandle* handle, Statement*, char*, uint32_t, bool, Parser*, bool) {
  return missing(handle, "into");
}

int32_t ddl_table_listing(DatabaseHandle* handle, const DdlPayload&, char*, uint32_t) {
  return missing(handle, "the table listings (table/list, table/info, table/all, table/system)");
}

int32_t ddl_view_statement(DatabaseHandle* handle, const DdlPayload& payload, char*, uint32_t) {
  const auto op = static_cast<DdlOp>(payload.op);
  return missing(handle, op == DdlOp::view_list || op == DdlOp::view_info ? "the view listings"
                                                                          : "view/create, view/drop and view/rename");
}

int32_t ddl_link_fill_exec(DatabaseHandle* handle, const DdlPayload&, char*, uint32_t) {
  return missing(handle, "table/fill");
}

int32_t ddl_table_copy(DatabaseHandle* handle, const DdlPayload&) { return missing(handle, "table/copy"); }

int32_t ddl_zone_show(DatabaseHandle* handle, char*, uint32_t) { return missing(handle, "database/zone"); }

int32_t ddl_zone_set(DatabaseHandle* handle, const DdlPayload&) { return missing(handle, "database/zone (set)"); }

int32_t ddl_watch_statement(DatabaseHandle* handle, const DdlPayload&, char*, uint32_t) {
  return missing(handle, "the watch statements");
}

int32_t ddl_saved_statement(DatabaseHandle* handle, const DdlPayload&) {
  return missing(handle, "the report and routine statements");
}

int32_t ddl_saved_listing(DatabaseHandle* handle, const DdlPayload&, char*, uint32_t) {
  return missing(handle, "the report and routine listings");
}

}  // namespace zeq
