// The query result as a boxed text table (zeq_dsl_query_ascii and `zeq
// query`): a read drawn by the result printer, the schema listings and those
// of the saved definitions drawn as their boxes (the ones zeq_dsl_exec
// draws), `database/zone` as its one-cell box; on failure the
// statement's diagnosis in the caller's buffer. A table that the buffer cut
// is refused (10009, empty buffer) rather than passed off as whole.
//
// Threads: the caller's; query_ascii_impl takes no lock of its own beyond
// the shared read of zeq_dsl_query_impl, which nests in the caller's hold.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

struct QueryAsciiOutcome {
  ErrorCode code = ErrorCode::none;
  int64_t rows = 0;
};

// Without a buffer (or a capacity of 0 or less) the table goes to standard
// output.
QueryAsciiOutcome query_ascii_impl(DatabaseHandle* handle, const char* text, int32_t length, char* buffer,
                                   int32_t capacity);
// The dispatcher: rows or the negated code.
int32_t zeq_dsl_query_impl(DatabaseHandle* handle, const char* text, int32_t length, char* buffer, int32_t capacity);

}  // namespace zeq
