// The open database: a path turned into a Database record and back.
//
// create_database writes the three pages of a new file and commits its empty
// catalog; open_database opens an existing file read-write or read-only,
// attaches to a stable commit stamp, loads the current catalog copy and the
// schema pages, and decodes the schema; each table's row map is loaded from
// that catalog when the table is first used (database_load_rowmap);
// close_database lets go of everything in the right order. The record also
// owns the schema pages (where the serialised schema lives) and the plain
// database-level commit.
//
// What an open record holds: the file with a shared reader lock on the byte
// of its commit stamp (2^61 + stamp), so that writers elsewhere keep the
// frames of that version; the live catalog holder; the schema; up to 8192
// cached row maps, loaded on first use. The writer byte (2^62) is held by a record only while it
// writes: briefly by a read-write open, and by commit_database for the
// commit when the caller did not take it for the whole transaction.
//
// A table whose row map cannot be loaded (damaged or unreadable row-map
// pages, or a page of the kind its rows do not live on claimed for it) is
// remembered as damaged with its code when it is first used:
// database_rowmap answers 70001 for it, it is never given an empty map that a
// later save would write over its rows, and the other tables work as usual.
//
// Lazy loads: readers that share the handle may be the first to use a table
// at the same time, so a load, the append to the cache and the damage list
// change only under rowmap_mutex; the cache's count is published after the
// slot is written, so a lookup of an already loaded map takes no lock. A map
// is loaded at most once per record: the record is one snapshot (its commit
// stamp's reader lock keeps the pages it lists), and a newer commit comes in
// only as a new record.
//
// Ownership and moves: the record is plain data, moved by value into a handle
// or over an older record (reopen). Cached row maps point at the record's
// catalog failed byte and the cache's loader at the record, so whoever moves a
// record calls database_fix_pointers.
//
// Threads: open and create run on the caller's thread before the record is
// shared; afterwards the handle's lock rules apply (exclusive for commits,
// schema writes and close).
#pragma once

#include <cstdint>
#include <mutex>

#include "core/status.h"
#include "database/txn_records.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/rowmap_version.h"
#include "storage/shadow_commit.h"
#include "storage/snapshot.h"

