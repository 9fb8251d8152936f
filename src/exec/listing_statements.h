// The listing statements' bodies: table/list, table/all, table/system and
// table/info (draw_table_listing), report/list, routine/list, report/info and
// routine/info (draw_saved_listing). Each answers the rows drawn, or a
// negative code with the handle's message: 10009 for a box cut by the buffer.
// install_listing_runners hands them to the statement dispatch below.
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "exec/listing_runners.h"

namespace zeq {

int32_t draw_table_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);
int32_t draw_saved_listing(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);
void install_listing_runners();

}  // namespace zeq
