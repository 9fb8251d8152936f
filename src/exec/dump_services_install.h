// Puts the schema-text and listing services into the seams of the layers
// below: the statement bodies' services (exec/dump_services.h), the listing
// statements' runners and the listing cursors. Idempotent; any thread,
// before statements run.
#pragma once

namespace zeq {

void install_dump_services();

}  // namespace zeq
