// The full diagnosis of a statement text without running it: the parse
// error with what the parser would have accepted, trailing input, the
// resolve error with its subject, the checks of the schema statements and,
// when asked, the plan; and that diagnosis left in the handle's message after
// a text failed. The texts are those of exec/statement_errors.h, cut to the
// caller's buffer in the same way.
//
// Threads: under the handle's exclusive lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handle/handle.h"

namespace zeq {

// 0 when the statement is sound, else the negated code (stored in the handle).
int32_t dsl_diagnose(DatabaseHandle* handle, const char* text, int32_t length, char* message, size_t message_capacity,
                     int32_t plan, char* detail, size_t detail_capacity);
// Leaves the diagnosis of a failed text in the handle's message; the code stays.
void store_statement_error(DatabaseHandle* handle, const char* text, int32_t length);

}  // namespace zeq
