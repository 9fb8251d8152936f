// The bodies behind the statement text calls of the host interface: one
// statement with an error text, a schema statement, the stored-view
// shortcuts, validation and completion against the open database. Each
// checks its arguments and hands the text to the statement worker or the
// diagnosis; what it adds is the contract: which texts land in the caller's
// buffer, what is refused before anything runs.
//
// Threads: any; each takes the handle's lock for its length (the worker
// re-enters it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "handle/handle.h"
#include "lang/tools/complete.h"

namespace zeq {

inline constexpr const char* kPreviewRefusalText =
    "preview error: statement not allowed in preview mode \xe2\x80\x94 preview only evaluates data (queries and "
    "insert/change/delete); it cannot run structural/DDL operations or inside an explicit batch";

// Rows affected or the negated code; the failure's text in the buffer.
int64_t dsl_exec_err_impl(DatabaseHandle* handle, const char* text, int32_t length, char* buffer, int32_t capacity);
// 0 or the negated code: one schema statement, run by the statement road
// (outside a batch in an implicit transaction committed before the return).
int32_t ddl_exec_text(DatabaseHandle* handle, const char* text, int32_t length);
// The view shortcuts: 0 or the negated code; a name that is not one word
// (a blank, a bracket, a line break or another control byte) is refused with
// 10001 before any text is built.
int32_t view_create_call(DatabaseHandle* handle, const char* name, const char* body);
int32_t view_rename_call(DatabaseHandle* handle, const char* old_name, const char* new_name);
int32_t view_drop_call(DatabaseHandle* handle, const char* name);
// 0 or the negated code; the diagnosis into the message buffer and, for a
// statement that does not resolve, the name at fault into the hint buffer.
int32_t dsl_validate_impl(DatabaseHandle* handle, const char* text, int32_t length, char* message,
                          int32_t message_capacity, char* hint, int32_t hint_capacity);
// Completion with the handle's schema (none for an invalid handle).
int32_t completions_with_database(DatabaseHandle* handle, const char* text, int32_t length, int32_t cursor,
                                  CompletionItem* items, int32_t capacity, int32_t* replace_start,
                                  int32_t* replace_length);

}  // namespace zeq
