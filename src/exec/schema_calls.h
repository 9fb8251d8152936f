// Table and column changes by call: the bodies behind the host's schema
// calls (create and drop tables, add, drop and rename columns, rename
// tables, column flags and decimals) and the read calls beside them.
//
// Every writing body runs in one frame: the write gate and a transaction of
// its own (or the host's open batch), the writer lease, then the change
// under the same save-and-restore as a schema statement, so a failure leaves
// the schema as it was. Outside a batch the change commits before the body
// returns; inside one it belongs to the batch. The structure changes raise
// the schema version, so the handle's open results go stale.
//
// Failures answer their code; a message of their own is stored in the
// handle. The caller holds the handle's lock exclusively (reads: shared).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// The writing frame for a change that is a function of the handle: the
// gate, transaction, lease, restore on failure and the schema marked
// changed. raise_version: the change makes open results stale; restore off
// for a body that puts back the schema itself.
using SchemaCallBody = Status (*)(DatabaseHandle& handle, void* context);
Status run_schema_call(DatabaseHandle& handle, SchemaCallBody body, void* context, bool raise_version,
                       bool restore = true);
// The same for a callable op(DatabaseHandle&) -> Status.
template <class Op>
Status run_schema_op(DatabaseHandle& handle, Op op, bool raise_version) {
  return run_schema_call(
      handle, [](DatabaseHandle& h, void* context) { return (*static_cast<Op*>(context))(h); }, &op, raise_version);
}

// The new table's id.
Outcome<uint16_t> create_table_call(DatabaseHandle& handle, const char* name);
Status add_column_call(DatabaseHandle& handle, const char* table, const char* column, uint32_t type);
Status add_blob_column_call(DatabaseHandle& handle, const char* table, const char* column);
Status add_link_column_call(DatabaseHandle& handle, const char* table, const char* column, const char* target,
                            uint32_t limit);
Status drop_column_call(DatabaseHandle& handle, const char* table, const char* column);
Status rename_column_call(DatabaseHandle& handle, const char* table, const char* old_name, const char* new_name);
Status rename_table_call(DatabaseHandle& handle, const char* old_name, const char* new_name);
// set: the bits added, else taken away.
Status column_flag_call(DatabaseHandle& handle, const char* table, const char* column, uint32_t bits, bool set);
Status set_column_decimals_call(DatabaseHandle& handle, const char* table, const char* column, int32_t decimals);

// Drops a user table by building its table/drop (or table/drop-cascade)
// statement: 10001 an empty name, one that breaks the name rule (brackets,
// blanks, line ends), a "_" name or a junction or system table; 11301.
Status drop_table_impl(DatabaseHandle& handle, const char* name, bool cascade);

// Read calls, under a shared read of the handle.
Outcome<uint16_t> column_index_call(DatabaseHandle& handle, const char* table, const char* column);
// 0 to 16, or -1 when none are set or the column is not a number column.
Outcome<int32_t> column_decimals_call(DatabaseHandle& handle, const char* table, const char* column);

}  // namespace zeq
