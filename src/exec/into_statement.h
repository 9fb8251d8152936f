// The into statement: a query result copied row by row through the row
// builder into an existing table (columns matched by name) or into a new
// one whose column types are read from the result's first 512 rows.
//
// Invariants:
//  1. At most two query runs are open, one after the other, and each is
//     closed on every path; only the first pass of a new target holds rows,
//     and never more than 512.
//  2. The row cap and the capped flag of the handle apply to one statement:
//     into takes the cap and clears both at its start.
//  3. Rows and a new table written before a failure stay in the open
//     transaction; the worker sees the write and rolls it back.
//
// Threads: the statement's thread, inside the write token and a transaction.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {

inline constexpr uint32_t kIntoInferRows = 512;

// Rows written, or a negated code with the handle's message set.
int32_t exec_insert_into_dsl(DatabaseHandle* handle, Statement* statement, char* out, uint32_t capacity, bool render,
                             Parser* parser, bool single);

}  // namespace zeq
