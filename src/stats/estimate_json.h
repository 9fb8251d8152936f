// How many rows a query's filters are expected to keep, without running it:
// the query is parsed and planned (no row is read), the shares of the
// `where` stages on its source table multiplied as the row estimators give
// them, and one entry per elementary condition written with the basis of its
// estimate. Filters after a follow, an attach or a grouping reduce work on
// other rows and are left out.
//
// Threads: any; the body takes the handle's read itself and the manager's
// lock around each estimator call only.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// The document's length in *length. length below 0: text is NUL-ended.
// 10001 no text or buffer, capacity below 2, not one resolvable query;
// 11301 a query not based on a scan of an existing table; 40002; 10009 (an
// empty text left) when it does not fit. Stores no message.
Status stats_estimate_json_impl(DatabaseHandle& handle, const char* text, int64_t length, char* out, int64_t capacity,
                                int64_t* written);

}  // namespace zeq
