// A write of a host call as one unit: inside the caller's open batch (past
// the write gate), or inside a transaction of its own that is committed
// after success and rolled back after a failure. Writers that go through the
// file rather than the batch have the batch written out first (flush); the
// pair writers work in the batch and skip it.
//
// Threads: the caller's, under the handle's exclusive lock.
#pragma once

#include "core/status.h"
#include "handle/handle.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "rows/batch_flush.h"

namespace zeq {

inline constexpr const char* kReadOnlyWriteText =
    "handle is read-only (zeq_open_readonly): mutations, DDL and transactions are rejected; open the database with "
    "zeq_open to write";

// 20004 on a read-only handle (message stored), the gate's or begin's
// refusal, the write's status, or the commit's code.
template <class Write>
Status in_transaction(DatabaseHandle& h, Write write, bool flush = true) {
  if (h.read_only != 0) {
    store_error(&h, ErrorCode::read_only, "%s", kReadOnlyWriteText);
    return status_of(ErrorCode::read_only);
  }
  const bool own = h.write.txn.open == 0;
  if (own) {
    const int32_t begun = begin_txn(&h);
    if (begun < 0) return status_of(static_cast<ErrorCode>(-begun));
  } else if (pass_write_gate(&h) == GateResult::refused) {
    return status_of(h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::wrong_state);
  }
  Status s = flush ? batch_flush_all(h.write.txn) : status_ok();
  if (s.ok()) s = write();
  if (!own) return s;
  if (!s.ok()) {
    const int32_t code = h.last_error;
    rollback_txn(&h, 0);
    h.last_error = code;
    return s;
  }
  const int32_t committed = commit_with_callback(&h);
  if (committed < 0) {
    rollback_txn(&h, 0);
    return status_of(static_cast<ErrorCode>(-committed));
  }
  return status_ok();
}

}  // namespace zeq
