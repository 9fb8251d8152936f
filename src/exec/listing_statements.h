// The listing statements' bodies: table/list, table/all, table/system and
// table/info (draw_table_listing), report/list, routine/list, report/info and
// routine/info (draw_saved_listing). Each answers the rows drawn, or a
// negative code with the handle's message: 10009 for a box cut by the buffer.
// The box goes into `out`, or without a buffer onto standard output.
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

int32_t draw_table_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);
int32_t draw_saved_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);

}  // namespace zeq
