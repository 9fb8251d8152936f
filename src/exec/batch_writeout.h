// Writing out a transaction's write batch before a body reads or rewrites
// rows through the file: the pending pages land in their shadow pages and
// stay in the batch, clean.
//
// Threads: the thread that holds the handle exclusively inside its transaction.
#pragma once

#include "core/status.h"
#include "storage/service_seams.h"

namespace zeq {

// Every dirty page of the open batch written; success when no transaction is
// open; the batch's deferred error or a page write's failure.
Status batch_flush_all(TxnState& txn);

}  // namespace zeq
