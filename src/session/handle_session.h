// Opening a handle with its services: the one place where the handles a host
// holds are made. Each comes with the watch and spill services of
// session_services() and, once open, its own statistics (handle/handle_services.h).
//
// A handle that a lower layer makes from one of these (an empty copy, an
// archive, an import source) takes the watch and spill services from its
// parent's record; session_adopt then gives it its statistics.
//
// Failures of create and open have no handle to hold them: they go to the
// process-wide last open error, as handle/handle_open.h says.
//
// Threads: the caller's; nothing else touches a handle being made.
#pragma once

#include "handle/handle.h"

namespace zeq {

// The watch and spill services every handle opened here starts with.
const HandleServices* session_services();

// Create makes the system tables with the new file.
DatabaseHandle* session_create(const char* path);
DatabaseHandle* session_open(const char* path);
DatabaseHandle* session_open_readonly(const char* path);

// The statistics of a handle made below from a session handle; null passes.
DatabaseHandle* session_adopt(DatabaseHandle* made);

}  // namespace zeq
