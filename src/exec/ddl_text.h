// One schema statement given as text (table/create ..., index/create ...):
// parsed, refused unless it is one schema statement, resolved and checked
// against the database, and applied through the schema-statement runner,
// which puts the schema and catalog back when the operation fails. The body
// of the host's text-DDL call.
//
// Also the writing frame of the host's schema calls (calls/schema_calls.h)
// and the table drop by name, which runs its table/drop statement in that
// frame; the statement road keeps both because a spill table is dropped
// through them.
//
// Threads: the caller holds the handle's exclusive lock; parse_and_exec_ddl
// also the writer lease and a schema scope (or the open transaction) for the
// whole call, which run_schema_call takes itself.
#pragma once

#include <cstdint>

#include "core/status.h"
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

// The writing frame for a change that is a function of the handle: the
// gate, transaction, lease, restore on failure and the schema marked
// changed. raise_version: the change makes open results stale; restore off
// for a body that puts back the schema itself. Outside a batch the change
// commits before the frame returns; inside one it belongs to the batch. A
// message the body leaves in the thread's last error is stored in the handle.
using SchemaCallBody = Status (*)(DatabaseHandle& handle, void* context);
Status run_schema_call(DatabaseHandle& handle, SchemaCallBody body, void* context, bool raise_version,
                       bool restore = true);
// The same for a callable op(DatabaseHandle&) -> Status.
template <class Op>
Status run_schema_op(DatabaseHandle& handle, Op op, bool raise_version) {
  return run_schema_call(
      handle, [](DatabaseHandle& h, void* context) { return (*static_cast<Op*>(context))(h); }, &op, raise_version);
}

// Drops a user table by building its table/drop (or table/drop-cascade)
// statement: 10001 an empty name, one that breaks the name rule (brackets,
// blanks, line ends), a "_" name or a junction or system table; 11301.
Status drop_table_impl(DatabaseHandle& handle, const char* name, bool cascade);

}  // namespace zeq
