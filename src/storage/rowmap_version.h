// Row-map versions and table row maps: for each row number of a table, the
// page and slot that hold the row, and for each page the reverse list of
// which row sits in which slot, as reference-counted copy-on-write versions
// that snapshot readers pin.
//
// A RowMapVersion is a table of RowMapChunks of 21,845 entries (row number i
// in chunk i / 21,845 at position i % 21,845) plus PageRowRefs, sorted by
// page, in PageRecordChunks of up to 128 each, whose slot buffers
// (PageRefBuffer) carry counts of their own. A
// TableRowMap is the holder the table layer reads and changes; the open
// database caches one per table (RowMapCache). All versions of one table
// share a RowMapLockBlock.
//
// Invariants of copy-on-write:
//  1. An entry, a chunk or a slot buffer is written in place only when the
//     row map's version has one reference and that chunk or buffer has one
//     reference (rm_mut's fast path). Page records and the covered count are
//     changed only on a private version, a record only in a record chunk
//     with one reference (rowmap_record_mut).
//  2. Every other change copies first: the version (its two chunk tables)
//     once by rowmap_unshare, then each shared chunk by rm_mut, each shared
//     record chunk by rowmap_record_mut and each shared slot buffer by
//     rowmap_reserve_tables. A copy never changes what it copies from, so a
//     one-row commit copies a few chunks whatever the table's size.
//     A slot buffer counts the record chunks that name it, a chunk or a
//     record chunk the versions that hold it.
//  3. A version with more than one reference is frozen: its covered count,
//     chunks, page records and slot buffers stay as they are while anyone
//     else holds it. A pinned version reads unchanged until its last pin
//     goes, and outlives the row map it came from.
//  4. Reference counts of versions, chunks and slot buffers, the users of the
//     lock block, the pin list and the swap of a copied chunk or buffer
//     change only under the lock block's spin word; whoever takes a count to
//     0 frees the object under it. The lock block is freed by whoever drops
//     its last user, after releasing the word.
//  5. A copy that cannot be allocated never fails the changing call: rm_mut
//     hands out the zeroed scratch entry, and the row map's failed byte and
//     the catalog holder's failed byte are set, so the commit refuses with
//     40002 and the rollback clears them. Calls that answer a Status or a
//     bool report such a refusal and leave the map as it was. An append
//     refused so still counts its row, so the shared chunk's entry for it,
//     past every sharer's covered count, is cleared (the one write to a
//     shared chunk).
//  6. A pinned row map (a read-only view of a pinned version) is never
//     changed: doing so stops the process with "rm_mut on a pinned version";
//     releasing it only forgets the version, which belongs to the pin.
//  7. Entries at or past the covered count hold no defined bytes (a copied
//     chunk takes only the counted ones) and are never read; an entry is
//     written before the count grows over it.
//
// Threads: a row map changes only under the handle's exclusive lock. Pinned
// versions are read from any thread without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/memory.h"
#include "core/status.h"
#include "storage/catalog_version.h"

