// The bodies behind the schema text and table-listing exports: a table's
// table/create text, the tables and views as fixed records, one table's
// columns as fixed records, a computed column's formula. Read-only; each
// takes the handle's shared read itself and stores a failure's code (no
// message) in the handle.
//
// Threads: any thread that may read the handle.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "zeq.h"

namespace zeq {

// The length written (0 and an empty text for a junction or system table);
// 10001, 11301, 10009 (out[0] = 0) when the text does not fit.
Outcome<uint32_t> table_ddl_impl(DatabaseHandle* handle, const char* table, const char* as_name, bool with_links,
                                 char* out, int32_t capacity);
// Ordinary tables (every table with `all`) in catalog order, then the views.
Outcome<uint32_t> ddl_table_list_impl(DatabaseHandle* handle, ZeqDdlTableEntry* entries, int32_t capacity, bool all);
Outcome<uint32_t> ddl_table_info_impl(DatabaseHandle* handle, const char* table, ZeqDdlColumnEntry* entries,
                                      int32_t capacity);
Outcome<uint32_t> computed_formula_impl(DatabaseHandle* handle, const char* table, const char* column, char* out,
                                        int32_t capacity);

}  // namespace zeq
