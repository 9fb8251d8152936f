// Catalog versions: the page catalog as reference-counted, copy-on-write
// versions, so that readers keep one consistent catalog while a writer
// changes it.
//
// A CatalogVersion is a table of CatalogChunks of 4096 entries each, plus a
// sorted index of its used entries by (kind, owner, page). Entry i lives in
// chunk i / 4096 at position i % 4096. The CatalogHolder is the live view of a
// database (or a read-only view inside a snapshot): its current version, the
// pin block it shares with every snapshot taken from it, and the writer's
// per-transaction state (owned and freed bitmaps, written-page log, scratch
// entry, failed byte), with the frame state of frames.h embedded.
//
// Invariants of copy-on-write:
//  1. An entry is written in place only when the holder's current version
//     has one reference and the entry's chunk has one reference: then no
//     other version, pin or holder can see it (cat_mut's fast path).
//  2. Every other change copies first: the version (chunk table and index)
//     once by catalog_unshare, then each shared chunk once by
//     catalog_chunk_mut. A copy never changes what it copies from, and takes
//     only the entries below the count: entries at and past the count hold
//     no defined bytes, and whatever raises the count writes them first.
//  3. A version with more than one reference is frozen: its entry count,
//     chunk table, chunks and index stay as they are for as long as anyone
//     else holds it. A pinned version therefore reads unchanged until its
//     last pin goes, whatever the writer does meanwhile.
//  4. Reference counts of versions and chunks, the pin list, the users of the
//     pin block and the swap of a copied chunk change only under the pin
//     block's spin word. Whoever takes a count to 0 frees the object, still
//     under that word; the pin block is freed by whoever drops its last user,
//     after releasing the word.
//  5. A copy that cannot be allocated never fails the change: cat_mut sets
//     the holder's failed byte and hands out the zeroed scratch entry, and
//     the version is left alone (its index and change counter included). The
//     commit refuses with 40002 while the byte is set; the rollback clears it.
//  6. An index that is not stale holds exactly the keys of the used entries,
//     ascending. A change that cannot keep it so marks it stale, and readers
//     of a stale index walk the entries instead. The rebuild fences before it
//     clears the stale byte, so a reader that sees it clear sees the keys.
//  7. Changing anything through a pinned (read-only) holder is a defect and
//     stops the process with "cat_mut on a pinned version".
//
// Threads: a live holder and its current version change only on the thread
// that holds the database handle exclusively. Pinned versions are read from
// any thread without a lock; only their counts move, under the spin word.
// The pin-list primitives here are the pieces the snapshot pins build on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "storage/catalog_entry.h"
#include "storage/frames.h"

