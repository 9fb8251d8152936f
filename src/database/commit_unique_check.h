// The commit-time unique check: before a transaction's pages are written,
// every table it touched is checked as a whole. For each checked column (the
// unique columns while the handle enforces uniqueness, and the id column of
// a table whose writer gives the ids, always) and for the composite group,
// the keys of the rows the transaction rewrote and of the rows it added go
// into a key set, a repeat among them being a violation (10003 with its
// message); then the rows that stay as they were are looked up in that set,
// a key found being a violation too. A transaction that wrote no key reads
// no stored row.
//
// Rows numbered below a table's first new row number are old rows. An old row
// counts as rewritten in a column when its update entry says so. Under the
// id fast path the old rows are not read: the new ids, sorted, are looked up
// through the id ranges, each page whose range admits one of them read once,
// and a row found there counts only when it is an old row that is live in
// the transaction's own view; new rows are judged among themselves by the
// key set.
//
// Elsewhere the stored rows are met page by page. The handle keeps, per
// checked column and group, the key filter of each stored page image it has
// read (UniqueKeyCache), named by the page's catalog entry (CRC, frame and
// length): a page the transaction holds, or whose entry no longer names the
// image the filter was built from (this transaction, a rollback or another
// writer changed it), is read and its filter built again; any other page is
// read only when its filter admits one of the transaction's keys. So a commit
// of a few rows reads the pages it wrote and, after another writer's commit,
// the pages that writer changed, whatever the table's size.
//
// A fresh handle has no filters yet. When the layer that keeps the stored
// key indexes gives the cache a store (StoredIndexStore), a check asks it
// first: an index built by an earlier check, of this process or another,
// rules out the pages whose current catalog entry still names the image it
// was built from; pages it does not speak for are read. With more than a
// few such pages outside the transaction, a handle's first check reads
// every page plainly and hands their keys to the store, which builds the
// index anew.
//
// Invariants:
//  1. A filter is used only for the image it was built from: same page, CRC,
//     frame, stored length and row counts in the current catalog, no image of
//     the page in the transaction, the same database file and the same table
//     layout.
//  2. A filter holds the key of every live slot of its image, old row or not:
//     which slots count is judged against the transaction's row map only when
//     the page is read.
//  3. So is a stored index's word on a page: only while the page's catalog
//     entry names the image the index was built from and the transaction
//     holds no image of it; a store that cannot answer soundly answers
//     false and the pages are read.
//  4. The cache never fails a check: a filter that cannot be built or kept is
//     left out, and its page is read at the next check. The filters keep
//     within a sixteenth of the memory limit (kUniqueCacheMaxBytes without
//     one) and go with the handle.
//
// Pages come from the transaction when it holds them (the page source), else
// from the file into one reused work page.
//
// Threads: the committing thread, holding the handle exclusively; the cache
// belongs to the handle and is guarded by its lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "database/txn_records.h"
#include "table/page_source.h"
#include "table/unique_keys.h"

