// The handle's write state: the open transaction and the schema scope, the
// write gate and writer byte this handle holds, the overlay through which
// reads see the write batch, the tables the transaction locked or staged
// ids for, the sticky abort and the failed-commit state, and the reserve a
// rollback's reload may spend.
//
// Who touches it: the handle's transactions, gate and view
// (handle/transactions.cpp, handle/handle_lock.cpp, handle/handle_view.cpp,
// handle/handle_open.cpp) own it; the layers above begin, commit and roll
// back through those calls, test txn.open and the abort, and mark
// schema_changed when they change the live schema.
//
// Threads: guarded by the handle's lock, changed under its exclusive hold.
#pragma once

#include <cstdint>

#include "database/commit_unique_check.h"
#include "database/txn_records.h"
#include "storage/snapshot.h"
#include "table/page_source.h"

namespace zeq {

inline constexpr uint32_t kIdStagingTables = 16;
inline constexpr uint32_t kLockedTables = 64;

// The catalog copy and pins of an open schema scope or of the commit after
// a batch; a failed commit is remembered here until rollback.
struct SchemaScope {
  CatalogSnapshot snapshot;
  uint8_t commit_failed = 0;
  int32_t commit_failed_code = 0;
  VersionPinSet pins;
};

struct WriteState {
  // The stored pages' key filters the commit-time unique check keeps
  // between commits; each is used only while its page's catalog entry still
  // names the image it was built from. Freed at close.
  UniqueKeyCache unique_keys;
  TxnState txn;
  PageSource overlay;
  uint8_t gate_held = 0;
  uint8_t writer_byte_held = 0;
  uint16_t id_staging[kIdStagingTables] = {};
  uint32_t id_staging_count = 0;
  uint16_t locked_tables[kLockedTables] = {};
  uint32_t locked_table_count = 0;
  uint8_t locked_conflict = 0;  // a locked table changed under a reloaded view: the commit fails
  uint8_t schema_changed = 0;
  SchemaScope scope;
  uint8_t aborted = 0;
  int32_t aborting_code = 0;
  uint8_t failed_commit_restored = 0;
  uint8_t needs_reopen = 0;  // the view may not match the file: the rollback reopens it
  uint8_t counted_open = 0;  // this handle's transaction counts in the process-wide switch
  // What the view cost when it was last loaded (bytes, and the table and
  // catalog entry counts it had then), and the bytes charged for loading a
  // fresh one while the write gate is held: see hold_reopen_reserve.
  uint64_t view_bytes = 0;
  uint32_t view_tables = 0;
  uint32_t view_entries = 0;
  uint64_t reopen_reserve = 0;
};

}  // namespace zeq
