/*
 * Answers the watch statements with an unsupported error stored in the handle, leaving the payload
 * and output buffer untouched.
 */
#include "exec/statement_standins.h"

namespace zeq {
namespace {

int32_t missing(DatabaseHandle* handle, const char* what) {
  return store_error(handle, ErrorCode::unsupported, "%s is not built yet", what);
}

}  // namespace

int32_t ddl_watch_statement(DatabaseHandle* handle, const DdlPayload&, char*, uint32_t) {
  return missing(handle, "the watch statements");
}

}  // namespace zeq
