// The import of one table or view of another database file into a table of
// the open database. The source is opened read-only as a handle of its own
// and read through a result cursor over "from <name>"; every source row is
// one target row, its values handed over as text and converted again by the
// cell store (geo-points as a point text, blobs by their hexadecimal form).
// The target is created inside the import's transaction, from the source
// table's own table/create text under the checked target name (without its
// link columns) or from a view's result columns, so a failure leaves
// neither rows nor a table behind.
//
// Threads: the caller's, inside the handle's operation bracket; holds the
// handle's row-builder lock from the transaction's start to its end.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// 0 or the failure's code; its message in the report (may be null) and,
// for a known code, in the handle. Null arguments: 10001 with no message.
Status import_from_database_file(DatabaseHandle& h, const char* source_path, const char* source_name,
                                 const char* target, const ZeqDbImportOptions* options, ZeqDbImportReport* report);

}  // namespace zeq
