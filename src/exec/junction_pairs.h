// Write-path helpers of the batch: link pairs removed from a junction table
// inside the open transaction, and the test whether a page must keep a blob
// column at the wide blob level.
//
// Threads: under the handle's exclusive lock, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "storage/rowmap_version.h"
#include "storage/service_seams.h"

namespace zeq {

// Removes pairs of one source: with targets, those listed (remove_listed 1)
// or those not listed (0); without targets, every pair (0) or none (1).
// The number removed. 10007 no open transaction, 90001 a count without
// targets, 40002, the page reads' codes.
Outcome<uint32_t> junction_batch_remove_pairs(TxnState& txn, TableRowMap& rowmap, uint16_t junction_table,
                                              uint64_t source, const uint64_t* targets, uint32_t target_count,
                                              uint8_t remove_listed);

// True when a live row of the page holds a blob longer than 4094 bytes in
// the column (a present cell).
bool page_needs_blob_level(const uint8_t* page, const TableRecord& table, const TextLevelMap& levels,
                           BlobLevelBits blob_bits, uint16_t column, uint32_t row_width);

}  // namespace zeq
