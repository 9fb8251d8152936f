// Create, open and close of a handle: a DatabaseHandle brought into being
// around an opened or new database file, and taken down again.
//
// Failures of create and open have no handle to hold them: they go to the
// process-wide last open error. Close takes no handle lock: the host must not
// use the handle from another thread during or after it.
//
// Threads: the caller's thread; nothing else touches a handle being made.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"

namespace zeq {

// The system-table set-up that create runs under a write token and commits
// with the new file; its body lives with the system tables, above this layer,
// so the caller hands it in.
using EnsureSystemTables = Status (*)(DatabaseHandle& handle);

DatabaseHandle* open_impl(const char* path);
DatabaseHandle* open_readonly_impl(const char* path);
// Without a set-up the new database holds no system tables.
DatabaseHandle* create_impl(const char* path, EnsureSystemTables setup = nullptr);
void close_impl(DatabaseHandle* handle);

// The statistics of a handle: none until the statistics subsystem is there.
void* stats_open(DatabaseHandle& handle);
// Drops one temporary table by name: 80001 for now, since the table drop
// lies above this layer and no hook reaches it yet (no spill table can be
// made by this build either).
Status drop_table_impl(DatabaseHandle& handle, const char* name);
// At a read-write open: the "tmpq-" tables left by an earlier process.
void drop_leftover_temp_tables(DatabaseHandle& handle);

}  // namespace zeq
