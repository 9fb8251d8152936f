// Stand-ins for the statement bodies that later modules build: the watch
// statements (change and delete are declared here for the dispatch and run
// by row_statements.h). Each answers -80001
// (unsupported) with a message in the handle naming what is missing, never a
// success; bodies handed a pipeline free it.
//
// Threads: the statement's thread, under the handle's lock.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {

int32_t exec_change_dsl(DatabaseHandle* handle, ExprNode* pipeline, StatementItem* items, uint16_t count, char* out,
                        uint32_t capacity, int16_t target_table);
int32_t exec_delete_dsl(DatabaseHandle* handle, ExprNode* pipeline, uint8_t mode, char* out, uint32_t capacity);

// Schema ops 8 to 35 other than the index marks, by op byte.
// The listings (ops 8 to 11, 29, 30, 34, 35) are in exec/listing_statements.h.
int32_t ddl_watch_statement(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);

}  // namespace zeq
