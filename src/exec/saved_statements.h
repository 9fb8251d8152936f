// The bodies of the statements that keep saved definitions: view/create,
// view/drop and view/rename over _views, and the create, drop and rename of
// reports (_reports) and routines (_routines).
//
// Each takes the statement's payload, works in the handle's open write
// transaction (the caller's batch or the statement's own), answers 0 or the
// negated code and records a failure in the handle. view/create's messages
// go to the calling thread's last-error text with the handle's code; the
// other refusals carry their code's catalogue message.
//
// Threads: under the handle's exclusive lock and write token.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

int32_t ddl_view_create(DatabaseHandle* handle, const DdlPayload& payload);
int32_t ddl_view_drop(DatabaseHandle* handle, const DdlPayload& payload);
int32_t ddl_view_rename(DatabaseHandle* handle, const DdlPayload& payload);
// Ops 26 to 28 (reports) and 31 to 33 (routines).
int32_t ddl_saved_body_statement(DatabaseHandle* handle, const DdlPayload& payload);

}  // namespace zeq
