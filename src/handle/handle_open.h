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

// The handle starts with the watch and spill services of `services`
// (handle_services.h); null gives a handle without them, as the tests of the
// layers below the watches open theirs.
DatabaseHandle* open_impl(const char* path, const HandleServices* services = nullptr);
DatabaseHandle* open_readonly_impl(const char* path, const HandleServices* services = nullptr);
// Without a set-up the new database holds no system tables.
DatabaseHandle* create_impl(const char* path, EnsureSystemTables setup = nullptr,
                            const HandleServices* services = nullptr);
void close_impl(DatabaseHandle* handle);

// A database made from another: the new file (never replacing one) as a
// handle of its own, `build` run under its write token to lay out its
// schema and header, then committed. On failure null with the code in *code
// and the new handle's text in `message` (kHandleMessageBytes, may be null;
// empty when it had none), nothing open, and the file removed: it was made
// by this call, so nothing of the host's goes.
using CreateBuild = Status (*)(void* argument, DatabaseHandle& handle);
// The new handle's watch and spill services are those of `services`, the
// record of the handle it is made from.
DatabaseHandle* create_built(const char* path, const HandleServices* services, CreateBuild build, void* argument,
                             ErrorCode* code, char* message);

// The number N of a spill table's name "tmpq-N"; false for any other name.
bool spill_table_number(const char* name, uint32_t* number);
// At a read-write open: the "tmpq-" tables whose maker is gone (no open
// holds the table's owner byte). A spill another handle still owns stays;
// without the handle's spill service every spill stays in the file.
void drop_leftover_temp_tables(DatabaseHandle& handle);

}  // namespace zeq