namespace zeq {

struct Schema;

// A chunk fills one page slot exactly: chunks come from the huge regions the
// decoded pages use, where a fresh 4 KiB page would cost a fault each.
inline constexpr uint32_t kRowMapChunkEntries = 21845;
inline constexpr uint32_t kRowMapNoPage = 0xFFFFFFFF;  // the row number has no row
inline constexpr uint32_t kRowMapPageEntries = 37448;  // row numbers per stored row-map page
inline constexpr uint32_t kPageRefsInitialSlots = 64;
inline constexpr uint32_t kPageRefsMaxSlots = 65536;
inline constexpr uint32_t kPageRecordChunkRecords = 128;
inline constexpr uint32_t kRowMapTableMinimum = 4;
inline constexpr uint32_t kRowMapDirtyInitialWords = 4;
// An empty map's room: none, its first chunk comes with its first row.
inline constexpr uint64_t kRowMapDefaultRoom = 0;
inline constexpr uint32_t kRowMapCacheSlots = 8192;
// Row numbers need at most 47 bits.
inline constexpr uint64_t kRowMapRowLimit = (uint64_t{1} << 47) - (kRowMapChunkEntries - 1);

// ---- Records ------------------------------------------------------------------

// In-memory entry; the stored 7-byte form drops the zero bytes.
struct RowMapEntry {
  uint8_t flag = 0;  // written as 0, carried through saves and loads
  uint8_t reserved[3] = {};
  uint32_t page = 0;  // kRowMapNoPage when the row number has no row
  uint16_t slot = 0;
  uint8_t reserved2[2] = {};
};
static_assert(sizeof(RowMapEntry) == 12);
static_assert(offsetof(RowMapEntry, page) == 4);
static_assert(offsetof(RowMapEntry, slot) == 8);

struct RowMapChunk {
  std::atomic<uint32_t> refs{1};
  RowMapEntry entries[kRowMapChunkEntries];
};
static_assert(sizeof(RowMapChunk) == kPageSlotBytes);
static_assert(offsetof(RowMapChunk, entries) == 4);
inline constexpr uint64_t kRowMapChunkBytes = sizeof(RowMapChunk);

// Header of a shared slot buffer; `capacity` u64 follow it, each the row
// number + 1 of the row in that slot, 0 when none.
struct PageRefBuffer {
  std::atomic<int32_t> refs{1};
  uint32_t capacity = 0;
};
static_assert(sizeof(PageRefBuffer) == 8);
inline uint64_t* page_ref_slots(PageRefBuffer* buffer) { return reinterpret_cast<uint64_t*>(buffer + 1); }
inline const uint64_t* page_ref_slots(const PageRefBuffer* buffer) {
  return reinterpret_cast<const uint64_t*>(buffer + 1);
}
inline constexpr uint64_t page_ref_buffer_bytes(uint32_t capacity) { return 8 + 8 * uint64_t{capacity}; }

struct PageRowRefs {
  uint32_t page = 0;
  int32_t used = 0;       // non-zero slots
  uint32_t capacity = 0;  // slots of the buffer, at most 65,536
  PageRefBuffer* references = nullptr;
};
static_assert(sizeof(PageRowRefs) == 24);

// A run of 1 to 128 consecutive page records shared by the versions that
// hold it; records at or past its count are zero. A record moving to another
// place changes the chunks it leaves and enters, not those between.
struct PageRecordChunk {
  std::atomic<uint32_t> refs{1};
  uint32_t count = 0;
  PageRowRefs records[kPageRecordChunkRecords];
};
static_assert(offsetof(PageRecordChunk, records) == 8);
inline constexpr uint64_t kPageRecordChunkBytes = sizeof(PageRecordChunk);

// A version's page records, sorted by page, read like an array: record i
// lies in the chunk c whose first index starts[c] is the last at or below i.
// Null (== nullptr) until its first record, and again once cleared.
struct PageRecordTable {
  PageRecordChunk** chunks = nullptr;
  uint32_t* starts = nullptr;  // per chunk, the index of its first record; the version's own
  uint32_t chunk_count = 0;
  uint32_t chunk_capacity = 0;
  // The chunk that holds record i (i below the record count).
  uint32_t chunk_of(uint32_t i) const {
    uint32_t low = 0;
    uint32_t high = chunk_count;
    while (high - low > 1) {
      const uint32_t mid = low + (high - low) / 2;
      if (starts[mid] <= i) {
        low = mid;
      } else {
        high = mid;
      }
    }
    return low;
  }
  const PageRowRefs& operator[](uint32_t i) const {
    const uint32_t c = chunk_count == 1 ? 0 : chunk_of(i);
    return chunks[c]->records[i - starts[c]];
  }
  // The same for a caller that reads one record again and again (a walk over
  // a page's slots): *hint names the chunk found last and is searched again
  // only when the table no longer has record i there.
  const PageRowRefs& at(uint32_t i, uint32_t* hint) const {
    uint32_t c = *hint;
    if (c >= chunk_count || starts[c] > i || i - starts[c] >= chunks[c]->count) {
      c = chunk_count == 1 ? 0 : chunk_of(i);
      *hint = c;
    }
    return chunks[c]->records[i - starts[c]];
  }
  bool operator==(std::nullptr_t) const { return chunks == nullptr; }
};

struct RowMapVersion;

// A version opened before its entries were read: each stored range (the row
// numbers of one stored row-map page) is read at its first use, the page
// records when a reverse lookup or a change other than an append first needs
// them. Ranges at or past range_count were never stored: their entries are
// the version's own. Every version has its record (its own range states);
// copies of one version share the filler, which belongs to the table layer
// and serialises the readers. A range's state turns to loaded (release) only
// after its chunks and entries are in place, and a chunk two versions share
// lies in ranges both have loaded, so a read never writes a shared chunk.
struct RowMapPartial {
  std::atomic<uint8_t>* ranges = nullptr;  // per stored range: kRangeLoaded once read
  uint32_t range_count = 0;
  uint32_t loaded = 0;  // ranges of this version read, under the filler's lock
  void* user = nullptr;
  // Reads range `range` into the version's chunks; the code of the failure.
  ErrorCode (*fill_range)(void* user, RowMapVersion& version, uint32_t range) = nullptr;
  // Every range, then the page records; clears version.records_pending on
  // success.
  ErrorCode (*fill_all)(void* user, RowMapVersion& version) = nullptr;
  void (*release)(void* user) = nullptr;
  // The record of a copy of the version: its range states as they are now,
  // the filler shared. Null when refused.
  RowMapPartial* (*clone)(void* user) = nullptr;
  // Per range the stored page that holds it, kRowMapNoPage while no version
  // has read the range; shared by the copies.
  const uint32_t* directory = nullptr;
};
inline constexpr uint8_t kRangeLoaded = 1;

struct RowMapVersion {
  std::atomic<int32_t> refs{1};  // the row map that has it, each pin, each copy in progress
  // Non-zero while some stored ranges are not yet read (see RowMapPartial);
  // covered is exact even then.
  std::atomic<uint8_t> partial{0};
  // Non-zero while the page records of such a version are not yet built.
  std::atomic<uint8_t> records_pending{0};
  RowMapPartial* partial_fill = nullptr;
  uint64_t covered = 0;  // row numbers 0 to covered - 1 have entries
  uint32_t chunk_count = 0;
  uint32_t chunk_capacity = 0;
  RowMapChunk** chunks = nullptr;
  PageRecordTable pages;    // sorted by page
  uint64_t references = 0;  // sum of the used counts
  uint32_t page_count = 0;
  int32_t pins = 0;  // under the spin word; on the pin list while above 0
  RowMapVersion* older = nullptr;
  RowMapVersion* newer = nullptr;
  uint64_t pin_stamp = 0;  // read by the versions report; set by whoever pins
  // The writer's own marks, which no reader uses: the token of the stored
  // page image a save last packed from this content (0: none), and the lowest
  // row number whose entry was written since (all ones: none). A copy takes
  // both, for it holds the same entries.
  uint64_t image_token = 0;
  uint64_t changed_from = ~uint64_t{0};
};

struct RowMapLockBlock {
  SpinWord spin{0};
  int32_t users = 1;  // row maps and pins; under the spin word
  RowMapVersion* oldest = nullptr;
  RowMapVersion* newest = nullptr;
};

// Called once when the row map is released (the watches' change capture).
using RowMapReleaseHook = void (*)(void* user);

struct TableRowMap {
  RowMapVersion* version = nullptr;
  RowMapLockBlock* lock_block = nullptr;
  uint8_t pinned = 0;                 // a read-only view of a pinned version
  uint8_t failed = 0;                 // a copy-on-write allocation failed
  uint8_t* catalog_failed = nullptr;  // the catalog holder's failed byte, set with ours
  RowMapEntry scratch;                // takes the writes that could not be placed
  uint64_t* dirty_words = nullptr;    // one bit per stored row-map page changed since the save
  uint32_t dirty_word_count = 0;
  uint8_t all_dirty = 0;             // the bitmap is not kept: every stored page counts as changed
  uint32_t* rowmap_pages = nullptr;  // catalog pages of kind 3 that store this map, in index order
  uint32_t rowmap_page_count = 0;
  uint32_t rowmap_page_capacity = 0;
  RowMapReleaseHook release_hook = nullptr;
  void* release_user = nullptr;  // the hook's user data (a ChangeCapture)
  // The table's next id as the save stamps it beside the covered count into
  // the catalog entry of the last stored page (rowmap_disk.h); 0: not known.
  uint64_t carried_next_id = 0;
};
static_assert(sizeof(TableRowMap) == 104);
static_assert(offsetof(TableRowMap, lock_block) == 8);
static_assert(offsetof(TableRowMap, catalog_failed) == 24);
static_assert(offsetof(TableRowMap, scratch) == 32);
static_assert(offsetof(TableRowMap, dirty_words) == 48);
static_assert(offsetof(TableRowMap, rowmap_pages) == 64);
static_assert(offsetof(TableRowMap, release_hook) == 80);

// Loads a table's stored map into the cache when it is first asked for (the
// open database's loader). Null when the table has no map to load; *refused
// is set when it has one that could not be loaded (damage, memory), which
// must never be taken for an empty table.
struct RowMapLoader {
  void* user = nullptr;
  TableRowMap* (*load)(void* user, uint16_t table_id, bool* refused) = nullptr;
};

// The open database's row-map cache: two parallel arrays of 8192 slots filled
// from the front. Maps are loaded on first use: a loader appends a slot and
// then publishes the count (release), so that readers who share the handle
// scan the slots below the count they read (acquire) without a lock. The
// slots at and past the count hold no defined bytes: an append writes its
// slot whole, a removal resets the slot it leaves.
struct RowMapCache {
  uint16_t* table_ids = nullptr;
  TableRowMap* rowmaps = nullptr;
  uint64_t count = 0;
  RowMapLoader loader;
};

// The published count of cached maps.
inline uint64_t rowmap_cache_count(const RowMapCache& cache) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(cache.count)).load(std::memory_order_acquire);
}
inline void rowmap_cache_publish(RowMapCache& cache, uint64_t count) {
  std::atomic_ref<uint64_t>(cache.count).store(count, std::memory_order_release);
}

