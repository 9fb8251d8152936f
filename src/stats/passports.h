// The self-description of the only index the system has: the per-page
// summaries and filters of the statistics. A fixed JSON document that says
// which column types they serve, which filters they speed up, which never,
// and what they cost; the same bytes on every call, for every database.
//
// Threads: any; reads constant data only.
#pragma once

#include "core/json_writer.h"

namespace zeq {

// Appends the document to the writer, compactly; the caller checks the
// writer's overflow flag.
void write_index_kinds_json(JsonWriter& writer);

}  // namespace zeq