namespace zeq {

inline constexpr uint32_t kCatalogChunkEntries = 4096;
inline constexpr uint32_t kCatalogMaxEntries = 67108864;
inline constexpr uint32_t kCatalogIndexInitialCapacity = 64;
inline constexpr uint32_t kCatalogBitmapInitialWords = 16;
inline constexpr uint32_t kCatalogChunkTableMinimum = 4;

// ---- Spin words ---------------------------------------------------------------

// An i32 taken by compare-and-swap from 0 to 1 in a loop without back-off and
// given back by storing 0. Held only for a few stores and frees.
using SpinWord = std::atomic<int32_t>;
static_assert(SpinWord::is_always_lock_free);
static_assert(sizeof(SpinWord) == 4);

inline void spin_lock(SpinWord& word) {
  for (;;) {
    int32_t expected = 0;
    if (word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}
inline void spin_unlock(SpinWord& word) { word.store(0, std::memory_order_release); }

class SpinGuard {
 public:
  explicit SpinGuard(SpinWord& word) : word_(word) { spin_lock(word_); }
  ~SpinGuard() { spin_unlock(word_); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinWord& word_;
};

// ---- Records ----------------------------------------------------------------

// Stamps that name what a chunk holds: every chunk made and every hand-out
// of a chunk or an entry for writing takes the next one, so a chunk whose
// stamp is one seen before still holds what it held then (the catalog copy
// write skips the copy pages whose chunks kept their stamps).
inline std::atomic<uint64_t> g_catalog_chunk_stamps{0};
inline uint64_t next_catalog_chunk_stamp() {
  return g_catalog_chunk_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct CatalogChunk {
  std::atomic<uint32_t> refs{1};  // versions whose chunk table holds this chunk
  uint64_t stamp = next_catalog_chunk_stamp();
  CatalogEntry entries[kCatalogChunkEntries];
};
static_assert(sizeof(CatalogChunk) == 327696);
static_assert(offsetof(CatalogChunk, stamp) == 8);
static_assert(offsetof(CatalogChunk, entries) == 16);
inline constexpr uint64_t kCatalogChunkBytes = sizeof(CatalogChunk);

struct CatalogVersion {
  // The holder that reads it, each pin, each copy in progress.
  std::atomic<int32_t> refs{1};
  int32_t pins = 0;  // under the spin word; on the pin list while above 0
  uint64_t first_pin_generation = 0;
  uint64_t last_pin_generation = 0;
  uint32_t entry_count = 0;
  uint32_t chunk_count = 0;     // chunks in use: chunk_count * 4096 >= entry_count
  uint32_t chunk_capacity = 0;  // slots of the chunk table
  CatalogChunk** chunks = nullptr;
  uint64_t* index = nullptr;  // ascending keys of the used entries
  uint32_t index_count = 0;
  uint32_t index_capacity = 0;
  uint64_t changes = 0;  // raised by every change of an entry's kind or owner
  std::atomic<uint8_t> index_stale{1};
  CatalogVersion* previous = nullptr;  // pin list neighbours, under the spin word
  CatalogVersion* next = nullptr;
  uint8_t expired = 0;  // given up by the snapshot budget; under the spin word
};

struct CatalogPinBlock {
  SpinWord spin{0};      // pin list, reference counts, chunk swaps
  SpinWord pin_lock{0};  // taken before spin while a version is pinned
  int32_t users = 1;     // the holder plus one per listed version; under spin
  // Advanced by every pin, under spin; the writer reads it to stamp the
  // frames it gives up.
  std::atomic<uint64_t> pin_generation{0};
  CatalogVersion* head = nullptr;  // oldest pinned version
  CatalogVersion* tail = nullptr;
  int32_t listed = 0;
};

// Accounted bit array over page numbers; grown from 16 words, doubling.
struct CatalogBitmap {
  uint64_t* words = nullptr;
  uint32_t word_count = 0;
};

// A data page written by the transaction, checked against the schema at
// commit.
struct WrittenPageItem {
  uint32_t page = 0;
  uint16_t table_id = 0;
  uint32_t row_width = 0;
  uint8_t text_levels[16] = {};
  uint8_t blob_bits[8] = {};
};
static_assert(sizeof(WrittenPageItem) == 36);

struct WrittenPageLog {
  WrittenPageItem* items = nullptr;  // accounted
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint8_t out_of_memory = 0;  // an item was lost: the commit refuses
};

struct CatalogHolder {
  CatalogVersion* current = nullptr;
  CatalogPinBlock* pin_block = nullptr;  // shared with the snapshots taken from it
  uint8_t pinned = 0;                    // a read-only view of a pinned version
  uint32_t first_free = 0;               // the search for a free entry starts here
  uint8_t failed = 0;                    // a copy-on-write allocation failed
  CatalogEntry scratch;                  // takes the writes that could not be placed
  CatalogBitmap owned;                   // created by this transaction since the last pin
  uint64_t owned_generation = 0;         // the pin generation the owned marks were made under
  CatalogBitmap freed;                   // freed by this transaction; not reused before commit
  uint8_t freed_failed = 0;              // a freed mark was lost: no entry counts as free
  uint8_t counts_open_txn = 0;           // this holder's handle has a transaction counted as open
  WrittenPageLog written;
  FrameHolder frames;
};

// ---- Reading ------------------------------------------------------------------

// The entry of a page, or null at or past the entry count. Safe on a pinned
// version from any thread.
inline const CatalogEntry* cat_get(const CatalogVersion* version, uint64_t page) {
  if (version == nullptr || page >= version->entry_count) return nullptr;
  return &version->chunks[page / kCatalogChunkEntries]->entries[page % kCatalogChunkEntries];
}
inline const CatalogEntry* cat_get(const CatalogHolder& holder, uint64_t page) { return cat_get(holder.current, page); }
inline uint32_t catalog_entry_count(const CatalogHolder& holder) {
  return holder.current != nullptr ? holder.current->entry_count : 0;
}

// ---- Versions and the pin block ----------------------------------------------

// refs 1, pins 0, index stale, a zeroed chunk table of `chunk_capacity` slots
// (none for 0); null when refused, with nothing left allocated.
CatalogVersion* new_catalog_version(uint32_t chunk_capacity);
// Frees a version whose references reached 0: one count of every chunk in use
// (a chunk at 0 is freed), the chunk table, the index, the version. Called
// by whoever dropped the last reference, under the spin word when the
// version was ever shared.
void catalog_version_release(CatalogVersion* version);
// One more reference, under the block's spin word.
void catalog_version_retain(CatalogPinBlock& block, CatalogVersion& version);
// One reference less under the block's spin word (without a block, the
// version is nobody else's); released at 0. Nothing for a null version.
void catalog_version_drop(CatalogPinBlock* block, CatalogVersion* version);

// A block with one user; null when refused.
CatalogPinBlock* catalog_pin_block_new();
// The caller holds block.spin for both. Append puts the version at the tail
// and adds one to listed and users; remove takes it off and subtracts one
// from both (the caller frees the block when users reached 0, after
// releasing the spin word).
void catalog_pin_list_append(CatalogPinBlock& block, CatalogVersion& version);
void catalog_pin_list_remove(CatalogPinBlock& block, CatalogVersion& version);

// ---- The holder's catalog fields ---------------------------------------------

// Whether a new holder's entries start zeroed, or are left for the caller to
// write, every one below the count, before anything reads them (the catalog
// load: its chunks' unused pages are never touched).
enum class EntryFill : uint8_t { zeroed, by_caller };

// A live holder with a fresh pin block, a fresh version and `entry_count`
// entries, zeroed unless the caller fills them; the frame fields are left
// alone. 41201 past 67,108,864 entries, 40002 when refused (nothing kept).
Status catalog_holder_init(CatalogHolder& holder, uint32_t entry_count, EntryFill fill = EntryFill::zeroed);
// Gives up the catalog fields: a pinned holder only forgets its version (it
// belongs to the pin); a live one drops its reference and its pin block user
// under the spin word, then frees its bitmaps and log. The frame fields are
// left to framemap_free.
void catalog_holder_release(CatalogHolder& holder);

// ---- Copy-on-write ------------------------------------------------------------

// The current version made private (copied when shared), or null when the
// copy is refused (the holder is then unchanged).
CatalogVersion* catalog_unshare(CatalogHolder& holder);
// Chunk `chunk` of the current version, owned by it alone (copied when
// shared); null when a copy is refused or the chunk is not in use.
CatalogChunk* catalog_chunk_mut(CatalogHolder& holder, uint32_t chunk);
// Slow path of cat_mut.
CatalogEntry* cat_mut_copy(CatalogHolder& holder, uint64_t page);

// A writable entry for a page inside the version's chunks (an appended entry
// is written before the entry count grows). Never null: when a copy is
// refused, or the page lies past the chunks, the failed byte is set and the
// zeroed scratch entry comes back.
inline CatalogEntry* cat_mut(CatalogHolder& holder, uint64_t page) {
  CatalogVersion* version = holder.current;
  if (holder.pinned == 0 && version != nullptr && page / kCatalogChunkEntries < version->chunk_count &&
      version->refs.load(std::memory_order_acquire) == 1) {
    CatalogChunk* chunk = version->chunks[page / kCatalogChunkEntries];
    if (chunk->refs.load(std::memory_order_acquire) == 1) {
      chunk->stamp = next_catalog_chunk_stamp();
      return &chunk->entries[page % kCatalogChunkEntries];
    }
  }
  return cat_mut_copy(holder, page);
}
inline bool cat_is_scratch(const CatalogHolder& holder, const CatalogEntry* entry) { return entry == &holder.scratch; }

// Makes the version private and gives it zeroed chunks for n entries (the
// entry count is the caller's). False when refused or past 67,108,864.
bool catalog_reserve(CatalogHolder& holder, uint64_t n);

// ---- Entries ------------------------------------------------------------------

// The one way to change an entry's kind or owner: keeps the freed bitmap, the
// frame and the index in step. Nothing for a page at or past the entry count
// or for the values the entry has.
void catalog_set_page_owner(CatalogHolder& holder, uint32_t page, uint8_t kind, uint16_t owner);
// Gives up a page's stored image (at once when this transaction created the
// page, else deferred with the current pin generation) and clears the
// entry's frame fields.
void catalog_release_frame(CatalogHolder& holder, uint32_t page);

// ---- The sorted index ---------------------------------------------------------

constexpr uint64_t catalog_index_key(uint8_t kind, uint16_t owner, uint32_t page) {
  return (uint64_t{kind} << 48) | (uint64_t{owner} << 32) | page;
}
// True when the current version has a valid index afterwards (copying the
// version first when it is shared). A pinned holder, a missing version or a
// refused allocation give false.
bool catalog_rebuild_index(CatalogHolder& holder);
// Position of the first key not below `key`; 0 without a version or keys.
uint32_t catalog_index_lower_bound(const CatalogHolder& holder, uint64_t key);
uint32_t catalog_version_lower_bound(const CatalogVersion* version, uint64_t key);

// Walks the pages of one kind and owner in ascending order: through the index
// when it is valid at the start, else over the entries. Kind 0 (free) always
// walks the entries. The version must not change during the walk; collect
// the pages first (catalog_list_pages) when they are to be changed.
struct CatalogPageCursor {
  const CatalogVersion* version = nullptr;
  uint64_t base = 0;      // the run's first possible key
  uint32_t position = 0;  // next index position, or next page to look at
  uint8_t kind = 0;
  uint16_t owner = 0;
  bool by_index = false;
};
void catalog_pages_begin(CatalogPageCursor& cursor, const CatalogVersion* version, uint8_t kind, uint16_t owner);
bool catalog_pages_next(CatalogPageCursor& cursor, uint32_t* page);
// Whether the owner has any page of the kind.
bool catalog_owns_pages(const CatalogVersion* version, uint8_t kind, uint16_t owner);
// The same pages in an accounted array (mem_free it; null when none). 40002
// when refused.
Status catalog_list_pages(const CatalogVersion* version, uint8_t kind, uint16_t owner, uint32_t** pages,
                          uint32_t* count);

// ---- The versions report ------------------------------------------------------

// Bytes held by the versions on the pin list other than the holder's current
// one (and, when asked, other than expired ones): per version, a chunk's
// accounted size for every chunk it holds alone, plus 8 bytes a slot of its
// index and of its chunk table. The versions counted go to *count when given.
uint64_t catalog_versions_bytes(const CatalogHolder& holder, uint32_t* count, bool skip_expired);

// ---- Bitmaps ------------------------------------------------------------------

bool catalog_bitmap_test(const CatalogBitmap& bitmap, uint64_t bit);
// False when the array could not grow to cover the bit (nothing marked).
bool catalog_bitmap_set(CatalogBitmap& bitmap, uint64_t bit);
void catalog_bitmap_clear(CatalogBitmap& bitmap);  // zeroes the words, keeps the array

// The owned marks, as the writer sees them: a pin taken since they were made
// (the block's generation moved) lets a reader see those pages, so the marks
// are dropped here, on the writer's side, before they are asked or added to.
// Pins never touch them.
bool catalog_page_owned(CatalogHolder& holder, uint64_t page);
void catalog_mark_owned(CatalogHolder& holder, uint64_t page);
void catalog_bitmap_free(CatalogBitmap& bitmap);

}  // namespace zeq