// ---- Reading ------------------------------------------------------------------

// The entry of a row number of a partly read version, its range read first;
// null when that range cannot be read (the thread's last error says why).
const RowMapEntry* rowmap_get_partial(const RowMapVersion* version, uint64_t row);

// The entry of a row number, or null at or past the covered count (or, on a
// partly read version, when the row's stored range cannot be read: callers
// that must tell damage from a missing row ask rowmap_need_rows first).
inline const RowMapEntry* rowmap_get(const RowMapVersion* version, uint64_t row) {
  if (version == nullptr || row >= version->covered) return nullptr;
  if (version->partial.load(std::memory_order_acquire) != 0) return rowmap_get_partial(version, row);
  return &version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries];
}
inline const RowMapEntry* rowmap_get(const TableRowMap& rowmap, uint64_t row) {
  return rowmap_get(rowmap.version, row);
}
// Binary search of the page records: true when the page has one; *position
// is its index, or where it would go. A partly read version is read whole
// first; false when that fails.
bool rowmap_find_page(const RowMapVersion* version, uint32_t page, uint32_t* position);

// Reads the stored ranges of row numbers first .. end - 1 of a partly read
// version (nothing for a whole one): 70001 for a damaged range, 40002 when
// memory is refused (the range may load at a later try).
Status rowmap_need_rows(const RowMapVersion* version, uint64_t first, uint64_t end);
// Reads every range and the page records of a partly read version.
Status rowmap_need_all(const RowMapVersion* version);
inline bool rowmap_is_partial(const RowMapVersion* version) {
  return version != nullptr && version->records_pending.load(std::memory_order_acquire) != 0;
}
// Whether a partly read version holds stored range `range` (every range of a
// whole version, and every range that was never stored, counts as held).
inline bool rowmap_range_held(const RowMapVersion* version, uint64_t range) {
  const RowMapPartial* fill = version->partial_fill;
  if (version->partial.load(std::memory_order_acquire) == 0 || fill == nullptr || range >= fill->range_count) {
    return true;
  }
  return fill->ranges[range].load(std::memory_order_acquire) == kRangeLoaded;
}
// Reads the stored range that holds row number `row` into a partly read
// version, whether or not the row is covered yet (an append writes past the
// covered count): 70001 or 40002 as rowmap_need_rows.
Status rowmap_need_row_range(const RowMapVersion* version, uint64_t row);
// The rows of a partly read map whose entries name one of `pages` (sorted
// ascending), found from the last stored range back, each range read in its
// turn, until `expected` rows are found: a page's rows lie in the ranges that
// were written while it took rows, mostly the last ones. rows_out has room
// for `expected`; the count found comes back. False, with nothing to use,
// when a range cannot be read, when more than `expected` entries name the
// pages, or when every range was read and fewer did: the page records
// decide then.
bool rowmap_rows_on_pages(const RowMapVersion* version, const uint32_t* pages, uint32_t page_count, uint64_t expected,
                          uint64_t* rows_out);

