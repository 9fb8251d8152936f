// The dump layer's stand-ins: what this build does not hold yet, in one
// table. Each answers 80001 (unsupported) with its message, never a
// success; the message is kept byte for byte, tests compare it.
//
//   feature       message (standins.cpp)                                   called from
//   archive_run   the archive run (moving a table's old rows into an       archive_run (database_copies.cpp)
//                 archive database) is not built yet
//
// Threads: the caller's.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

enum class DumpStandin : uint8_t { archive_run };

const char* dump_standin_message(DumpStandin feature);
// Stores 80001 and the message in the handle; answers -80001.
int32_t store_dump_standin(DatabaseHandle* handle, DumpStandin feature);

}  // namespace zeq
