// The statement dispatch's entries for the view, report, routine and zone
// statements: each op to its body, and the listings drawn as boxes into the
// caller's buffer (or on standard output without one).
//
// Threads: the statement's thread, under the handle's lock (and the write
// token for the writing ops).
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// Ops 12 to 16: 0 for the changes, the number of views listed, 1 for an info.
int32_t ddl_view_statement(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);
// Op 21: always 1.
int32_t ddl_zone_show(DatabaseHandle* handle, char* out, uint32_t capacity);
// Ops 26 to 28 and 31 to 33: 0.
int32_t ddl_saved_statement(DatabaseHandle* handle, const DdlPayload& payload);

}  // namespace zeq