// ---- Versions and the lock block ----------------------------------------------

// Frees a version whose references reached 0: its chunks and slot buffers
// lose one count each (freed at 0), then the tables and the version go.
void rowmap_version_release(RowMapVersion* version);
void rowmap_version_retain(RowMapLockBlock& block, RowMapVersion& version);
// One reference less under the block's spin word (without a block, the
// version is nobody else's); released at 0. Nothing for null.
void rowmap_version_drop(RowMapLockBlock* block, RowMapVersion* version);
// The caller holds block.spin. Insert puts the version at the newest end;
// remove takes it off. Neither touches counts.
void rowmap_pin_list_insert(RowMapLockBlock& block, RowMapVersion& version);
void rowmap_pin_list_remove(RowMapLockBlock& block, RowMapVersion& version);

// ---- The row map ----------------------------------------------------------------

// A fresh empty row map with room for n row numbers, its own lock block and
// version; with n = 0 the room is taken by the first row (rowmap_add_row
// reserves). 40002 when refused, *out then zero.
Status new_table_rowmap(uint64_t initial_room, TableRowMap* out);
// Releases a cached or pinned row map and leaves it zeroed, all dirty.
void release_rowmap(TableRowMap& rowmap);
// Sets the failed byte and the catalog holder's.
void rowmap_mark_failed(TableRowMap& rowmap);
inline void rowmap_set_release_hook(TableRowMap& rowmap, RowMapReleaseHook hook, void* user) {
  rowmap.release_hook = hook;
  rowmap.release_user = user;
}

