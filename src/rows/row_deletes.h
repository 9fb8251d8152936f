// Row deletes that the host's row calls and the delete statement share: the
// row map of an open table, and the delete of listed rows under a delete mode
// with the reference check's refusal text.
//
// Threads: the caller's, under the handle's exclusive lock and write token.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// The row map of an open table of the handle's database, or null.
TableRowMap* rowmap_for_table(DatabaseHandle& handle, uint16_t table_id);

// Deletes the listed rows of a table under the mode inside the open
// transaction, the batch written out first: restrict finds links into them
// (11502, with its message in the handle), cascade and detach settle them.
Status delete_listed_rows(DatabaseHandle& handle, uint16_t table_id, const uint64_t* rows, uint64_t count,
                          uint8_t mode);

// The reference check's refusal (11502) with its message in the handle, from
// the counts that check left for the thread; answers the negated code.
int32_t refuse_statement_delete(DatabaseHandle* handle, const TableRecord& table);

}  // namespace zeq
