// Dispatch of a resolved statement: the one switch from a parsed, resolved
// Statement to the body that runs it, by statement kind and, for a schema
// statement, by op byte; and the op sets the statement worker and the
// program runner decide with.
//
// Ownership: the pipeline of kinds 0, 1 and 2 moves out of the statement
// into its body; kinds 3, 4 and 6 get the statement, which still owns all.
//
// Threads: the caller's thread, under the handle's exclusive lock (the write
// token for writing statements).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"

namespace zeq {

// Ops run in an implicit write transaction by the Part's mask: 12, 13, 14,
// 20, 23, 24, 26, 27, 28, 31, 32, 33.
inline constexpr uint64_t kWriteTxnOps = 0x39d907000ull;
// Ops a preview refuses (8 to 11, 18, 19 are settled before).
inline constexpr uint64_t kPreviewRefusedOps = 0x39dde7fffull;

inline bool op_in(uint64_t mask, uint8_t op) { return op < 64 && ((mask >> op) & 1) != 0; }
// The schema path: ops 0 to 7, 18, 19 and any op above 35.
bool is_schema_path_op(uint8_t op);
// Whether the statement writes: kinds 1 to 4, the write-transaction ops, the
// schema path, database/zone set and table/fill.
bool statement_writes(const Statement& statement);
// Whether the statement runs inside a transaction when none is open: the
// writing statements but table/fill.
bool statement_needs_txn(const Statement& statement);
// "read", "schema" or "rows".
const char* statement_class(DatabaseHandle& handle, const Statement& statement);

// A count or text length (0 or more), or a negated code with the handle's
// last error set.
int32_t exec_resolved_statement(DatabaseHandle* handle, Statement* statement, char* out, uint32_t capacity,
                                bool render, Parser* parser, bool single);

// Inside an open transaction: the transaction keeps its own copy of the
// schema (once). 10007 without a transaction, 90001 when its snapshot is not
// in place.
Status schema_scope_ensure_clone(TxnState& txn);

}  // namespace zeq
