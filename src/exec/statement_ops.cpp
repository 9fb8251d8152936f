/*
 * Holds one table row for each schema statement op and answers from it whether a statement writes,
 * needs a transaction or takes the schema path. The op number is the index, so the order of the
 * rows carries meaning and is checked at compile time. Statements of other kinds are answered by
 * their kind alone. schema_scope_ensure_clone stands apart: it gives an open transaction its copy
 * of the schema before the schema is touched.
 */
#include "exec/statement_ops.h"

#include "schema/schema.h"
#include "storage/snapshot.h"

namespace zeq {
namespace {

// Three names for the same true, so that a row can be read by column; the compiler does not notice
// a letter put in the wrong column.
constexpr bool W = true;  // writes
constexpr bool T = true;  // needs its own transaction
constexpr bool P = true;  // refused in a preview
constexpr bool _ = false;

// Row i is op i.
constexpr StatementOp kStatementOps[kDdlOpCount] = {
    {DdlOp::table_create, W, T, P, OpBody::schema},
    {DdlOp::table_extend, W, T, P, OpBody::schema},
    {DdlOp::table_remove, W, T, P, OpBody::schema},
    {DdlOp::table_rename, W, T, P, OpBody::schema},
    {DdlOp::table_rename_column, W, T, P, OpBody::schema},
    {DdlOp::table_drop, W, T, P, OpBody::schema},
    {DdlOp::table_drop_cascade, W, T, P, OpBody::schema},
    {DdlOp::unused_7, W, T, P, OpBody::none},
    {DdlOp::table_list, _, _, _, OpBody::table_listing},
    {DdlOp::table_info, _, _, _, OpBody::table_listing},
    {DdlOp::table_all, _, _, _, OpBody::table_listing},
    {DdlOp::table_system, _, _, _, OpBody::table_listing},
    {DdlOp::view_create, W, T, P, OpBody::view},
    {DdlOp::view_drop, W, T, P, OpBody::view},
    {DdlOp::view_rename, W, T, P, OpBody::view},
    {DdlOp::view_list, _, _, _, OpBody::view},
    {DdlOp::view_info, _, _, _, OpBody::view},
    // The fill takes the write gate itself, a batch at a time.
    {DdlOp::table_fill, W, _, P, OpBody::fill},
    {DdlOp::index_create, W, T, _, OpBody::schema},
    {DdlOp::index_drop, W, T, _, OpBody::schema},
    {DdlOp::table_copy, W, T, P, OpBody::copy},
    {DdlOp::database_zone_show, _, _, _, OpBody::zone_show},
    {DdlOp::database_zone_set, W, T, P, OpBody::zone_set},
    {DdlOp::watch_create, W, T, P, OpBody::watch},
    {DdlOp::watch_drop, W, T, P, OpBody::watch},
    {DdlOp::watch_list, _, _, _, OpBody::watch},
    {DdlOp::report_create, W, T, P, OpBody::saved},
    {DdlOp::report_drop, W, T, P, OpBody::saved},
    {DdlOp::report_rename, W, T, P, OpBody::saved},
    {DdlOp::report_list, _, _, _, OpBody::saved_listing},
    {DdlOp::report_info, _, _, _, OpBody::saved_listing},
    {DdlOp::routine_create, W, T, P, OpBody::saved},
    {DdlOp::routine_drop, W, T, P, OpBody::saved},
    {DdlOp::routine_rename, W, T, P, OpBody::saved},
    {DdlOp::routine_list, _, _, _, OpBody::saved_listing},
    {DdlOp::routine_info, _, _, _, OpBody::saved_listing},
};

// Stands in for any number past the table with the strictest answers: it writes, needs a
// transaction and is refused in a preview. Its op field reads unused_7, not the number that was
// asked for.
constexpr StatementOp kUnknownOp = {DdlOp::unused_7, W, T, P, OpBody::schema};

// Swapped rows stop the build, and so does a missing one: the rows left over at the end are
// zero-filled, and their op 0 does not match their index.
static_assert(
    [] {
      for (uint8_t op = 0; op < kDdlOpCount; ++op) {
        if (static_cast<uint8_t>(kStatementOps[op].op) != op) return false;
      }
      return true;
    }(),
    "the rows of the op table are in the order of their ops");

}  // namespace

const StatementOp& statement_op(uint8_t op) { return op < kDdlOpCount ? kStatementOps[op] : kUnknownOp; }

bool is_schema_path_op(uint8_t op) {
  // Op 7 is never parsed; dispatch refuses it after the schema checks.
  return op == static_cast<uint8_t>(DdlOp::unused_7) || statement_op(op).body == OpBody::schema;
}

bool statement_writes(const Statement& s) {
  // Relies on the order of the enumerators: the kinds from change to insert must stay next to each
  // other.
  if (s.kind >= StatementKind::change && s.kind <= StatementKind::insert) return true;
  if (s.kind != StatementKind::ddl) return false;
  // A dry fill only reports: it may run where nothing can be written.
  if (s.ddl.op == static_cast<uint8_t>(DdlOp::table_fill) && s.ddl.fill_dry != 0) return false;
  return statement_op(s.ddl.op).writes;
}

bool statement_needs_txn(const Statement& s) {
  if (s.kind >= StatementKind::change && s.kind <= StatementKind::insert) return true;
  // A fill answers false here, dry or not, because its row has no need of a transaction.
  return s.kind == StatementKind::ddl && statement_op(s.ddl.op).needs_txn;
}

const char* statement_class(DatabaseHandle& handle, const Statement& s) {
  switch (s.kind) {
    case StatementKind::read: return "read";
    case StatementKind::into: {
      // The answer depends on the schema at the time of the call: the same into is schema while
      // its target is absent and rows once it exists.
      const TableRecord* t = schema_table_by_name(handle.database.schema, s.target_name);
      return t == nullptr ? "schema" : "rows";
    }
    case StatementKind::ddl: {
      // Ops below 8 are schema without a lookup, as is an op for which ddl_op_class gives null.
      const char* c = s.ddl.op >= 8 && s.ddl.op < kDdlOpCount ? ddl_op_class(s.ddl.op) : nullptr;
      return c != nullptr ? c : "schema";
    }
    case StatementKind::noop: return "read";
    default: return "rows";
  }
}

Status schema_scope_ensure_clone(TxnState& txn) {
  if (txn.open == 0 || txn.holder == nullptr || txn.schema == nullptr) return status_of(ErrorCode::wrong_state);
  if (txn.snapshot.active == 0) return status_of(ErrorCode::internal_error);
  // Later calls in the same transaction end here; copying again would capture a schema that the
  // transaction may already have changed.
  if (txn.snapshot.schema_copied != 0) return status_ok();
  return snapshot_copy_schema(txn.snapshot, *txn.schema);
}

}  // namespace zeq