// ---- Copy-on-write ----------------------------------------------------------------

// The current version made private (a partly read one is read whole first),
// or null when the copy or the read is refused (the row map is then
// unchanged).
RowMapVersion* rowmap_unshare(TableRowMap& rowmap);
// The same for the changes an append makes (new entries, the rows of a page
// that moved): a partly read version stays so, its copy sharing what it read
// and reading the rest at its own first use; its page records stay unbuilt.
RowMapVersion* rowmap_unshare_partial(TableRowMap& rowmap);
// A map without a page list whose version was read range by range takes the
// stored pages it was read from, so that a save writes back only the changed
// ones; a range no version has read yet is listed as kRowMapNoPage, a place
// rowmap_stored_page answers once the range is read. False when memory is
// refused.
bool rowmap_adopt_stored_pages(TableRowMap& rowmap);
// The stored page of listed range `index`: the listed one, or for a range
// listed before it was read, the page it was read from (kRowMapNoPage while
// unread).
uint32_t rowmap_stored_page(const TableRowMap& rowmap, uint32_t index);
// Chunks for n row numbers, on a private version (a partly read one stays
// so); false when refused or past 47 bits.
bool rowmap_reserve(TableRowMap& rowmap, uint64_t n);
// Slow path of rm_mut.
RowMapEntry* rm_mut_copy(TableRowMap& rowmap, uint64_t row);

// A writable entry for a row number inside the version's chunks (an appended
// row is written before the covered count grows). Never null: when a copy is
// refused or the row lies past the chunks, the failed bytes are set and the
// zeroed scratch entry comes back.
inline RowMapEntry* rm_mut(TableRowMap& rowmap, uint64_t row) {
  RowMapVersion* version = rowmap.version;
  if (rowmap.pinned == 0 && version != nullptr && row / kRowMapChunkEntries < version->chunk_count &&
      version->refs.load(std::memory_order_acquire) == 1 &&
      version->records_pending.load(std::memory_order_relaxed) == 0) {
    RowMapChunk* chunk = version->chunks[row / kRowMapChunkEntries];
    if (chunk->refs.load(std::memory_order_acquire) == 1) {
      if (row < version->changed_from) version->changed_from = row;
      return &chunk->entries[row % kRowMapChunkEntries];
    }
  }
  return rm_mut_copy(rowmap, row);
}
// Notes an entry written straight into a private chunk (see image_token).
inline void rowmap_note_changed(RowMapVersion& version, uint64_t row) {
  if (row < version.changed_from) version.changed_from = row;
}
// A token no image has had in this process.
uint64_t rowmap_next_image_token();
inline bool rm_is_scratch(const TableRowMap& rowmap, const RowMapEntry* entry) { return entry == &rowmap.scratch; }