namespace zeq {

inline constexpr uint32_t kOpenRetries = 40;
inline constexpr uint32_t kOpenRetrySleepMs = 5;
inline constexpr uint32_t kStampPasses = 64;
inline constexpr uint32_t kMaxSchemaPages = 1024;
inline constexpr uint32_t kWriterByteRetryMs = 5;
inline constexpr uint32_t kWriterByteWaitMs = 5000;  // a plain commit's wait for the writer byte

struct DamagedTable {
  uint16_t table_id = 0;
  ErrorCode code = ErrorCode::none;
};

struct Database {
  FileRecord file;
  FileHeader header;      // the in-memory header
  CatalogHolder catalog;  // the live catalog, frame map and file extent
  Schema schema;
  RowMapCache rowmaps;  // ids and row maps of the cached tables, filled from the front
  // Set by the transaction layer: its row-map pointers and their count, so
  // that dropping a row map from the cache clears the references to it.
  TableRowMap** txn_rowmaps = nullptr;
  uint32_t* txn_rowmap_count = nullptr;
  VersionPinSet* scope_pins = nullptr;   // while a scope is open
  VersionPinSet* recent_pins = nullptr;  // the set most recently begun
  uint8_t open = 0;
  uint8_t read_only = 0;
  CommitHook* commit_hook = nullptr;
  DamagedTable* damaged = nullptr;  // accounted; tables whose row map did not load
  uint32_t damaged_count = 0;
  std::mutex* rowmap_mutex = nullptr;  // accounted; the lazy loads and the damage list
  // Every table of the schema was tried at this schema version and table
  // count (0: not yet); set under the mutex.
  uint64_t all_rowmaps_loaded = 0;
  CommitTrack commit_track;  // the last commit; failed_after_flip refuses commits until reopened
};

// ---- Files --------------------------------------------------------------------

// Writes page 0, the empty catalog page at 1 and at 2, and syncs. Never
// replaces a file: an existing path gives 10003 with its name in the thread's
// last error. On failure nothing stays open.
Status create_database_file(const char* path, FileRecord* file, FileHeader* header);
// Opens with "rb+" / "rb" and reads and checks page 0. On failure nothing
// stays open.
Status open_file_read_write(const char* path, FileRecord* file, FileHeader* header);
Status open_file_read_only(const char* path, FileRecord* file, FileHeader* header);

// ---- Open, create, close --------------------------------------------------------

// How many more times open_database tries the file and page 0 after a
// failure that another try may cure (40 unless changed); answers the old
// count. Tools that open damaged files in bulk (the fuzz targets) set 0.
uint32_t set_open_retries(uint32_t retries);

// A new database with an empty catalog and schema, committed and open.
Status create_database(const char* path, Database* out);
// The whole open; on failure *out is closed (all zero).
//  - the file and page 0 are tried 41 times, 5 ms apart, while they fail with
//    anything but 10002, 40002 and 50002 (10010 for a missing file, 70001 for
//    a damaged header, 11101, 80002, 81102 as the header check gives them);
//  - a read-write open that gets the writer byte clears a leftover lease and
//    trims a file whose commit was interrupted (failures not reported);
//  - 31701 when the stamp is never confirmed, 70001 for damaged catalog or
//    schema pages, 81103 (message in the thread's last error) for a column
//    type this build does not store, 40002 when memory is refused.
Status open_database(const char* path, bool read_only, Database* out);
// Takes the shared reader lock of the header's commit stamp and confirms it
// against offset 132, re-reading page 0 while they differ; 31701 after 64
// passes, 50002 when the lock is refused.
Status wait_for_current_stamp(Database& database, FileHeader& header);
// Releases everything; a record that is not open is left alone.
void close_database(Database& database);
// Opens the file at path again (read-only when the record is), closes the old
// record and moves the new one in. On failure the old record stays as it was.
Status reopen_database_record(Database& database, const char* path);
// Re-points what refers into the record (the row maps' catalog failed byte)
// after it was moved.
void database_fix_pointers(Database& database);

// ---- Schema pages ---------------------------------------------------------------

// Reads and decodes the schema pages of a loaded catalog (kind 6, owner 0, in
// ascending order; the header's schema page when the catalog lists none).
Status read_schema_pages(FileRecord& file, const FileHeader& header, const CatalogHolder& holder, Schema* out);
// Serialises the schema into new kind-6 pages and frees the old ones; the
// header's schema page (written with the header at commit) becomes the first
// new page. 10007 when not open.
Status write_schema_pages(Database& database);

// ---- Row maps -----------------------------------------------------------------

// The code a table was remembered as damaged with; none when it is sound.
// A table not used yet has its map loaded first, so that its damage is known:
// 40002 when that load is refused for memory.
ErrorCode table_damage(const Database& database, uint16_t table_id);
// The damage known so far; loads nothing.
ErrorCode known_table_damage(const Database& database, uint16_t table_id);
// 70001 with its message in the thread's last error for a damaged table:
// every reader of a table without its row map answers this, never no rows.
// 40002 when the map of a table not used yet could not be loaded for want of
// memory; none for a sound table.
ErrorCode refuse_damaged_table(const Database& database, uint16_t table_id);
// Why a reader found no row map for a table: its damage (70001) or memory
// refused for the load (40002) when refuse_damaged_table says so, else
// not_found.
ErrorCode missing_rowmap_code(const Database& database, uint16_t table_id);
// A table's row map, opened from the record's catalog on its first use and
// cached, whole: null for a table the schema does not have, 70001
// (remembered) when the stored map or any of its ranges does not read, 40002
// when memory is refused or the cache is full. Safe from readers sharing the
// handle.
Outcome<TableRowMap*> database_load_rowmap(const Database& database, uint16_t table_id);
// The same for readers that ask the map for rows only (by row number, in row
// order): its ranges are read as they are asked for, and a damaged range
// answers its own readers only (see open_table_rowmap).
Outcome<TableRowMap*> database_open_rowmap(const Database& database, uint16_t table_id);
// Loads the map of every table of the schema that is not loaded yet (the
// damaged ones remembered), for contexts that take the cache as it stands;
// cheap once all are loaded. 40002 when memory is refused.
Status database_load_all_rowmaps(const Database& database);
// The cached row map of a table (made empty for a table that has none yet,
// and pinned into the active pin sets). 70001 for a damaged table, 10007 when
// not open, 40002 when the cache is full or memory is refused.
Outcome<TableRowMap*> database_rowmap(Database& database, uint16_t table_id);
// The same for a writer that appends: a stored map is opened, not read whole
// (its ranges are read as the changes reach them).
Outcome<TableRowMap*> database_append_rowmap(Database& database, uint16_t table_id);
// Releases a table's cached row map and removes it from the cache and from
// the transaction's row-map list.
void database_forget_table(Database& database, uint16_t table_id);
// Releases the cache and the damage list: every table's row map loads again
// from the catalog at its next use. 10007 when not open; 40002 when memory is
// refused.
Status reload_database_rowmaps(Database& database);
// Whether the row map changed since its last save.
bool rowmap_has_dirty_pages(const TableRowMap& rowmap);
// Saves every cached row map that covers rows and changed since its save, or
// whose last stored page does not carry its table's row-map length and next
// id (carry_rowmap_counters), then raises each table's row-map length to its
// covered count; a saved map carries it, so *schema_changed is set only for a
// length no stored page carries. The first failure stops it.
Status save_changed_rowmaps(Database& database, bool* schema_changed);

// ---- Commit ---------------------------------------------------------------------

// Commits the catalog and the header under the writer byte (taken here when
// the record does not hold it, waited for up to 5 s: 31701) with this
// process's lease owner. 30005 without writing anything when another record
// committed since this one's view was loaded. 10007 when not open, 20004 on a
// read-only record; after a commit that failed at or after its flip, the
// stored code until the record is reopened.
Status commit_database(Database& database);

}  // namespace zeq
