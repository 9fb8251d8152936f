#include "exec/insert_statement.h"

namespace zeq {

int32_t exec_insert_literal_dsl(DatabaseHandle* handle, Statement*, char*, uint32_t, Parser*, bool) {
  return store_error(handle, ErrorCode::unsupported, "%s", "insert is not built yet (the row builder is missing)");
}

}  // namespace zeq
