// What the two halves of the index marks (validation and preview, rows and
// upkeep) share: the lookups of the marked table and of _indexes.
//
// Threads: as index_marks.h.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "systables/system_cells.h"

namespace zeq::marks {

// The table's 64-byte name field as a NUL-ended text.
void stored_name(const TableRecord& table, char out[65]);

// _indexes when the schema holds it (system kind), else null.
const TableRecord* indexes_table(const Schema& schema);

// The live row of (table name, key): found or not, or a failure other than
// "no row".
struct MarkLookup {
  Status status;
  bool found = false;
  uint64_t row = 0;
};
MarkLookup find_mark(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t indexes_id,
                     const char* table_name, const char* key, uint8_t* page);

// Stores the message (formatted into 200 bytes) and answers the code.
Status refuse(ErrorCode code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zeq::marks
