// The records of a write transaction and the watches' commit hook, as the
// database and the layers above it share them.
//
// TxnState is the handle's one write transaction: the snapshot it started
// from, the tables it touched and their row maps, and its WriteBatch of page
// images. The handle owns it and builds it whole at begin. CommitHook is
// owned by the Database record and freed by close_database.
//
// Threads: both are used under the handle's lock, by the thread holding it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "schema/row_image.h"
#include "storage/catalog_entry.h"
#include "storage/catalog_version.h"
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

struct TxnFirstId {
  uint16_t table_id = 0;
  int64_t first_id = 0;
};

// A page that may take new rows (kind 1) or junction pairs (kind 2) of a
// table in this transaction, with the layout read from its head once.
struct PageCandidate {
  uint32_t page = 0;
  uint16_t table = 0;
  uint8_t kind = 0;
  uint8_t profiled = 0;  // width, levels and bits were read from the page
  uint32_t width = 0;    // 0: not read yet, or unusable
  TextLevelMap text_levels;
  BlobLevelBits blob_bits = 0;
};

// A page the commit's final write-out wrote, kept with its image and its
// entry as written until the commit has landed or failed.
inline constexpr uint32_t kBatchKeptPages = 2;
struct KeptPage {
  uint8_t* image = nullptr;  // accounted, 262,144 bytes
  uint32_t page = 0;
  CatalogEntry written;
};
// Kept pages stay allocated through the rest of the commit: only under a
// memory limit far above what is in use, so that a commit never fails for
// memory it would not have needed without them.
bool batch_keeping_has_room();
// Whether two entries name the same stored bytes (frame, codec, length,
// stride, CRC, kind, owner).
bool same_stored_bytes(const CatalogEntry& a, const CatalogEntry& b);
struct WriteBatch;
// The kept image of the page while `current` (its entry now) still names
// what it was written as; null otherwise.
const uint8_t* kept_page_image(const WriteBatch& batch, uint32_t page, const CatalogEntry* current);
// A page written straight to the file inside the transaction (not through
// the batch's slots) joins the kept pages with its entry as written now, in
// place of an older image of the same page; the image (accounted, 262,144
// bytes) belongs to the batch from then on, and is freed when there is no
// room or no entry.
void batch_keep_page(WriteBatch& batch, const CatalogHolder& holder, uint32_t page, uint8_t* image);

// The transaction's page images, first in first out. Slots stay in the order
// they were filled; a slot's image is an accounted 262,144-byte buffer.
struct WriteBatch {
  uint8_t* slot_pages[kTxnMaxBatchPages] = {};
  uint32_t slot_page_numbers[kTxnMaxBatchPages] = {};
  uint16_t slot_tables[kTxnMaxBatchPages] = {};
  uint8_t slot_dirty[kTxnMaxBatchPages] = {};
  uint32_t slot_count = 0;
  CatalogVersion* begin_catalog = nullptr;  // the version the snapshot pinned at begin
  uint32_t first_new_page = 0;              // entries numbered from here on are this transaction's
  uint32_t slot_limit = kTxnMaxBatchPages;
  int32_t deferred_error = 0;  // the first failure of an early write-out
  uint32_t pages_loaded = 0;   // images loaded for reading
  // The free-page candidates and the tables written (accounted arrays).
  PageCandidate* candidates = nullptr;
  uint32_t candidate_count = 0;
  uint32_t candidate_capacity = 0;
  uint16_t* written_tables = nullptr;
  uint32_t written_count = 0;
  uint32_t written_capacity = 0;
  // A commit of a few pages keeps them (keep_written set by the commit), so
  // that once it has landed the next transaction finds them decoded.
  uint8_t keep_written = 0;
  uint32_t kept_count = 0;
  KeptPage kept[kBatchKeptPages] = {};
};

// The batch's newest image of the page, or null when it holds none.
inline uint8_t* batch_held_image(const WriteBatch& batch, uint32_t page) {
  for (uint32_t i = batch.slot_count; i > 0; --i) {
    if (batch.slot_page_numbers[i - 1] == page && batch.slot_pages[i - 1] != nullptr) return batch.slot_pages[i - 1];
  }
  return nullptr;
}