// Removes the page record at `position` (one page's record) and answers the
// new record count; a refused copy sets the failed bytes and changes nothing.
uint32_t rowmap_remove_table(TableRowMap& rowmap, uint32_t position);
// The record at `position` of the row map's private version (unshare first),
// its record chunk made private; null when that copy is refused.
PageRowRefs* rowmap_record_mut(TableRowMap& rowmap, uint32_t position);
// The same record when its chunk is the version's alone already, else null.
inline PageRowRefs* rowmap_record_if_private(RowMapVersion& version, uint32_t position) {
  const uint32_t c = version.pages.chunk_of(position);
  PageRecordChunk* chunk = version.pages.chunks[c];
  if (chunk->refs.load(std::memory_order_acquire) != 1) return nullptr;
  return &chunk->records[position - version.pages.starts[c]];
}
// Inserts `record` (which brings its buffer's reference) at `position` of the
// private version's records; false, nothing changed, when refused.
bool rowmap_insert_record(TableRowMap& rowmap, uint32_t position, const PageRowRefs& record);
// Carries the record at `from` to index `to` of the records without it
// (renamed first, so that it sorts there); false, nothing moved, when a copy
// is refused.
bool rowmap_carry_record(TableRowMap& rowmap, uint32_t from, uint32_t to);
// Makes the record's slot buffer private and large enough for `slot`. The
// record must belong to the row map's private version (unshare first).
bool rowmap_reserve_tables(TableRowMap& rowmap, PageRowRefs& record, uint16_t slot);
// Drops every page record.
void rowmap_clear_page_refs(TableRowMap& rowmap);
// Gives `into` the version of `from` and releases `from`; `into` becomes all
// dirty. A version of `from` that others share is copied first, so that the
// one `into` keeps belongs to it alone.
void rowmap_take_over(TableRowMap& into, TableRowMap& from);
// Rebuilds the page records from the entries: the pages the entries name
// (neither 0 nor kRowMapNoPage), ascending, each with its slot-to-row
// references. 40002 when refused; when the version could not be made private
// the failed bytes are set too. 70001 when two rows name one slot. The map is
// unchanged on failure.
Status list_rowmap_pages(TableRowMap& rowmap);
// The same records for a version that has none yet (a partly read one whose
// every range is in), built in place. 40002 when refused, 70001 when two rows
// name one slot (nothing kept).
Status rowmap_add_page_records(RowMapVersion& version);

// Bytes held by the row map's pinned versions other than its current one
// (with a non-zero stamp, also other than those whose pin stamp - 1 is below
// it): a chunk's size for every chunk and record chunk held alone, 8 x
// capacity + 8 for every slot buffer such a record chunk holds alone, 8 a
// slot of the chunk table and 12 one of the record chunk table.
uint64_t rowmap_versions_bytes(const TableRowMap& rowmap, uint32_t* count, uint64_t stamp);

// ---- The cache ----------------------------------------------------------------

// Both arrays, zeroed; 40002 when refused (nothing kept).
Status rowmap_cache_init(RowMapCache& cache);
// Releases every cached row map; the arrays stay, zeroed.
void rowmap_cache_release_all(RowMapCache& cache);
// Releases everything and frees the arrays.
void rowmap_cache_free(RowMapCache& cache);

// Lets the database pin a row map created by the lookup into its active pin
// sets, so that a rollback knows the table had an empty map.
struct RowMapPinHook {
  void* user = nullptr;
  void (*pin_new)(void* user, uint16_t table_id, TableRowMap& rowmap) = nullptr;
};

// The row map the cache holds for a table, loaded through the cache's loader
// on first use (and given to it again while not read whole); null when the
// table has none (or its map could not be loaded: the loader's owner then
// knows why). Makes nothing.
TableRowMap* find_cached_rowmap(const RowMapCache& cache, uint16_t table_id);
// The row map the cache already holds, or null; loads nothing.
TableRowMap* find_loaded_rowmap(const RowMapCache& cache, uint16_t table_id);

// The cached row map of a table (loaded on first use), made empty when it
// has no stored one; null without cache arrays, with 8192 tables cached,
// when a stored map could not be loaded, or when refused.
TableRowMap* get_table_rowmap(RowMapCache& cache, uint16_t table_id, uint8_t* catalog_failed,
                              const RowMapPinHook& hook = RowMapPinHook{});

// What the reload needs of the open database record.
struct RowMapReload {
  uint8_t open = 0;
  RowMapCache* cache = nullptr;
  Schema* schema = nullptr;
  uint8_t* catalog_failed = nullptr;
  void* user = nullptr;
  // Loads one table's row map from the catalog into *out.
  Status (*load)(void* user, uint16_t table_id, uint64_t rowmap_length, TableRowMap* out) = nullptr;
};

// Releases the whole cache and loads every table's row map again, in schema
// order, setting each table's row-map length to the loaded covered count.
// 10007 when not open, 90001 without cache arrays or loader; a load refused
// for memory sets the catalog failed byte and answers 40002; any other load
// failure leaves that table out.
Status reload_table_rowmaps(const RowMapReload& reload);

}  // namespace zeq
