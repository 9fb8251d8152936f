// What storage needs of the subsystems above it, as seams they fill in.
//
// Storage never calls up into statement execution, the watches or the
// mutations directly: it holds the few fields of their records that it
// reads or writes (TxnState, CommitHook) and calls the hooks below when they
// are set. An unset hook means "that subsystem is not there": storage does
// its own part and skips theirs.
//
// Threads: the hooks are installed once at start-up, before any database is
// opened, and only read afterwards.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/row_image.h"
#include "storage/rowmap_version.h"
#include "storage/snapshot.h"

namespace zeq {

struct Database;

// ---- Statement execution: the transaction state -----------------------------------

inline constexpr uint32_t kTxnMaxRowMaps = 256;
inline constexpr uint32_t kTxnMaxBatchPages = 1024;
inline constexpr uint32_t kTxnMaxTouchedTables = 256;

using ProgressHookFunction = int (*)(void* handle, const char* stage, uint32_t done, uint32_t total);

struct ProgressHook {
  ProgressHookFunction function = nullptr;
  void* handle = nullptr;
};

struct TxnBatchPage {
  uint32_t page = 0;
  uint8_t* image = nullptr;  // a 262,144-byte accounted buffer, the batch's
};

// One update of a stored row inside the batch, checked at commit.
struct TxnUpdateEntry {
  uint64_t row = 0;
  uint16_t table_id = 0;
  uint64_t changed_columns = 0;
  uint8_t whole_row = 0;
  uint8_t group = 0;
};

struct TxnTouchedTable {
  uint16_t table_id = 0;
  uint64_t first_new_row = 0;
};

// The fields of the handle's transaction state that storage uses; the
// transaction layer owns the record and everything it points to.
struct TxnState {
  CatalogSnapshot snapshot;  // the state at the transaction's start; first in the record
  uint8_t open = 0;          // the batch is open
  ProgressHook progress;
  FileRecord* file = nullptr;
  FileHeader* header = nullptr;
  CatalogHolder* holder = nullptr;
  Schema* schema = nullptr;
  TableRowMap* rowmaps[kTxnMaxRowMaps] = {};
  uint32_t rowmap_count = 0;
  TxnBatchPage pages[kTxnMaxBatchPages] = {};
  uint32_t page_count = 0;
  TxnUpdateEntry* updates = nullptr;  // accounted; capacity from 64, doubling
  uint32_t update_count = 0;
  uint32_t update_capacity = 0;
  TxnTouchedTable touched[kTxnMaxTouchedTables] = {};
  uint32_t touched_count = 0;
};

// ---- Watches: the commit hook -------------------------------------------------------

inline constexpr uint64_t kWatchEntryBytes = 1032;

using OnCommitCallback = void (*)(void* handle, void* user);

// The fields of the watches' commit hook that storage uses. Owned by the
// Database record and freed by close_database.
struct CommitHook {
  uint8_t* watch_entries = nullptr;  // accounted, watch_count entries of 1032 bytes
  uint64_t watch_count = 0;
  void* owned_extra = nullptr;       // accounted
  uint32_t last_event_count = 0;     // events of the last commit
  OnCommitCallback on_commit = nullptr;
  void* on_commit_user = nullptr;
  uint8_t inside_callback = 0;       // the host's callback is running: writes are refused
};

// A new, empty hook; null when refused.
CommitHook* new_commit_hook();
// Frees what the hook owns (each watch entry's own parts through the
// free_watch_entry hook when one is set) and the hook itself.
void free_commit_hook(CommitHook* hook);

// ---- The hooks ------------------------------------------------------------------------

struct StorageServiceHooks {
  // Mutations: drops whatever else a table's cached state holds, after storage
  // forgot its cached row map.
  void (*table_state_forget)(Database& database, uint16_t table_id) = nullptr;
  // Watches: rebuilds the watch registry after the view changed (40002 when
  // memory is refused).
  Status (*load_watch_registry)(Database& database) = nullptr;
  // Watches: empties the change capture attached to a row map as its user data.
  void (*reset_change_capture)(void* capture) = nullptr;
  // Watches: frees what one watch entry of the registry owns.
  void (*free_watch_entry)(uint8_t* entry) = nullptr;
  // Watches: records an appended row number in the change capture that the
  // row map carries as its user data (once; overflow marks the capture).
  void (*note_inserted_row)(TableRowMap& rowmap, uint64_t row) = nullptr;
  // Watches: records a row as it was before an update or delete changes it:
  // the page image and head holding it, its table, slot and row width.
  void (*capture_row_change)(TableRowMap& rowmap, uint64_t row, const uint8_t* page, const DataPageHead& head,
                             const TableRecord& table, uint16_t slot, uint32_t row_width) = nullptr;
};

void set_storage_service_hooks(const StorageServiceHooks& hooks);
const StorageServiceHooks& storage_service_hooks();

}  // namespace zeq
