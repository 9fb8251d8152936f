// Read statements run to their end: rendered as the boxed result table or
// counted; and the rows a mutating statement touched, shown in the same form
// by their row numbers.
//
// The bodies own the pipeline they are handed and free it on every way out.
// Reads see the open transaction's own writes through the overlay hooks.
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "handle/handle.h"

namespace zeq {

inline constexpr int32_t kMaxCountResult = 2147483647;

// The rows printed, or a negated code; standard output without a buffer.
int32_t exec_query_render(DatabaseHandle* handle, ExprNode* pipeline, char* out, uint32_t capacity);
// The row count (cut to 2^31 - 1), or a negated code.
int32_t exec_query_count(DatabaseHandle* handle, ExprNode* pipeline);
// The listed rows of one table as a table (its first 64 columns); 0 without
// a buffer.
int32_t render_rows(DatabaseHandle* handle, uint16_t table, const uint64_t* rows, uint32_t count, char* out,
                    uint32_t capacity);

}  // namespace zeq
