// The insert statement: literal rows written into one table in chunks of the
// parser's limit, with insert/upsert and insert/ignore-duplicates.
//
// Threads: the statement's thread, inside the write token and a transaction.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {

// Rows affected, or a negated code.
int32_t exec_insert_literal_dsl(DatabaseHandle* handle, Statement* statement, char* out, uint32_t capacity,
                                Parser* parser, bool single);

}  // namespace zeq