// The handle's one write transaction. Built whole by txn_state_init and
// copied into the handle; `open` is the field every caller tests.
struct TxnState {
  CatalogSnapshot snapshot;  // the state at the transaction's start; first in the record
  ProgressHook progress;
  int32_t rows_inserted = 0;
  int32_t rows_changed = 0;
  int32_t pairs_removed = 0;
  int32_t pairs_added = 0;
  // The transaction's database view: what the snapshot was taken from and
  // is restored into.
  Database* database = nullptr;
  FileRecord* file = nullptr;
  FileHeader* header = nullptr;
  CatalogHolder* holder = nullptr;
  Schema* schema = nullptr;
  TableRowMap* rowmaps[kTxnMaxRowMaps] = {};  // the touched tables' row maps
  uint32_t rowmap_count = 0;
  TxnTouchedTable touched[kTxnMaxTouchedTables] = {};
  uint32_t touched_count = 0;
  TxnFirstId first_ids[kTxnMaxTouchedTables] = {};
  uint32_t first_id_count = 0;
  WriteBatch batch;
  TxnUpdateEntry* updates = nullptr;  // accounted; capacity from 64, doubling
  uint32_t update_count = 0;
  uint32_t update_capacity = 0;
  uint8_t open = 0;  // last: 1 while the transaction is open
};

// ---- Watches: the commit hook -------------------------------------------------------

struct WatchEntry;  // one loaded watch; the watch layer defines and frees it

// One event of a commit, as hosts receive it through zeq_watch_events: a
// fixed 160-byte little-endian record. Reserved bytes are always zero.
enum class WatchEventKind : uint32_t { inserted = 1, entered = 2, changed = 3, left = 4, deleted = 5, all = 6 };

inline constexpr uint32_t kWatchEventRecordBytes = 160;
inline constexpr uint32_t kWatchNameBytes = 65;  // at most 64 bytes of text, NUL-padded

struct WatchEvent {
  char watch[kWatchNameBytes];
  char table[kWatchNameBytes];
  uint8_t reserved[6];
  uint64_t id;  // the row's id value; 0 for kind 6 and for a row without one
  uint32_t kind;
  uint32_t reserved2;
  uint64_t changed_columns;  // kind 3: bit n for looked-at column n that changed
};
static_assert(sizeof(WatchEvent) == kWatchEventRecordBytes);
static_assert(offsetof(WatchEvent, table) == 65);
static_assert(offsetof(WatchEvent, reserved) == 130);
static_assert(offsetof(WatchEvent, id) == 136);
static_assert(offsetof(WatchEvent, kind) == 144);
static_assert(offsetof(WatchEvent, reserved2) == 148);
static_assert(offsetof(WatchEvent, changed_columns) == 152);

using OnCommitCallback = void (*)(void* handle, void* user);

// The watches' state of one handle: the registry, the events of the last
// commit and the host's callback. Zero-filled when made; the watch layer
// fills the entries and sets release_entries to the function that frees
// what they own.
struct CommitHook {
  WatchEntry* entries = nullptr;  // accounted; in _watches row order
  uint32_t entry_count = 0;
  uint32_t entry_capacity = 0;   // 0, then 8, doubling
  WatchEvent* events = nullptr;  // accounted; the last commit's events
  uint32_t event_count = 0;
  uint32_t event_capacity = 0;    // 0, then 32, doubling
  uint8_t events_overflowed = 0;  // an event of the last commit could not be stored
  OnCommitCallback on_commit = nullptr;
  void* on_commit_user = nullptr;
  uint8_t inside_callback = 0;  // the host's callback is running: writes are refused
  int32_t zone_minutes = 0;     // the zone conditions are compiled in
  void (*release_entries)(CommitHook* hook) = nullptr;
  // A load or compile of the registry was cut short for memory: the next
  // write loads it again before it changes a row.
  uint8_t reload_due = 0;
  // The registry changed since it was last loaded or committed: a rollback
  // loads it again from _watches (one that did not change keeps it).
  uint8_t changed = 0;
};

// A new, zero-filled hook; null when refused.
CommitHook* new_commit_hook();
// Frees the entries (through release_entries), the event array and the hook.
void free_commit_hook(CommitHook* hook);

}  // namespace zeq
