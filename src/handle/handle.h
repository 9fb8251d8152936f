// The database handle: the one record a host holds for an open database,
// and the handle's error state.
//
// The record begins with the open Database and carries beside it every
// per-handle state: the last error, the lock, the transaction and its pins,
// the pending row, the settings and the write-gate bookkeeping. It is one
// accounted block made by handle_alloc and freed by handle_free; two handles
// of one file share only the process-wide OpenFileEntry.
//
// Invariants:
//  1. A handle is valid exactly when the pointer is not null and `open` is 1;
//     close clears `open` before the block is freed.
//  2. A transaction is open exactly when txn.open is 1. The sticky abort is
//     set only while a transaction is open and no implicit row batch is
//     pending, and only rollback_txn clears it.
//  3. The handle owns the reader page buffer, the path copy, the HandleLock
//     and the commit hook (through the Database record); close frees them.
//
// Threads: the fields are guarded by the handle's lock (handle_lock.h) except
// where a comment says otherwise; OpState is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "core/error_code.h"
#include "core/memory.h"
#include "handle/handle_services.h"
#include "handle/thread_safety.h"
#include "core/status.h"
#include "database/commit_unique_check.h"
#include "database/database.h"
#include "database/txn_records.h"
#include "storage/file_layer.h"
#include "storage/shared_page_cache.h"
#include "storage/snapshot.h"
#include "schema/row_cell_plan.h"
#include "table/page_minmax.h"
#include "table/page_source.h"
#include "table/unique_keys.h"
#include "zeq.h"

