/*
 * Hands the open transaction's batch to the page writer, without progress reporting.
 */
#include "exec/batch_writeout.h"

#include "handle/write_batch.h"

namespace zeq {

Status batch_flush_all(TxnState& txn) {
  if (txn.open == 0) return status_ok();
  return batch_write_pages(txn, ProgressHook{});
}

}  // namespace zeq
