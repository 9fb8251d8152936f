// Explain and describe: what a statement would do, told before anything
// runs. Explain plans the statement as a run would and writes its stages in
// execution order with their cost character; describe writes, per statement
// of a program, its operation, target, reads, cascade and resolution as one
// JSON document. Neither reads a row nor writes anything.
//
// Threads: any thread that may use the handle. Both take the handle's lock
// exclusively for their length, since preparing a statement settles
// literals and binds computed columns through the handle's own scratch.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/statement.h"

namespace zeq {

// 0 with the plan text in the buffer (cut silently at the capacity), else
// the code with the diagnosis in the buffer: 10001 for a missing text or
// buffer, a capacity below 2, or an empty text ("empty DSL string").
Outcome<int64_t> explain_text_work(DatabaseHandle* handle, const char* text, int32_t length, char* buffer,
                                   int32_t capacity);

// The length of the document, or the code: 10001, 10009 (the buffer then
// empty), or a parse failure with its message in the buffer.
Outcome<int64_t> describe_json_impl(DatabaseHandle* handle, const char* text, int64_t length, char* buffer,
                                    int64_t capacity);

// The operation word of a parsed statement ("read", "change/all",
// "insert/upsert", "table/create", ...).
const char* statement_op_name(const Statement& statement);

}  // namespace zeq