namespace zeq {

inline constexpr uint32_t kHandleMessageBytes = 256;
inline constexpr uint64_t kDefaultSnapshotBudget = 0x20000000;
inline constexpr uint32_t kDefaultRefreshIntervalMs = 500;
inline constexpr uint32_t kBuilderColumns = 64;
inline constexpr uint32_t kDropQueueNames = 16;
inline constexpr uint32_t kDropNameBytes = 34;
inline constexpr uint32_t kIdStagingTables = 16;
inline constexpr uint32_t kLockedTables = 64;

// The per-handle reader-writer lock that its owner thread may re-enter.
// Writers queue at the turnstile, and readers pass it on their way in, so a
// stream of readers cannot starve a writer.
struct ZEQ_CAPABILITY("handle lock") HandleLock {
  std::mutex turnstile;
  std::shared_mutex srw;
  std::atomic<uint32_t> owner{0};  // thread id of the exclusive holder; 0 none
  int32_t depth = 0;               // re-entries of the owner; written by the owner only
};

// The handle's single pending row (the row builder fills it).
struct RowBuilder {
  const uint8_t* values[kBuilderColumns] = {};
  uint8_t states[kBuilderColumns] = {};
  uint8_t* cells[kBuilderColumns] = {};
  uint16_t cell_sizes[kBuilderColumns] = {};
  uint16_t column_count = 0;
  uint8_t id_tested = 0;
  uint16_t table_id = 0;
  // Where the table sat in the schema's array when last looked up: tried
  // first (and checked by id or name), since one builder fills many rows of
  // one table.
  uint16_t table_slot = 0;
  TableRowMap* rowmap = nullptr;
  int32_t id_column = -1;
};

// Frees the builder's cells and leaves it with no row and no table.
void builder_clear(RowBuilder& builder);

// The catalog copy and pins of an open schema scope or of the commit after
// a batch; a failed commit is remembered here until rollback.
struct SchemaScope {
  CatalogSnapshot snapshot;
  uint8_t commit_failed = 0;
  int32_t commit_failed_code = 0;
  VersionPinSet pins;
};

struct OpState {
  std::atomic<uint64_t> op_id{0};
  std::atomic<uint64_t> cancel_op{0};
  std::atomic<uint8_t> running{0};
  std::atomic<int32_t> depth{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<const char*> stage{nullptr};
};

// One unique column of the builder's table whose stored keys an implicit
// row batch keeps in memory.
struct InsertColumnLookup {
  uint16_t column = 0;
  uint8_t type = 0;
  uint8_t fold = 0;           // the column's exact bit (0x80)
  uint8_t id_probe_used = 0;  // the id column: probed through the page id ranges
  uint8_t manual_id = 0;      // the id of a ZEQ_ID_MANUAL table: tested always
  UniqueKeySet keys;
};

inline constexpr uint32_t kInsertLookupColumns = 8;

// The in-memory unique keys of the table an implicit row batch fills.
struct InsertLookupState {
  uint8_t active = 0;
  uint16_t table_id = 0;
  uint8_t lookup_count = 0;
  InsertColumnLookup lookups[kInsertLookupColumns];
  uint8_t has_group = 0;
  UniqueKeySet group_keys;
  uint8_t* group_key_buffer = nullptr;  // accounted, kGroupKeyBufferBytes
  IdProbe id_probe;                     // the id column's page ranges at the batch's start
};

// The handle's current row (cell reads): a view into the reader page buffer.
struct CurrentRow {
  const uint8_t* row = nullptr;  // null: no current row
  uint64_t length = 0;
  uint16_t table_id = 0;
  // The table record the row was made current under, with its column array:
  // the handle's current_plan holds that table's cell places in the row's
  // page layout, so the getters skip the per-cell plan lookup. Null: no plan.
  const TableRecord* planned_table = nullptr;
  const ColumnRecord* planned_columns = nullptr;
};

// Which stored page the reader buffer holds, so that reading the next row
// of the same page decodes nothing: valid only while the page's catalog
// entry still names the same image (CRC and frame) in the same view.
struct ReaderPageKey {
  uint8_t valid = 0;
  uint32_t page = 0;
  uint32_t crc = 0;
  uint64_t frame_page = 0;
  uint8_t slot = 0;
  uint64_t change_count = 0;
};

// The figures of the last program run on the handle (zeq_dsl_last_program).
struct LastProgramFigures {
  int32_t transactions = 0;
  int32_t statements = 0;
  int64_t rows = 0;
};

struct DatabaseHandle {
  Database database;
  uint64_t change_count = 0;  // raised at every Database record installed
  uint64_t snapshot_budget = kDefaultSnapshotBudget;
  void* open_results = nullptr;  // no cursors exist yet
  std::mutex results_lock;
  uint8_t results_lock_ready = 1;
  RowBuilder builder;
  uint8_t* reader_page = nullptr;  // 256 KiB, accounted
  // Guards the reader page and the current row: a row read and a getter of
  // two threads never see a half-copied page. Taken inside the handle lock.
  std::mutex reader_lock;
  CurrentRow current;
  RowCellPlan current_plan;  // valid for current.planned_table only
  ReaderPageKey reader_key;
  // The page the current row lies in: reader_page, or a page of the shared
  // cache held by reader_lease (never freed nor changed while held), so that
  // a point read of a cached page copies nothing. Given back when another
  // page is read, at a new view and at close (release_reader_view).
  const uint8_t* reader_view = nullptr;
  SharedPageLease reader_lease;
  InsertLookupState lookups;  // the builder streak's keys; freed at settle
  // The stored pages' key filters the commit-time unique check keeps
  // between commits; each is used only while its page's catalog entry still
  // names the image it was built from. Freed at close.
  UniqueKeyCache unique_keys;
  TxnState txn;
  PageSource overlay;
  std::atomic<uint8_t> pending_batch{0};  // the builder's implicit row batch; read before the lock
  uint16_t last_insert_table = 0;
  uint32_t insert_streak = 0;
  int32_t last_error = 0;
  char message[kHandleMessageBytes] = {};
  uint8_t unique_enforced = 1;
  uint32_t temp_table_number = 0;
  char drop_queue[kDropQueueNames][kDropNameBytes] = {};
  uint8_t drop_queue_count = 0;
  int32_t internal_query_depth = 0;
  // Calls under way that plan a query and read none of its rows (explain):
  // statistics the planner asks for then are built at its first ask, as
  // no scan of the query's own comes after to earn a deferral.
  std::atomic<uint32_t> plans_only{0};
  HandleLock* lock = nullptr;
  std::recursive_mutex builder_lock;
  uint8_t builder_lock_ready = 1;
  int32_t zone_override = 0;
  uint8_t zone_override_set = 0;
  uint32_t call_depth = 0;
  int64_t seen_commit_time = 0;
  uint64_t session_id = 0;
  uint32_t session_slot = 0;
  OpenFileEntry* open_file = nullptr;
  uint8_t gate_held = 0;
  uint8_t writer_byte_held = 0;
  uint64_t seen_commit_stamp = 0;
  char* path = nullptr;  // accounted copy
  uint8_t snapshot_mode = 0;
  uint32_t refresh_interval_ms = kDefaultRefreshIntervalMs;
  std::atomic<uint64_t> last_check{0};
  uint8_t refresh_due = 0;
  uint8_t reader_lock_dropped = 0;
  uint16_t id_staging[kIdStagingTables] = {};
  uint32_t id_staging_count = 0;
  uint16_t locked_tables[kLockedTables] = {};
  uint32_t locked_table_count = 0;
  uint8_t locked_conflict = 0;  // a locked table changed under a reloaded view: the commit fails
  uint8_t open = 0;
  uint8_t read_only = 0;
  uint64_t query_budget = 0;
  // Reduce and group read plain columns a batch at a time; 0 runs every row
  // through the row path (the same answers).
  uint8_t column_path = 1;
  HandleServices services;  // handle_services.h: who fills it, who calls it
  OpState op;
  // The host's progress callback (0 stops the operation).
  int (*progress_callback)(void* user, const char* stage, uint64_t done, uint64_t total) = nullptr;
  void* progress_user = nullptr;
  uint8_t schema_changed = 0;
  // ---- into: the row cap of one into statement (0 none), whether rows were
  // left past it, and the query spill's mark that lets into name a tmpq- table.
  uint64_t into_row_cap = 0;
  uint8_t into_capped = 0;
  uint8_t into_spill_mark = 0;
  uint8_t into_spill_taken = 0;  // the spill's table name was taken meanwhile (another handle's leftover)
  SchemaScope scope;
  VersionPinSet snapshot_pins;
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
  // ---- Statement road: blocks freed when the outermost call ends (view
  // bodies), the view bodies fetched in this call, the last program's figures.
  void** deferred_frees = nullptr;  // accounted array of accounted blocks
  uint32_t deferred_count = 0;
  uint32_t deferred_capacity = 0;
  uint32_t view_bodies_fetched = 0;
  LastProgramFigures last_program;
  // What the last archive run moved; all 0 after a failed one.
  uint64_t archive_pages_moved = 0;
  uint64_t archive_rows_moved = 0;
  uint64_t archive_junctions_deleted = 0;
  // The names the last import or analysis stored (the loaders fill it),
  // and whose list it is: 0 none, 1 an analysis's, 2 a finished import's.
  ZeqImportNames import_names{};
  uint8_t import_names_from = 0;
};

// Gives back the cached page the current row may lie in; the view falls back
// to the handle's own buffer. Under the reader mutex, or with the handle no
// longer shared.
inline void release_reader_view(DatabaseHandle& h) {
  shared_page_release(&h.reader_lease);
  h.reader_view = h.reader_page;
}

// Memory relief for a call on the handle: when it consumes the raised
// pressure, the handle's statistics give back what their budget asks.
// True when it did.
inline bool handle_memory_relief(DatabaseHandle& h) {
  if (!memory_relief()) return false;
  if (h.services.stats_relieve != nullptr) h.services.stats_relieve(h.services.stats_manager);
  return true;
}

// ---- The reopen reserve ------------------------------------------------------------
//
// The rollback of a failed commit loads a fresh view of the file, and a
// rollback must not be refused for memory the write took meanwhile. So the
// bytes a fresh view costs are charged to the budget (charged only: nothing
// is allocated) when the write gate is taken, and given back just before the
// reload and whenever the gate goes.

// Notes what the view just loaded (not yet installed, or the handle's own)
// cost: the bytes charged since `before`, read before the load.
void note_view_cost(DatabaseHandle& handle, const Database& view, uint64_t before);
inline uint64_t view_cost_mark() { return memory_budget().in_use.load(std::memory_order_relaxed); }
// Charges the reserve unless it is held; false when the budget refuses it.
bool hold_reopen_reserve(DatabaseHandle& handle);
void give_back_reopen_reserve(DatabaseHandle& handle);

// ---- Allocation ----------------------------------------------------------------

// A zeroed handle with its allocation values; null when memory is refused.
DatabaseHandle* handle_alloc();
// Frees the block (the caller closed what it owns); nothing for null.
void handle_free(DatabaseHandle* handle);
inline bool handle_valid(const DatabaseHandle* handle) { return handle != nullptr && handle->open == 1; }

// Frees the key sets, buffer and id ranges of the builder streak's lookups
// and zeroes the state.
void free_insert_lookups(InsertLookupState& state);
// The builder streak's implicit batch ends (committed or rolled back): no
// batch pending, no streak, its lookups freed.
void end_insert_streak(DatabaseHandle& handle);

// The handle's process or session lease owner.
uint32_t handle_lease_owner(const DatabaseHandle& handle);
// The effective zone: the override when set, else the database's.
int32_t handle_zone_minutes(const DatabaseHandle& handle);

// ---- Errors --------------------------------------------------------------------

// Stores a code and a printf message (cut to 255 bytes; null or "" empty) and
// applies the sticky abort; nothing for an invalid handle. Answers -code.
int32_t store_error(DatabaseHandle* handle, ErrorCode code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The body of zeq_set_last_error: -code without storing for an invalid
// handle, -10001 for a negative or unknown code.
int32_t set_last_error(DatabaseHandle* handle, int32_t code, const char* message);
// Sets the sticky abort when the rule holds for the code.
void apply_sticky_abort(DatabaseHandle& handle, int32_t code);
bool is_aborting_code(int32_t code);
// The message to show: the handle's text, else the thread's for its code,
// else the catalogue's, else "an error code ZEQ does not know".
const char* last_error_text(const DatabaseHandle* handle, int32_t code);
// The full order of sources of zeq_last_error_message, the out-of-memory
// text formatted into the handle's message.
const char* last_error_message_impl(DatabaseHandle* handle);

// ---- Process-wide ---------------------------------------------------------------

void set_write_gate_timeout_ms(int32_t ms);
uint32_t write_gate_timeout_ms();
void set_last_open_error(int32_t code);
int32_t last_open_error();
// The out-of-memory text of the budget now, into the buffer (256 bytes).
void format_out_of_memory(char* buffer, uint32_t capacity);
const char* last_open_error_message_impl();

}  // namespace zeq
