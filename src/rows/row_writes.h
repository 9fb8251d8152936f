// Row insert, edit, update and delete: the order of checks, the handle lock
// and the write gate around the row write core (row_write_core.h).
//
// Outside a transaction every write commits before it returns, except the
// builder streak: from the second consecutive insert into one table the rows
// share an implicit transaction that the next other call on the handle (or
// close) settles.
//
// Threads: the bodies take the handle lock exclusively themselves (re-entrant
// for statement bodies and importers that already hold it); row_edit_impl
// runs under builder_lock and the read lock of the row read.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "handle/handle_lock.h"

namespace zeq {

// The exclusive hold of an insert or update body (re-entrant).
struct ZEQ_SCOPED_CAPABILITY ExclusiveHold {
  DatabaseHandle& handle;
  explicit ExclusiveHold(DatabaseHandle& h) ZEQ_ACQUIRE(h.lock) : handle(h) {
    exclusive_enter(handle);
    set_thread_minute_offset(handle);
  }
  ~ExclusiveHold() ZEQ_RELEASE() { handle_lock_release(handle); }
};

// The new row's row number. 10001 no row begun, 10003 a clash (message in
// the handle), 10004 a rule refused the row (message), 10008 a 257th table
// in one transaction, 30005 the table changed shape under the row, the
// write's and the commit's codes.
Outcome<uint64_t> insert_row_impl(DatabaseHandle& handle);
// The refusal of a writer-given id that a row of the table holds (%llu).
inline constexpr const char* kGivenIdTakenFormat =
    "the table already has a row with id %llu \xE2\x80\x94 an id names one row";

// Step 3 of the insert and the update: the write gate, and after a reload
// the builder's table again (30005 when it changed shape); 0 passed.
Status pass_gate_for_builder(DatabaseHandle& handle);
// Loads a stored row into the builder (and makes it the current row).
Status row_edit_impl(DatabaseHandle& handle, const char* table, int64_t row);
Status update_row_impl(DatabaseHandle& handle, int64_t row);
// Deletes one row under restrict: 10002 no such row, 11502 links point at
// it (message naming the linking tables); outside a batch it commits.
Status delete_row_body(DatabaseHandle& handle, const char* table, int64_t row);
// Writes the 11502 message naming the tables whose links point at the row.
Status refuse_delete_with_links(DatabaseHandle& handle, const TableRecord& table, uint64_t row);

}  // namespace zeq
