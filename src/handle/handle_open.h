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

// A database made from another: the new file (never replacing one) as a
// handle of its own, `build` run under its write token to lay out its
// schema and header, then committed. On failure null with the code in *code
// and the new handle's text in `message` (kHandleMessageBytes, may be null;
// empty when it had none), nothing open, and the file removed: it was made
// by this call, so nothing of the host's goes.
using CreateBuild = Status (*)(void* argument, DatabaseHandle& handle);
DatabaseHandle* create_built(const char* path, CreateBuild build, void* argument, ErrorCode* code, char* message);

// Drops one query-spill table by name and commits the drop (outside a
// transaction); the table drop lies above this layer, so the host edge sets
// the hook before its first open. Without it spill tables stay in the file.
using SpillDropHook = Status (*)(DatabaseHandle& handle, const char* name);
void set_spill_drop_hook(SpillDropHook hook);
// The number N of a spill table's name "tmpq-N"; false for any other name.
bool spill_table_number(const char* name, uint32_t* number);
// At a read-write open: the "tmpq-" tables whose maker is gone (no open
// holds the table's owner byte). A spill another handle still owns stays.
void drop_leftover_temp_tables(DatabaseHandle& handle);

}  // namespace zeq
