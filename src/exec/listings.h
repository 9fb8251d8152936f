// The listing statements of saved definitions and watches: view/list,
// view/info, watch/list, report/list, report/info, routine/list and
// routine/info, as lines of text gathered into NUL-ended entries.
//
// render_listing_statement hands its caller an accounted buffer (freed with
// mem_free) of `count` entries, each ended by a NUL, and the header word of
// the single result column; on failure it answers null with the code stored
// in the handle. The text fillers write into a caller's buffer (cut to its
// capacity, always NUL-ended when the capacity is not 0) or, without one, to
// standard output.
//
// Threads: under the handle's lock (shared at least).
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

char* render_listing_statement(DatabaseHandle* handle, uint8_t op, const char* name, const char** header,
                               uint32_t* count);

// The number of views listed, or the negated code.
int32_t view_list_text(DatabaseHandle* handle, char* buffer, uint32_t capacity);

}  // namespace zeq
