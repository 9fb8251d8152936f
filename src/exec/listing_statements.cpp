// The listing statements as the statement dispatch runs them: table/list,
// table/all, table/system, table/info, report/list, routine/list, report/info
// and routine/info draw their boxes into the caller's buffer, or on standard
// output without one, and answer the number of rows drawn. A box cut by the
// buffer answers 10009, so that a cut listing never passes as whole.
#include <cstring>

#include "core/memory.h"
#include "exec/listing_statements.h"
#include "exec/saved_names.h"
#include "text/listing_boxes.h"
#include "text/saved_definitions.h"

namespace zeq {

namespace {

int32_t finish(DatabaseHandle* handle, const BoxResult& box, const char* statement) {
  if (!box.status.ok()) {
    return store_error(handle, box.status.code, "%s: %s", statement,
                       box.status.code == ErrorCode::out_of_memory ? "no memory for the listing"
                                                                   : "the listing failed");
  }
  if (box.cut) {
    return store_error(handle, ErrorCode::buffer_too_small, "%s: the listing needs a larger buffer", statement);
  }
  return static_cast<int32_t>(box.rows);
}

}  // namespace

int32_t draw_table_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  char* buffer = capacity >= 1 ? out : nullptr;
  const char* key = payload.has_sort != 0 ? payload.sort_column : nullptr;
  const bool descending = payload.sort_desc != 0;
  const auto op = static_cast<DdlOp>(payload.op);
  if (op == DdlOp::table_info) {
    return finish(handle, render_column_list_box(handle->database, payload.name, buffer, capacity, key, descending),
                  "table/info");
  }
  TableListKind kind = TableListKind::user;
  const char* statement = "table/list";
  if (op == DdlOp::table_all) kind = TableListKind::all, statement = "table/all";
  if (op == DdlOp::table_system) kind = TableListKind::system, statement = "table/system";
  return finish(handle, render_table_list_box(handle->database.schema, buffer, capacity, kind, key, descending),
                statement);
}

int32_t draw_saved_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  char* buffer = capacity >= 1 ? out : nullptr;
  const auto op = static_cast<DdlOp>(payload.op);
  const bool routines = op == DdlOp::routine_list || op == DdlOp::routine_info;
  const bool info = op == DdlOp::report_info || op == DdlOp::routine_info;
  const char* statement = ddl_op_name(payload.op);
  // An info statement names its definition as written; the stored name is
  // the mapped one, and a name that cannot be mapped is refused.
  char mapped[kSavedNameBytes];
  mapped[0] = '\0';
  if (info && !map_saved_name(payload.name, strnlen(payload.name, sizeof payload.name), mapped)) {
    return store_error(handle, ErrorCode::invalid_identifier, nullptr);
  }
  const char* name = info ? mapped : nullptr;
  const uint32_t name_length = name == nullptr ? 0 : static_cast<uint32_t>(std::strlen(name));
  char* text = nullptr;
  uint64_t length = 0;
  uint32_t count = 0;
  const Status read = saved_definition_text(handle->database, routines, name, name_length, &text, &length, &count);
  if (read.code == ErrorCode::not_found) {
    return store_error(handle, ErrorCode::not_found, "%s: no %s named %.*s", statement, routines ? "routine" : "report",
                       static_cast<int>(name_length), name);
  }
  if (!read.ok()) return store_error(handle, read.code, "%s: the saved definitions could not be read", statement);
  const BoxResult box = info ? render_name_list_box(buffer, capacity, "statement", text, count)
                             : render_saved_list_box(routines, text, count, buffer, capacity);
  mem_free(text);
  return finish(handle, box, statement);
}

}  // namespace zeq
