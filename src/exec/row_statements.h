// The bodies of the change and delete statements: the rows a pipeline chose,
// rewritten by the statement's set-words or removed under a delete mode, in
// the open transaction (the caller's batch or the statement's own), and the
// delete of one row by number for the host's row delete.
//
// The bodies own the pipeline they are handed and free it on every way out.
// They answer the number of rows changed or deleted, or the negated code with
// the handle's last error set; after a failure the rows written so far stay
// in the transaction for the caller's rollback.
//
// Threads: the statement's thread, under the handle's exclusive lock and
// write token.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "exec/change_writes.h"
#include "handle/handle.h"
#include "rows/row_deletes.h"

namespace zeq {

// One set-word of a change: the resolved column (-1 unknown) and its value.
struct ChangeItem {
  int16_t column = -1;
  const ExprNode* expression = nullptr;
};

int32_t change_rows_statement(DatabaseHandle* handle, ExprNode* pipeline, const ChangeItem* items, uint16_t count,
                              char* out, uint32_t capacity, int16_t target_table);
// `mode`: 0 restrict, 1 cascade, 2 detach.
int32_t delete_rows_statement(DatabaseHandle* handle, ExprNode* pipeline, uint8_t mode, char* out, uint32_t capacity);

}  // namespace zeq
