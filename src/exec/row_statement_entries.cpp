// The dispatch's entries of the change and delete statements: the
// statement's set-words handed to the bodies of row_statements.h.
#include "exec/row_statements.h"
#include "exec/row_statement_entries.h"

namespace zeq {

int32_t exec_change_dsl(DatabaseHandle* handle, ExprNode* pipeline, StatementItem* items, uint16_t count, char* out,
                        uint32_t capacity, int16_t target_table) {
  const uint16_t n = count < kMaxPatchItems ? count : static_cast<uint16_t>(kMaxPatchItems);
  ChangeItem changes[kMaxPatchItems];
  for (uint16_t i = 0; i < n; ++i) changes[i] = ChangeItem{items[i].column, items[i].expression};
  return change_rows_statement(handle, pipeline, changes, n, out, capacity, target_table);
}

int32_t exec_delete_dsl(DatabaseHandle* handle, ExprNode* pipeline, uint8_t mode, char* out, uint32_t capacity) {
  return delete_rows_statement(handle, pipeline, mode, out, capacity);
}

}  // namespace zeq
