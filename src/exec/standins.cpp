/*
 * Turns an ExecStandin value into its fixed refusal text and delivers it by one of two routes:
 * into the handle with a negative code, or into the thread's last error with a Status.
 */
#include "exec/standins.h"

#include <iterator>

namespace zeq {
namespace {

constexpr const char* kMessages[] = {
    "the watch statements is not built yet",
    "watch/create is not built yet",
    "watch/list: listing watches needs the watches (not in this build yet)",
};
// watch_list is 2, so the table must hold 3 messages, in enum order because the value is the
// index.
static_assert(std::size(kMessages) == 1 + static_cast<unsigned>(ExecStandin::watch_list));

}  // namespace

const char* standin_message(ExecStandin feature) { return kMessages[static_cast<uint8_t>(feature)]; }

int32_t store_standin(DatabaseHandle* handle, ExecStandin feature) {
  return store_error(handle, ErrorCode::unsupported, "%s", standin_message(feature));
}

Status standin_status(ExecStandin feature) {
  set_thread_last_error(ErrorCode::unsupported, "%s", standin_message(feature));
  return status_of(ErrorCode::unsupported);
}

int32_t ddl_watch_statement(DatabaseHandle* handle, const DdlPayload&, char*, uint32_t) {
  return store_standin(handle, ExecStandin::watch_statements);
}

// The code stays positive here, 80001, where ddl_watch_statement answers -80001.
int32_t watch_create_validate(DatabaseHandle& /*handle*/, const DdlPayload& /*payload*/) {
  return static_cast<int32_t>(standin_status(ExecStandin::watch_create).code);
}

}  // namespace zeq
