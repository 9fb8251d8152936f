// The bodies of the links and unique-group exports and of table/fill: one
// link pair added or removed, a row's targets listed, a link column's limit
// and a table's unique group read, the stored views scanned, and a link
// column filled by key (the statement and the host call share one frame).
//
// Names are found case-insensitively in the open Schema: 11301 no table,
// 11302 no column. Row ids here are row numbers (positions in the row map).
// Writes outside a caller's batch run in a transaction of their own that is
// committed before the body returns, or rolled back after a failure.
//
// Threads: the writers under the handle's exclusive lock (they pass the
// write gate themselves); the readers under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "lang/parse/ddl_spec.h"
#include "mutation/link_fill.h"

namespace zeq {

// 10002 no junction (not a link) or no target row; 10003 the pair exists;
// 10004 the source holds its max-links; 20004 a read-only handle.
Status add_link_body(DatabaseHandle& handle, const char* table, const char* column, uint64_t source, uint64_t target);
// 10002 the pair does not exist.
Status remove_link_body(DatabaseHandle& handle, const char* table, const char* column, uint64_t source,
                        uint64_t target);
// The number of targets; 10009 more than `capacity` (out untouched then).
Outcome<uint32_t> get_links_body(DatabaseHandle& handle, const char* table, const char* column, uint64_t source,
                                 uint32_t capacity, uint64_t* out_ids);
// How many rows the source row links to through the column (the open
// transaction's pending pairs included); 10002 a column that is not a link.
Outcome<uint64_t> link_count_body(DatabaseHandle& handle, const char* table, const char* column, uint64_t source);
// 10001 a column that is not a link.
Status link_max_count_body(DatabaseHandle& handle, const char* table, const char* column, uint16_t* out_max);
// The group's column count; with out_columns, 10009 below the count.
Outcome<uint32_t> get_unique_group_body(DatabaseHandle& handle, const char* table, uint32_t capacity,
                                        int32_t* out_columns);

// Sets (count 0: clears) the table's composite unique group under the
// writer lease: the stored rows must not break it (10003); 30002 another
// owner holds the lease. Committed outside a batch, then the lease freed.
Status set_unique_group_body(DatabaseHandle& handle, const char* table, const char* const* names, int32_t count);

using ViewScanCallback = void (*)(const char* name, uint32_t name_length, const char* base, uint32_t base_length,
                                  const char* body, uint32_t body_length, void* user);
// The number of views reported; rows that do not read are passed over.
Outcome<uint32_t> views_scan_impl(DatabaseHandle& handle, ViewScanCallback callback, void* user);

// The fill under the handle's op state: a dry run (mode bit 0) reads only;
// a writing fill is refused inside an open transaction (10001) and on a
// read-only handle (20004), runs in a transaction of its own and commits
// it; a failure or a stop rolls back what it wrote. The summary is zeroed
// first and filled on success.
Status link_fill_with_token(DatabaseHandle& handle, const char* table, const char* link_column, const char* key_column,
                            const char* target_key_column, uint32_t mode, LinkFillSummary* summary, LinkFillRows* rows);

// table/fill: the summary or the row report into the buffer (standard output
// without one); the matched count, or the count of rows with an outcome
// when rows was asked.
int32_t ddl_link_fill_exec(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity);

}  // namespace zeq
