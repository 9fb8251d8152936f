// The row changes of the mutation layer as the statement bodies call them:
// ids drained from a stream, then grouped by page and updated or deleted.
// This header keeps the mutation layer's records out of the bodies' files
// (its delete-mode enumeration shares its name with the parser's).
//
// Threads: the caller's, under the handle's write token, inside its
// transaction; the batch pages holding the rows written out by the caller.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "database/database.h"
#include "database/txn_records.h"
#include "eval/eval_records.h"
#include "query/query_run.h"

namespace zeq {

// The row numbers of a stream, in stream order; the array is the caller's
// (mem_free). 10001 without a stream, 40002.
Status drain_row_ids(RowStream* stream, RowContext* context, uint64_t** ids, uint32_t* count);

// One patched column and the expression of its new value.
struct PatchItem {
  uint16_t column = 0;
  const ExprNode* value = nullptr;
};

// update_rows over the page groups of the ids; `changed` gets the number of
// rows the groups hold (ids without a row left out).
Status update_listed_rows(Database& database, TableRowMap& rowmap, uint16_t table_id, const uint64_t* ids,
                          uint64_t count, const PatchItem* patches, uint32_t patch_count, bool enforce_unique,
                          uint64_t* changed, WriteBatch* keep = nullptr);
// delete_rows over the page groups of the ids under mode 0 restrict, 1
// cascade, 2 detach, other tables' row maps from the database's cache.
Status delete_grouped_rows(Database& database, TableRowMap& rowmap, uint16_t table_id, const uint64_t* ids,
                           uint64_t count, uint8_t mode, uint64_t* deleted);

}  // namespace zeq
