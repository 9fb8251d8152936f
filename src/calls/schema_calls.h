// Table and column changes by call: the bodies behind the host's schema
// calls (create tables, add, drop and rename columns, rename tables, column
// flags and decimals) and the read calls beside them. The table drop and the
// writing frame (run_schema_call) live with the schema statements in
// exec/ddl_text.h, since a spill table's drop needs them too.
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
#include "exec/ddl_text.h"
#include "handle/handle.h"

namespace zeq {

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

// Read calls, under a shared read of the handle.
Outcome<uint16_t> column_index_call(DatabaseHandle& handle, const char* table, const char* column);
// 0 to 16, or -1 when none are set or the column is not a number column.
Outcome<int32_t> column_decimals_call(DatabaseHandle& handle, const char* table, const char* column);

}  // namespace zeq
