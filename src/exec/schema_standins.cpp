/*
 * Passes the computed-column calls made with a handle on to the overloads that take its database,
 * and refuses each watch/create check with a positive 80001 and a message in the thread's last
 * error.
 */
#include "exec/schema_standins.h"

namespace zeq {

Status expand_computed_columns(ExprNode** pipeline, DatabaseHandle& handle, FormulaTextList* list, bool widen) {
  return expand_computed_columns(pipeline, &handle.database, list, widen);
}

Status bind_computed_columns(ExprNode** tree, DatabaseHandle& handle, uint16_t default_table, FormulaTextList* list) {
  return bind_computed_columns(tree, handle.database, default_table, list);
}

int32_t watch_create_validate(DatabaseHandle& /*handle*/, const DdlPayload& /*payload*/) {
  set_thread_last_error(ErrorCode::unsupported, "%s", "watch/create is not built yet");
  return static_cast<int32_t>(ErrorCode::unsupported);
}

}  // namespace zeq
