// Puts the schema-text and listing services into the statement bodies' seam
// (exec/dump_services.h). Idempotent; any thread, before statements run.
#pragma once

namespace zeq {

void install_dump_services();

}  // namespace zeq
