// One schema statement given as text (table/create ..., index/create ...):
// parsed, refused unless it is one schema statement, resolved and checked
// against the database, and applied through the schema-statement runner,
// which puts the schema and catalog back when the operation fails. The body
// of the host's text-DDL call.
//
// Threads: the caller holds the handle's exclusive lock, the writer lease
// and a schema scope (or the open transaction) for the whole call.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

// 0 or the negated code, the message in the thread's last error. The out
// byte (when given) is 1 on entry and 0 from the moment the statement is
// applied: a failure with 1 came from parsing or resolving. A null provider
// is the database's own. Text after the statement (beyond line ends) is
// refused with 10001.
int32_t parse_and_exec_ddl(DatabaseHandle* handle, const char* text, uint32_t length, const SchemaProvider* provider,
                           uint8_t* before_apply);

}  // namespace zeq
