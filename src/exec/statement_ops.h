// What the statement road knows of each schema statement op: whether it
// writes, whether it takes a transaction of its own, whether a preview may
// run it and which body runs it; and the statement-level questions answered
// from those rows.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/statement.h"

namespace zeq {

// The body that runs an op.
enum class OpBody : uint8_t {
  none,  // never parsed
  schema,
  table_listing,
  view,
  fill,
  copy,
  zone_show,
  zone_set,
  watch,
  saved_listing,
  saved,
};

struct StatementOp {
  DdlOp op;
  bool writes;
  bool needs_txn;        // opens a transaction of its own when none is open
  bool preview_refused;  // a preview plans the index ops instead of refusing them
  OpBody body;
};

// The row of an op; ops past the table answer as the schema path does.
const StatementOp& statement_op(uint8_t op);

bool is_schema_path_op(uint8_t op);
// Whether the statement writes: kinds 1 to 4 and the writing ops but a dry fill.
bool statement_writes(const Statement& statement);
// Whether the statement runs inside a transaction when none is open: the
// writing statements but table/fill.
bool statement_needs_txn(const Statement& statement);
// "read", "schema" or "rows".
const char* statement_class(DatabaseHandle& handle, const Statement& statement);

// Inside an open transaction: the transaction keeps its own copy of the
// schema (once). 10007 without a transaction, 90001 when its snapshot is not
// in place.
Status schema_scope_ensure_clone(TxnState& txn);

}  // namespace zeq
