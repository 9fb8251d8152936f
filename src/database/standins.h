// The database layer's stand-ins: the features of subsystems this build does
// not hold, in one table. Each answers 80001 (unsupported) with its message,
// never a success; the message is kept byte for byte, tests compare it.
//
//   feature               message (standins.cpp)                             called from
//   watches_event_types   the system table _watches lacks its column         ensure_watches_table
//                         event_types, and adding a column is not built      (system_tables.cpp)
//                         yet: make the database again with this build
//
// Threads: the caller's.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace zeq {

enum class DatabaseStandin : uint8_t { watches_event_types };

const char* standin_message(DatabaseStandin feature);
// Sets 80001 and the message as the thread's last error; answers the status.
Status standin_status(DatabaseStandin feature);

}  // namespace zeq
