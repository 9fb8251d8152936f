// The dispatch's entries of the change and delete statements, run by the
// bodies of row_statements.h; bodies handed a pipeline free it.
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {

int32_t exec_change_dsl(DatabaseHandle* handle, ExprNode* pipeline, StatementItem* items, uint16_t count, char* out,
                        uint32_t capacity, int16_t target_table);
int32_t exec_delete_dsl(DatabaseHandle* handle, ExprNode* pipeline, uint8_t mode, char* out, uint32_t capacity);

}  // namespace zeq
