// The seam between the listings and the index marks of _indexes: the search
// modes of a column's mark, for the column list's "index" field.
//
// Threads: the caller holds the handle's lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// The search-modes text of the table's mark keyed by the column's name, cut
// to capacity - 1 bytes; empty when there is none.
Status column_index_marks_text(Database& database, const char* table_name, const char* column_name, char* out,
                               uint32_t capacity);

}  // namespace zeq
