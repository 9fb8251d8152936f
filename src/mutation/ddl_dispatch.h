// The schema operations of a resolved schema statement, by op byte: the
// body that the schema-statement runner calls against its saved copy of the
// schema and catalog, which it puts back when the operation fails.
//
// Threads: the statement's thread, under the handle's exclusive lock and
// inside its transaction or schema scope.
#pragma once

#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"

namespace zeq {

// 0 table/create, 1 table/extend, 2 table/remove, 3 table/rename of a
// table, 4 of a column, 5 table/drop and 6 table/drop-cascade; 18
// index/create and 19 index/drop; 8 to 11 (the listings) succeed with no
// effect; the other statements 12003; op 7 and ops past 35 90001.
Status dispatch_ddl_op(DatabaseHandle& handle, DdlPayload& payload);

}  // namespace zeq
