// The handle-bound statistics calls: rebuild, forget, dump, and the export
// and import of the usage history. A refresh rebuilds the tables' page
// summaries (nothing while statistics are switched off), a forget drops the
// planner memory and workload counters; the usage image is the sidecar's
// container in memory; the dump shows what a table's statistics hold
// (building them first when there are none).
//
// Threads: the caller holds the handle's lock shared for the whole call; a
// refresh of every table can be cancelled from another thread.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

// The number of tables rebuilt. A null or empty name: every ordinary table
// whose name does not begin with "_", with progress "stats:refresh" (60001
// when stopped). 11301 for a name that matches no table.
int32_t stats_refresh_impl(DatabaseHandle& handle, const char* table);
// Whether the refresh of a table just written in bulk may be left to the
// table's first use: true when the database keeps its statistics in memory
// only (no sidecar save follows a build) and this handle holds no statistics
// of the table, stored or built, so that the first use builds from scratch
// what the refresh would build now. False for a name that matches no table.
bool stats_refresh_can_wait(DatabaseHandle& handle, const char* table);
// 0; 11301 for a name that matches no table.
int32_t stats_forget_impl(DatabaseHandle& handle, const char* table);
// The JSON text's length (pages 0: every page summary). 10001 no name, no
// buffer or a capacity below 2; 11301; 10007 without statistics; 10009 (an
// empty text left) when it does not fit.
int32_t stats_dump_json_impl(DatabaseHandle& handle, const char* table, int32_t pages, char* buffer, int32_t capacity);
// The usage image's size.
int64_t stats_usage_export_impl(DatabaseHandle& handle, void* buffer, uint64_t capacity);
// 0; 10001 for a null image.
int32_t stats_usage_import_impl(DatabaseHandle& handle, const void* image, uint64_t length);

}  // namespace zeq
