/*
 * Writes pending batch pages out ahead of the rest, either all or just those holding given rows,
 * stopping at the first failure.
 */
#include "rows/batch_flush.h"

#include <algorithm>

#include "handle/write_batch.h"

namespace zeq {

Status batch_flush_all(TxnState& txn) {
  if (txn.open == 0) return status_ok();
  // Slot 0 is read afresh each pass; the loop ends only because a written page leaves the slots.
  while (txn.batch.slot_count > 0) {
    Status status = batch_flush_page(txn, txn.batch.slot_page_numbers[0]);
    if (!status.ok()) return status;
  }
  return status_ok();
}

Status batch_flush_pages_of_rows(TxnState& txn, const TableRowMap& rowmap, const uint64_t* rows, uint32_t count) {
  if (txn.open == 0 || txn.batch.slot_count == 0 || rows == nullptr || count == 0) return status_ok();
  uint32_t pending[kTxnMaxBatchPages];
  bool marked[kTxnMaxBatchPages] = {};
  const uint32_t n = std::min<uint32_t>(txn.batch.slot_count, kTxnMaxBatchPages);
  // Works on a copy, since flushing changes the slots while the last loop still walks these
  // numbers.
  std::copy(txn.batch.slot_page_numbers, txn.batch.slot_page_numbers + n, pending);
  std::sort(pending, pending + n);
  for (uint32_t i = 0; i < count; ++i) {
    const RowMapEntry* entry = rowmap_get(rowmap, rows[i]);
    if (entry == nullptr) continue;
    const uint32_t* at = std::lower_bound(pending, pending + n, entry->page);
    // Pending 9, 4, 7 sorts to 4, 7, 9; rows on pages 7, 7 and 5 mark index 1 alone, so page 7 is
    // written once.
    if (at != pending + n && *at == entry->page) marked[at - pending] = true;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!marked[i]) continue;
    Status status = batch_flush_page(txn, pending[i]);
    if (!status.ok()) return status;
  }
  return status_ok();
}

}  // namespace zeq