namespace zeq {

inline constexpr uint32_t kUniqueMessageBytes = 256;
inline constexpr uint32_t kCommitCheckMaxTables = 512;

// Names one stored page image: a filter or an index built from it is used
// only while the page's catalog entry still names the same image.
struct PageStamp {
  uint32_t page = 0;
  uint32_t crc = 0;
  uint64_t frame_page = 0;
  uint32_t stored_length = 0;
  uint8_t frame_slot = 0;
  uint32_t rows = 0;  // the entry's live and dead row counts
  uint32_t dead = 0;
};

// The key filter of one stored page image of a table, for one checked
// column or the group.
struct StoredPageFilter : PageStamp {
  PageKeyFilter filter;
};

// The column index that stands for the composite group.
inline constexpr uint16_t kUniqueGroupTarget = 0xFFFF;

// One checked column (or the group) of one table: its filters sorted by page
// and the layout they were built under.
struct StoredKeyIndex {
  uint16_t table_id = 0;
  uint16_t column = 0;
  uint64_t shape = 0;
  StoredPageFilter* pages = nullptr;  // accounted
  uint32_t page_count = 0;
  uint64_t bytes = 0;  // of the filters
};

// What a stored key index (kept beside the file, so that a fresh handle
// finds it) says of the transaction's keys: the page images it was built
// from, sorted by page, and per image whether one of the keys may be there.
struct StoredIndexAnswer {
  PageStamp* pages = nullptr;   // accounted
  uint8_t* may_hold = nullptr;  // accounted, one per page
  uint32_t count = 0;
};
void stored_index_answer_free(StoredIndexAnswer* answer);

// The keys of every live slot of the stored page images a plain check read,
// handed to the store so that later handles can rule those pages out: page
// i's key hashes are hashes[firsts[i]] up to hashes[firsts[i + 1]].
struct StoredKeysSeen {
  const PageStamp* pages = nullptr;
  uint32_t page_count = 0;
  const uint64_t* firsts = nullptr;  // page_count + 1
  const uint64_t* hashes = nullptr;
};

// Where the stored key indexes live, given with the handle's cache by the
// layer that keeps them (none: every first check reads its pages plainly).
// `lookup` answers false when no sound index of (table, target) under that
// layout is at hand; the check then reads every page it cannot rule out.
struct StoredIndexStore {
  void* user = nullptr;
  bool (*lookup)(void* user, uint16_t table, uint16_t target, uint64_t shape, const uint64_t* hashes, uint32_t count,
                 StoredIndexAnswer* out) = nullptr;
  void (*keep)(void* user, uint16_t table, uint16_t target, uint64_t shape, const StoredKeysSeen& seen) = nullptr;
};

// A transaction with more keys than this checks without the stored index.
inline constexpr uint32_t kStoredIndexMaxKeys = 4096;
// Stored images that changed since the index was built, and that the
// transaction does not hold, read from the file before the index is built
// anew.
inline constexpr uint32_t kStoredIndexStalePages = 2;

// Beyond this many bytes of filters (or a sixteenth of the memory limit)
// the check keeps no more of them.
inline constexpr uint64_t kUniqueCacheMaxBytes = uint64_t{512} << 20;

// The filters a handle keeps between its commits, for the file named by
// file_id.
struct UniqueKeyCache {
  uint64_t file_id = 0;
  StoredKeyIndex* indexes = nullptr;  // accounted
  uint32_t index_count = 0;
  uint32_t index_capacity = 0;
  uint64_t bytes = 0;
  // Checks this handle has run: the first reads every page plainly, since
  // building filters costs about as much again as that scan and a one-shot
  // process never commits a second time to use them.
  uint64_t checks = 0;
  // Pages the last check read whole, and pages it passed over on their
  // filters (what tests and benchmarks look at).
  uint64_t pages_read = 0;
  uint64_t pages_ruled_out = 0;
  // Checks of a column answered through a stored index, and full reads
  // whose keys were handed to the store (counted over the handle's life).
  uint64_t stored_index_used = 0;
  uint64_t stored_index_kept = 0;
  StoredIndexStore store;
};

void unique_cache_free(UniqueKeyCache* cache);

// What the check leaves for the handle: its code and message.
struct UniqueCheckReport {
  ErrorCode code = ErrorCode::none;
  char message[kUniqueMessageBytes] = {};
};

// 0, or -10003 (violation, with its message), -40002 (memory refused, no
// message), -10001 (more than 512 tables involved). `enforce` is the
// handle's unique-enforcement byte; `pages` answers the transaction's own
// image of a page, or none; `cache` is the handle's, or none (every stored
// page is then read).
int32_t check_unique_at_commit(Database& database, TxnState& txn, uint8_t enforce, const PageSource* pages,
                               UniqueCheckReport* report, UniqueKeyCache* cache = nullptr);

// "unique constraint violated on column '<name>': value already exists"
// into the 256-byte message; the length written.
uint32_t set_unique_violation_message(char* message, const TableRecord& table, uint16_t column);

// Sorts the update entries by table and row number, merging the entries of
// one row into one (masks and bytes or-ed).
void sort_update_checks(TxnState& txn);

// The transaction's image of a page when it holds one, else the page read
// into the work page (kept while *cached names it); null when it cannot be
// read.
const uint8_t* read_page_via_batch(FileRecord& file, const CatalogHolder& holder, const PageSource* pages,
                                   uint32_t page, uint8_t* work_page, uint32_t* cached);

// Finds a row's page (as read_page_via_batch does) and builds its group key
// into key_buffer (kGroupKeyBufferBytes); false when the row has no key or
// cannot be read.
bool row_key_via_batch(FileRecord& file, const CatalogHolder& holder, const PageSource* pages,
                       const TableRowMap& rowmap, uint64_t row, const TableRecord& table, uint8_t* work_page,
                       uint32_t* cached, uint8_t* key_buffer, uint32_t* key_length);

// A page source over the transaction's batch pages, newest first.
PageSource txn_batch_pages(TxnState& txn);

// A writer that added every row of a table created in the open transaction
// itself, each with its id present and above the id of the row before, says
// so just before it commits and withdraws the note straight after, whatever
// the commit answered. The ids then cannot repeat, so the id fast path takes
// them as distinct without reading the rows back. The note holds only while
// the table has no old rows and the transaction's row map of it still ends
// at `covered`; it belongs to the calling thread, one note at a time.
void note_rising_ids(const TxnState& txn, uint16_t table_id, uint64_t covered);
void withdraw_rising_ids();

}  // namespace zeq
