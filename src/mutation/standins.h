// The schema operations' stand-ins: the features of subsystems this build
// does not hold, in one table. Each answers 80001 (unsupported) with its
// message naming the operation, never a success; the message is kept byte for
// byte, tests compare it.
//
//   feature            message (standins.cpp)      called from
//   table_structure    <op> is not built yet        dispatch_ddl_op (ddl_dispatch.cpp): table/extend,
//                                                   table/rename, table/drop, table/drop-cascade
//   link_column_drop   <subject> is not built yet   ddl_table_remove (table_remove.cpp): a listed
//                                                   link column, whose junction goes with it
//
// Threads: the statement's thread.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace zeq {

enum class MutationStandin : uint8_t { table_structure, link_column_drop };

// The message's printf form, one %s for the subject.
const char* standin_format(MutationStandin feature);
// Sets 80001 and the message as the thread's last error; answers the status.
Status standin_status(MutationStandin feature, const char* subject);

}  // namespace zeq
