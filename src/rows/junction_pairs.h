// Write-path helpers of the batch: link pairs added to and removed from a
// junction table inside the open transaction, and the test whether a page
// must keep a blob column at the wide blob level.
//
// Pairs written here live in the batch's page images until the commit writes
// them out: readers inside the transaction see them through the overlay, a
// rollback drops them. The catalog entries of those pages (counts, free
// bytes, source and target ranges) are kept current at every write, so that
// range searches over the junction find the batch's own pairs.
//
// Threads: under the handle's exclusive lock, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/txn_records.h"
#include "schema/schema.h"
#include "storage/rowmap_version.h"

namespace zeq {

// Adds (source, target) into a page of the batch: the new junction row
// number. 10007 no open transaction; 10002 the target row is not in the
// target row map; 10003 the pair is live already (in the file or the
// batch); 10004 the source holds max_links pairs (0: no cap); 40002; the
// page reads' and the new page's codes.
Outcome<uint64_t> junction_batch_add_pairs(TxnState& txn, TableRowMap& rowmap, uint16_t junction_table, uint64_t source,
                                           uint64_t target, const TableRowMap& target_rowmap, uint32_t max_links);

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
