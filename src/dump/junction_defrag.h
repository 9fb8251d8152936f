// Junction defragmentation: one junction table's live pairs gathered,
// ordered by source row number (ties keep their gathered order) and written
// into new, full pages whose catalog entries carry the range of source and
// of target row numbers; the old pages are given up and the junction's row
// map is rebuilt (junction row numbers 0 to n - 1 in pair order).
//
// Inside the caller's open write: a failure after the old pages were given
// up leaves the junction half rewritten in the transaction, and the caller
// must put back the pinned catalog and row maps instead of committing.
//
// Threads: the caller's, holding the handle exclusively, the write gate and
// the writer lease.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/table_descriptor.h"
#include "storage/catalog_entry.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"

namespace zeq {

inline constexpr uint32_t kJunctionSourceOffset = 18;
inline constexpr uint32_t kJunctionTargetOffset = 26;
inline constexpr uint32_t kJunctionPageRows = 7708;  // floor(262,080 / 34)

// Sets both ranges of a junction page's entry from the page's live rows
// (empty ranges when none is live).
void set_junction_ranges(CatalogEntry& entry, const uint8_t* page);

// The junction's row-map length becomes its pair count, so that the stored
// map and the length agree on reopen. 40002; 70001 more live pairs than the
// catalog counts; the page layer's codes as they come.
Status defragment_junction(FileRecord& file, FileHeader& header, CatalogHolder& holder, TableRowMap& rowmap,
                           TableRecord& junction);

}  // namespace zeq
