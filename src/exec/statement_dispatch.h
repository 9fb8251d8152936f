// Dispatch of a resolved statement: the one switch from a parsed, resolved
// Statement to the body that runs it, by statement kind and, for a schema
// statement, by the body its op's row names.
//
// Ownership: the pipeline of kinds 0, 1 and 2 moves out of the statement
// into its body; kinds 3, 4 and 6 get the statement, which still owns all.
//
// Threads: the caller's thread, under the handle's exclusive lock (the write
// token for writing statements).
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {

// A count or text length (0 or more), or a negated code with the handle's
// last error set.
int32_t exec_resolved_statement(DatabaseHandle* handle, Statement* statement, char* out, uint32_t capacity, bool render,
                                Parser* parser, bool single);

}  // namespace zeq
