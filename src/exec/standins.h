// The statement road's stand-ins: the features of subsystems this build does
// not hold, in one table. Each answers 80001 (unsupported) with its message,
// never a success; the message is kept byte for byte, tests compare it.
//
//   feature             message (standins.cpp)                     called from
//   watch_statements    the watch statements is not built yet      ddl_watch_statement (statement_dispatch.cpp)
//   watch_create        watch/create is not built yet              watch_create_validate (statement_diagnose.cpp)
//   watch_list          watch/list: listing watches needs ...      render_listing_statement (listings.cpp)
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

enum class ExecStandin : uint8_t { watch_statements, watch_create, watch_list };

const char* standin_message(ExecStandin feature);
// Stores 80001 and the message in the handle; answers -80001.
int32_t store_standin(DatabaseHandle* handle, ExecStandin feature);
// Sets 80001 and the message as the thread's last error; answers the status.
Status standin_status(ExecStandin feature);

// The watch statements' body in the dispatch (schema ops 8 to 35 other than
// the index marks, by op byte; the listings are in exec/listing_statements.h).
int32_t ddl_watch_statement(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);
// The check of watch/create before it runs: 0 or the code; the message in the
// thread's last error.
int32_t watch_create_validate(DatabaseHandle& handle, const DdlPayload& payload);

}  // namespace zeq
