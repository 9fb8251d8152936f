// Row-map compaction: the live rows of one table renumbered densely (the
// k-th smallest live row number becomes k - 1), its row map rebuilt at that
// size, its row-map length set to the live count, and every link pair that
// holds one of its old row numbers rewritten: in the junctions the table
// owns (source side), in those of links into it (target side), both for a
// link to itself. Each junction page rewritten gets both of its ranges
// recomputed from its live rows, so range-guided lookups keep finding the
// pairs. The table's id cells do not change.
//
// Inside the caller's open write; pinned readers keep the old row-map
// version and resolve the old numbers against the old pages. On failure the
// caller puts back the pinned catalog and row maps.
//
// Threads: the caller's, holding the handle exclusively, the write gate and
// the writer lease.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// Whether compaction pays: the map covers more than twice its live rows.
bool rowmap_worth_compacting(const TableRowMap& rowmap);

// 40002; the row-map, page and junction row-map codes as they come.
Status compact_rowmap(Database& database, TableRowMap& rowmap, uint16_t table_id);

}  // namespace zeq
