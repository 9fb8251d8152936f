// Writers of pending write-batch pages, for statements that are about to
// change rows the batch may still hold in memory: every pending page, or
// only the pages that hold some given rows.
//
// Threads: under the handle's write token, inside its transaction.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/txn_records.h"
#include "storage/rowmap_version.h"

namespace zeq {

// Writes every page still pending in the open transaction's batch; the
// first failure is the answer.
Status batch_flush_all(TxnState& txn);
// Writes, in ascending page order, the pending pages that hold any of the
// rows; rows beyond the row map are passed over.
Status batch_flush_pages_of_rows(TxnState& txn, const TableRowMap& rowmap, const uint64_t* rows, uint32_t count);

}  // namespace zeq
