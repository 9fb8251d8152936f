/*
 * Holds the catalog in memory as a version: a table of counted chunks of entries, with an optional
 * sorted index over them, changed by copy-on-write. A change goes through a holder, which first
 * gets a version of its own and then a private copy of the touched chunk, so whoever still refers
 * to the old version keeps reading the old entries. The index is a shortcut: when it cannot be
 * kept in step it is marked stale, and page searches walk the entries until a rebuild. The pin
 * block ties holders and listed versions together; its spin lock covers reference moves, and its
 * generation decides whether a given-up frame is released at once or deferred.
 */
#include "storage/catalog_version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "platform/file.h"

namespace zeq {
namespace {

// Both callers test the holder's pinned byte before they touch anything, so a change through a
// pinned holder ends the process with the catalog still unaltered.
[[noreturn]] void catalog_defect(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

constexpr const char* kPinnedChange = "cat_mut on a pinned version";

CatalogChunk* new_chunk() {
  void* block = mem_alloc(sizeof(CatalogChunk));
  if (block == nullptr) return nullptr;
  return new (block) CatalogChunk;  // zeroed entries, one reference
}

// One reference and entries as the allocator left them: the caller writes
// each before it counts it.
CatalogChunk* new_unfilled_chunk() {
  void* block = mem_alloc(sizeof(CatalogChunk));
  if (block == nullptr) return nullptr;
  auto* chunk = static_cast<CatalogChunk*>(block);
  // The chunk's constructor is not run, for it would zero the entries. Each field besides the
  // entries must therefore be set by hand here, and a field added to the chunk needs its own line.
  new (&chunk->refs) std::atomic<uint32_t>(1);
  chunk->stamp = next_catalog_chunk_stamp();
  return chunk;
}

void free_chunk(CatalogChunk* chunk) {
  chunk->~CatalogChunk();
  mem_free(chunk);
}

// One count of a chunk less; frees it at 0.
void drop_chunk(CatalogChunk* chunk) {
  // fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
  // The release half hands over this thread's accesses and the acquire half lets the freeing
  // thread see those of all the others before the memory goes.
  if (chunk != nullptr && chunk->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_chunk(chunk);
}

void drop_version_ref(CatalogVersion* version) {
  if (version != nullptr && version->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    catalog_version_release(version);
  }
}

// Grows the chunk table to at least `needed` slots: 4, or twice the old,
// doubled until it suffices. New slots are zero.
bool grow_chunk_table(CatalogVersion& version, uint64_t needed) {
  if (needed <= version.chunk_capacity) return true;
  // Doubling keeps repeated appends cheap. With 4 slots and 9 needed, the capacity starts at 8 and
  // goes to 16.
  uint64_t capacity = version.chunk_capacity < kCatalogChunkTableMinimum ? kCatalogChunkTableMinimum
                                                                         : uint64_t{version.chunk_capacity} * 2;
  while (capacity < needed) capacity *= 2;
  if (capacity > UINT32_MAX) return false;
  auto* grown = static_cast<CatalogChunk**>(mem_realloc(version.chunks, capacity * sizeof(CatalogChunk*)));
  // The version's table pointer and capacity are changed only after this test, so a refusal leaves
  // the version as it was.
  if (grown == nullptr) return false;
  std::memset(grown + version.chunk_capacity, 0, (capacity - version.chunk_capacity) * sizeof(CatalogChunk*));
  version.chunks = grown;
  version.chunk_capacity = static_cast<uint32_t>(capacity);
  return true;
}

// The index no longer matches the entries; readers walk the entries.
void mark_index_stale(CatalogVersion& version) { version.index_stale.store(1, std::memory_order_release); }

bool index_valid(const CatalogVersion& version) {
  return version.index != nullptr && version.index_stale.load(std::memory_order_acquire) == 0;
}

void clear_frame_fields(CatalogEntry& entry) {
  entry.frame_page = 0;
  entry.slot = 0;
  entry.size_class = 0;
  entry.compressed = 0;
  entry.stored_length = 0;
  entry.stride = 0;
}

// Keeps the index in step with a change of page's key from (f, g) to (k, t).
void index_replace_key(CatalogVersion& version, uint32_t page, uint8_t f, uint16_t g, uint8_t k, uint16_t t) {
  // A stale index is left alone, since patching a few keys would not make it match again;
  // catalog_rebuild_index builds it anew from the entries.
  if (version.index_stale.load(std::memory_order_relaxed) != 0) return;
  if (version.index == nullptr) {
    mark_index_stale(version);
    return;
  }
  // Free entries have no key. So a page taken into use only inserts, a page given up only removes,
  // and a change of kind or owner between two used states does both.
  if (f != kPageKindFree) {
    uint64_t old_key = catalog_index_key(f, g, page);
    uint32_t at = catalog_version_lower_bound(&version, old_key);
    // A missing old key shows that the index and the entries already disagree, so the index is
    // given up rather than edited further.
    if (at >= version.index_count || version.index[at] != old_key) {
      mark_index_stale(version);
      return;
    }
    std::memmove(version.index + at, version.index + at + 1, (version.index_count - at - 1) * sizeof(uint64_t));
    --version.index_count;
  }
  if (k != kPageKindFree) {
    if (version.index_count == version.index_capacity) {
      uint64_t capacity = std::max<uint64_t>(kCatalogIndexInitialCapacity, uint64_t{version.index_capacity} * 2);
      auto* grown = capacity > UINT32_MAX
                        ? nullptr
                        : static_cast<uint64_t*>(mem_realloc(version.index, capacity * sizeof(uint64_t)));
      // By now the old key may already be gone, which leaves the page without any key. Marking the
      // index stale keeps searches from missing that page.
      if (grown == nullptr) {
        mark_index_stale(version);
        return;
      }
      version.index = grown;
      version.index_capacity = static_cast<uint32_t>(capacity);
    }
    uint64_t new_key = catalog_index_key(k, t, page);
    // The place is looked up after the removal above, which may have shifted the keys by one; a
    // position found earlier could break the sort order.
    uint32_t at = catalog_version_lower_bound(&version, new_key);
    std::memmove(version.index + at + 1, version.index + at, (version.index_count - at) * sizeof(uint64_t));
    version.index[at] = new_key;
    ++version.index_count;
  }
}

}  // namespace

// ---- Versions and the pin block ----------------------------------------------

CatalogVersion* new_catalog_version(uint32_t chunk_capacity) {
  // With a capacity of 0 no table is allocated, and grow_chunk_table makes one at the first
  // reservation. A refusal at either step leaves nothing allocated.
  CatalogVersion* version = mem_new<CatalogVersion>();
  if (version == nullptr) return nullptr;
  if (chunk_capacity > 0) {
    version->chunks = static_cast<CatalogChunk**>(mem_alloc(uint64_t{chunk_capacity} * sizeof(CatalogChunk*)));
    if (version->chunks == nullptr) {
      mem_delete(version);
      return nullptr;
    }
    std::memset(version->chunks, 0, uint64_t{chunk_capacity} * sizeof(CatalogChunk*));
    version->chunk_capacity = chunk_capacity;
  }
  return version;
}

// Gives back one reference of each chunk, so chunks shared with another version live on. It can
// run while the pin block's spin lock is held (catalog_version_drop does so), hence nothing in
// here may take that lock.
void catalog_version_release(CatalogVersion* version) {
  if (version == nullptr) return;
  for (uint32_t i = 0; i < version->chunk_count; ++i) drop_chunk(version->chunks[i]);
  mem_free(version->chunks);
  mem_free(version->index);
  mem_delete(version);
}

void catalog_version_retain(CatalogPinBlock& block, CatalogVersion& version) {
  SpinGuard guard(block.spin);
  version.refs.fetch_add(1, std::memory_order_relaxed);
}

void catalog_version_drop(CatalogPinBlock* block, CatalogVersion* version) {
  if (version == nullptr) return;
  if (block == nullptr) {
    drop_version_ref(version);
    return;
  }
  SpinGuard guard(block->spin);
  drop_version_ref(version);
}

CatalogPinBlock* catalog_pin_block_new() { return mem_new<CatalogPinBlock>(); }

// Takes no lock itself: catalog_versions_bytes walks this list under the block's spin lock, so the
// caller must hold that lock. A listed version counts as a user of the block, which keeps
// catalog_holder_release from deleting the block while versions are still listed.
void catalog_pin_list_append(CatalogPinBlock& block, CatalogVersion& version) {
  version.previous = block.tail;
  version.next = nullptr;
  if (block.tail != nullptr) {
    block.tail->next = &version;
  } else {
    block.head = &version;
  }
  block.tail = &version;
  ++block.listed;
  ++block.users;
}

// Only unlinks: the version's reference stays with the caller, and so does deleting the block once
// users reaches 0. Both counts go down without a check that the version was linked, so call it
// once for each append.
void catalog_pin_list_remove(CatalogPinBlock& block, CatalogVersion& version) {
  if (version.previous != nullptr) {
    version.previous->next = version.next;
  } else if (block.head == &version) {
    block.head = version.next;
  }
  if (version.next != nullptr) {
    version.next->previous = version.previous;
  } else if (block.tail == &version) {
    block.tail = version.previous;
  }
  version.previous = nullptr;
  version.next = nullptr;
  --block.listed;
  --block.users;
}

// ---- The holder's catalog fields ---------------------------------------------

namespace {

// Makes room for n entries without changing the entry count. When a chunk is refused midway, those
// already added stay counted in chunk_count, so a later call goes on from there and a release
// frees them.
bool reserve_chunks(CatalogHolder& holder, uint64_t n, EntryFill fill) {
  if (n > kCatalogMaxEntries) return false;
  CatalogVersion* version = catalog_unshare(holder);
  if (version == nullptr) return false;
  uint64_t needed = (n + kCatalogChunkEntries - 1) / kCatalogChunkEntries;
  if (needed <= version->chunk_count) return true;
  if (!grow_chunk_table(*version, needed)) return false;
  while (version->chunk_count < needed) {
    CatalogChunk* chunk = fill == EntryFill::zeroed ? new_chunk() : new_unfilled_chunk();
    if (chunk == nullptr) return false;
    version->chunks[version->chunk_count++] = chunk;
  }
  return true;
}

}  // namespace

Status catalog_holder_init(CatalogHolder& holder, uint32_t entry_count, EntryFill fill) {
  if (entry_count > kCatalogMaxEntries) return status_of(ErrorCode::file_size_limit);
  CatalogPinBlock* block = catalog_pin_block_new();
  if (block == nullptr) return status_of(ErrorCode::out_of_memory);
  CatalogVersion* version = new_catalog_version(0);
  if (version == nullptr) {
    mem_delete(block);
    return status_of(ErrorCode::out_of_memory);
  }
  // The holder is filled in before anything is reserved, because reserve_chunks works through it:
  // pinned must be 0 or catalog_unshare aborts, and catalog_holder_release needs these fields to
  // clean up after a refusal.
  holder.current = version;
  holder.pin_block = block;
  holder.pinned = 0;
  holder.first_free = 0;
  holder.failed = 0;
  holder.scratch = CatalogEntry{};
  holder.owned = CatalogBitmap{};
  holder.freed = CatalogBitmap{};
  holder.freed_failed = 0;
  holder.written = WrittenPageLog{};
  if (!reserve_chunks(holder, entry_count, fill)) {
    catalog_holder_release(holder);
    return status_of(ErrorCode::out_of_memory);
  }
  // Counted only once the chunks exist, for walks over the entries trust this count and look up a
  // chunk for each page below it.
  holder.current->entry_count = entry_count;
  if (fill == EntryFill::by_caller) {
    // The caller writes every entry below the count at once: their pages are
    // faulted in by one call rather than one fault each.
    for (uint32_t c = 0; c < holder.current->chunk_count; ++c) {
      const uint64_t first = uint64_t{c} * kCatalogChunkEntries;
      if (first >= entry_count) break;
      const uint64_t n = entry_count - first < kCatalogChunkEntries ? entry_count - first : kCatalogChunkEntries;
      platform::prefault_for_write(holder.current->chunks[c]->entries, n * sizeof(CatalogEntry));
    }
  }
  return status_ok();
}

// A pinned holder leaves the version reference and the pin block alone and just resets its fields.
// A live one gives up both, and the block goes with its last user.
void catalog_holder_release(CatalogHolder& holder) {
  if (holder.pinned == 0) {
    CatalogPinBlock* block = holder.pin_block;
    if (block != nullptr) {
      bool last_user = false;
      {
        SpinGuard guard(block->spin);
        drop_version_ref(holder.current);
        last_user = --block->users == 0;
      }
      // Deleted after the guard's scope has ended, because the guard still has to unlock a spin
      // lock that lies inside the block.
      if (last_user) mem_delete(block);
    } else {
      drop_version_ref(holder.current);
    }
  }
  catalog_bitmap_free(holder.owned);
  catalog_bitmap_free(holder.freed);
  mem_free(holder.written.items);
  holder.current = nullptr;
  holder.pin_block = nullptr;
  holder.pinned = 0;
  holder.first_free = 0;
  holder.failed = 0;
  holder.scratch = CatalogEntry{};
  holder.freed_failed = 0;
  holder.written = WrittenPageLog{};
}

// ---- Copy-on-write ------------------------------------------------------------

CatalogVersion* catalog_unshare(CatalogHolder& holder) {
  // Answers a version that this holder alone refers to. The copy is shallow: it gets its own chunk
  // table and index but shares the chunks, which catalog_chunk_mut copies one by one as they are
  // written. Null means memory was refused, with the holder still on the old version.
  if (holder.pinned != 0) catalog_defect(kPinnedChange);
  CatalogVersion* old = holder.current;
  if (old == nullptr) return nullptr;
  // The acquire pairs with the release in drop_version_ref: if another thread has just given up
  // its reference, its reads are over before this holder changes the version in place.
  if (old->refs.load(std::memory_order_acquire) == 1) return old;

  CatalogVersion* copy = new_catalog_version(old->chunk_capacity);
  if (copy == nullptr) return nullptr;
  copy->entry_count = old->entry_count;
  copy->chunk_count = old->chunk_count;
  copy->changes = old->changes;
  // The copy starts out stale and is cleared only once the keys have been copied. A refused index
  // is no failure, since searches then walk the entries.
  copy->index_stale.store(1, std::memory_order_relaxed);
  if (index_valid(*old)) {
    // At least one slot, so that an empty but valid index still gets a non-null block; index_valid
    // takes a null pointer for no index.
    uint64_t capacity = std::max<uint32_t>(old->index_count, 1);
    copy->index = static_cast<uint64_t*>(mem_alloc(capacity * sizeof(uint64_t)));
    if (copy->index != nullptr) {
      std::memcpy(copy->index, old->index, uint64_t{old->index_count} * sizeof(uint64_t));
      copy->index_count = old->index_count;
      copy->index_capacity = static_cast<uint32_t>(capacity);
      copy->index_stale.store(0, std::memory_order_relaxed);
    }
  }

  {
    // The copy shares every chunk; the holder's reference moves to the copy.
    CatalogPinBlock* block = holder.pin_block;
    if (block != nullptr) spin_lock(block->spin);
    for (uint32_t i = 0; i < old->chunk_count; ++i) {
      copy->chunks[i] = old->chunks[i];
      // Each chunk is counted for the copy before the old version is dropped. If the old version's
      // other references went away meanwhile, that drop frees it and takes one count off each
      // chunk, which would otherwise free chunks the copy points to.
      copy->chunks[i]->refs.fetch_add(1, std::memory_order_relaxed);
    }
    drop_version_ref(old);
    if (block != nullptr) spin_unlock(block->spin);
  }
  holder.current = copy;
  return copy;
}

// Gives the chunk ready for writing, copying it when another version still refers to it. Since
// unsharing a version shares its chunks, the first write to a chunk after that copies it and later
// ones take the short way.
CatalogChunk* catalog_chunk_mut(CatalogHolder& holder, uint32_t chunk) {
  CatalogVersion* version = catalog_unshare(holder);
  if (version == nullptr || chunk >= version->chunk_count) return nullptr;
  CatalogChunk* shared = version->chunks[chunk];
  if (shared->refs.load(std::memory_order_acquire) == 1) {
    // A new stamp even when nothing is copied: write_catalog_copy skips pages whose chunks kept
    // their stamps, so a change without one would not reach the file. For the same reason, do not
    // write through an entry pointer kept from before a catalog write.
    shared->stamp = next_catalog_chunk_stamp();
    return shared;
  }

  // Only the counted entries are copied: nothing reads past the count, and
  // every growth writes an entry before it counts it (a loaded catalog leaves
  // its last chunk's tail unfilled alike). A small catalog's one chunk is
  // mostly such a tail, and each transaction copies it.
  CatalogChunk* copy = new_unfilled_chunk();
  if (copy == nullptr) return nullptr;
  const uint64_t first = uint64_t{chunk} * kCatalogChunkEntries;
  // The test keeps the subtraction from wrapping below 0: a chunk reserved wholly past the count
  // copies nothing, and a full one copies kCatalogChunkEntries.
  const uint64_t counted = version->entry_count > first ? version->entry_count - first : 0;
  const uint64_t live = counted < kCatalogChunkEntries ? counted : kCatalogChunkEntries;
  std::memcpy(copy->entries, shared->entries, live * sizeof(CatalogEntry));
  CatalogPinBlock* block = holder.pin_block;
  if (block != nullptr) spin_lock(block->spin);
  // Dropping the old chunk can leave a pinned version as its sole owner, which changes what
  // catalog_versions_bytes adds up; hence the lock around the drop and the swap of the slot.
  drop_chunk(shared);
  version->chunks[chunk] = copy;
  if (block != nullptr) spin_unlock(block->spin);
  return copy;
}

// Does not answer null: when the entry cannot be had, the caller gets the scratch entry, its
// writes are lost, and the failed byte is the lasting sign of it. The bound is the chunk count and
// not the entry count, so a reserved entry can be filled before it is counted.
CatalogEntry* cat_mut_copy(CatalogHolder& holder, uint64_t page) {
  if (holder.pinned != 0) catalog_defect(kPinnedChange);
  CatalogVersion* version = holder.current;
  CatalogChunk* chunk = nullptr;
  if (version != nullptr && page / kCatalogChunkEntries < version->chunk_count) {
    chunk = catalog_chunk_mut(holder, static_cast<uint32_t>(page / kCatalogChunkEntries));
  }
  if (chunk == nullptr) {
    holder.failed = 1;
    // Zeroed at each failure, so a caller does not read back what an earlier failed change left
    // there.
    holder.scratch = CatalogEntry{};
    return &holder.scratch;
  }
  return &chunk->entries[page % kCatalogChunkEntries];
}

bool catalog_reserve(CatalogHolder& holder, uint64_t n) { return reserve_chunks(holder, n, EntryFill::zeroed); }

// ---- Entries ------------------------------------------------------------------

void catalog_set_page_owner(CatalogHolder& holder, uint32_t page, uint8_t kind, uint16_t owner) {
  // Changes an entry's kind and owner along with all that hangs on them: the frame, the freed
  // mark, the start of the free search, the change counter and the index. A page past the count is
  // ignored.
  if (holder.current == nullptr || page >= holder.current->entry_count) return;
  CatalogEntry* entry = cat_mut(holder, page);
  if (cat_is_scratch(holder, entry)) {
    // The version could not be made private: it may be shared, so neither its
    // index nor its counter may move. The commit refuses anyway.
    entry->kind = kind;
    entry->owner = owner;
    return;
  }
  CatalogVersion& version = *holder.current;
  // Read before the entry is overwritten, because index_replace_key needs the old pair to find the
  // old key.
  uint8_t old_kind = entry->kind;
  uint16_t old_owner = entry->owner;
  if (kind == old_kind && owner == old_owner) return;

  // Only a page that was in use and is not marked owned goes into the freed bitmap, which keeps
  // its entry from being handed out before the commit. If the bitmap cannot grow, the mark is lost
  // and freed_failed records that.
  if (kind == kPageKindFree && old_kind != kPageKindFree && !catalog_page_owned(holder, page)) {
    if (!catalog_bitmap_set(holder.freed, page)) holder.freed_failed = 1;
  }
  if (kind != kPageKindFree) {
    entry->kind = kind;
    entry->owner = owner;
  } else {
    catalog_release_frame(holder, page);  // the chunk is private: entry stays valid
    entry->kind = kPageKindFree;
    entry->owner = owner;
    // An entry waiting in the freed bitmap is not handed out before the
    // commit, which starts the search from the front again: stepping back for
    // it would make every later search of a large transaction walk the
    // entries in use once more.
    if (page < holder.first_free && !catalog_bitmap_test(holder.freed, page)) holder.first_free = page;
  }
  // Reached only for a real change, since setting the same kind and owner again returned above.
  ++version.changes;
  index_replace_key(version, page, old_kind, old_owner, kind, owner);
}

// Takes the frame away from an entry. A size class of 0 means there is none, and the fields are
// cleared at the end, so a second call for the same page does not release the frame twice.
void catalog_release_frame(CatalogHolder& holder, uint32_t page) {
  if (holder.current == nullptr || page >= holder.current->entry_count) return;
  CatalogEntry* entry = cat_mut(holder, page);
  if (!cat_is_scratch(holder, entry) && entry->size_class != 0) {
    FrameRef ref{entry->frame_page, entry->slot, entry->size_class};
    if (catalog_page_owned(holder, page)) {
      // Written by this transaction since the last pin: nobody can read it.
      FrameHolder& frames = holder.frames;
      // With a stale map nothing needs releasing: rebuild_frame_map works from the entries, and
      // this one no longer names the frame once its fields are cleared.
      if (frames.map_stale == 0 && ref.page != 0 && ref.page < frames.map.length) frame_release(frames.map, ref);
    } else {
      // The page is not marked owned, so a pinned version may still name this frame. It is
      // deferred together with the current pin generation, and retire_deferred_frames later turns
      // it into a retired entry.
      uint64_t generation = holder.pin_block != nullptr
                                ? holder.pin_block->pin_generation.load(std::memory_order_relaxed)
                                : 0;
      defer_frame(holder.frames, ref, generation);  // a refusal sets the list's failure byte
    }
  }
  clear_frame_fields(*entry);
}

// ---- Owned marks ------------------------------------------------------------------

namespace {

// Owned marks hold for one pin generation only. Marks made at generation 7 are wiped at the first
// test or mark after the counter reads 8, because a version pinned in between may show those pages
// to a reader.
void refresh_owned(CatalogHolder& holder) {
  if (holder.pin_block == nullptr) return;
  uint64_t generation = holder.pin_block->pin_generation.load(std::memory_order_acquire);
  if (generation == holder.owned_generation) return;
  catalog_bitmap_clear(holder.owned);
  holder.owned_generation = generation;
}

}  // namespace

bool catalog_page_owned(CatalogHolder& holder, uint64_t page) {
  refresh_owned(holder);
  return catalog_bitmap_test(holder.owned, page);
}

void catalog_mark_owned(CatalogHolder& holder, uint64_t page) {
  // Must come before the mark: otherwise the new bit would sit under the old generation and the
  // next test would wipe it with the rest.
  refresh_owned(holder);
  catalog_bitmap_set(holder.owned, page);  // a refused growth leaves the page unmarked: only new frames
}

// ---- The sorted index ---------------------------------------------------------

namespace {

// The keys come in ascending page order, so sorting them is a stable sort by
// kind and owner: three counting passes of a byte each, a pass that finds
// every key in one bucket skipped. False when the scratch is refused.
bool sort_index_keys(uint64_t* keys, uint32_t count) {
  // The page sits in the low 32 bits of a key, with owner and kind in the three bytes above. The
  // low half gets no pass, since the input is already in page order and each pass keeps the order
  // of equal bytes.
  auto* scratch = static_cast<uint64_t*>(mem_alloc(uint64_t{count} * sizeof(uint64_t)));
  if (scratch == nullptr) return false;
  uint64_t* from = keys;
  uint64_t* to = scratch;
  for (uint32_t shift = 32; shift < 56; shift += 8) {
    uint32_t starts[257] = {};
    // Counted one slot to the right, so that the running sums turn starts[b] into the first place
    // for byte b. For bytes 2, 0, 2 the sums give starts[0] = 0 and starts[2] = 1: the 0 goes to
    // place 0 and the two 2s to places 1 and 2, in their old order.
    for (uint32_t i = 0; i < count; ++i) ++starts[((from[i] >> shift) & 0xFF) + 1];
    // Looks at the first key, so the count must be at least 1; the caller passes 2 or more.
    if (starts[((from[0] >> shift) & 0xFF) + 1] == count) continue;
    for (uint32_t b = 1; b < 257; ++b) starts[b] += starts[b - 1];
    for (uint32_t i = 0; i < count; ++i) to[starts[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  // After an odd number of passes that moved keys, the sorted run lies in the scratch and has to
  // be copied back.
  if (from != keys) std::memcpy(keys, from, uint64_t{count} * sizeof(uint64_t));
  mem_free(scratch);
  return true;
}

}  // namespace

// True means searches can use the index. A pinned holder may use a valid index but not build one,
// so a stale index gives false there. False is no error for page cursors, which then walk the
// entries.
bool catalog_rebuild_index(CatalogHolder& holder) {
  if (holder.current != nullptr && index_valid(*holder.current)) return true;
  if (holder.pinned != 0) return false;
  CatalogVersion* version = catalog_unshare(holder);
  if (version == nullptr) return false;

  // Counted first so that the index has room before the second walk writes keys without checking
  // bounds.
  uint64_t used = 0;
  for (uint32_t page = 0; page < version->entry_count; ++page) {
    if (cat_get(version, page)->kind != kPageKindFree) ++used;
  }
  if (version->index == nullptr || version->index_capacity < used) {
    uint64_t capacity = version->index_capacity != 0 ? version->index_capacity : kCatalogIndexInitialCapacity;
    while (capacity < used) capacity *= 2;
    if (capacity > UINT32_MAX) return false;
    auto* grown = static_cast<uint64_t*>(mem_realloc(version->index, capacity * sizeof(uint64_t)));
    if (grown == nullptr) return false;
    version->index = grown;
    version->index_capacity = static_cast<uint32_t>(capacity);
  }
  uint32_t count = 0;
  for (uint32_t page = 0; page < version->entry_count; ++page) {
    const CatalogEntry* entry = cat_get(version, page);
    if (entry->kind != kPageKindFree) version->index[count++] = catalog_index_key(entry->kind, entry->owner, page);
  }
  version->index_count = count;
  // The fallback sorts in place without the scratch memory. The keys differ from one another, as
  // each holds its own page number, so both ways give the same order.
  if (count >= 2 && !sort_index_keys(version->index, count)) std::sort(version->index, version->index + count);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Cleared last and with release order: a thread that sees 0 through index_valid's acquire load
  // also sees the finished keys and their count.
  version->index_stale.store(0, std::memory_order_release);
  return true;
}

// Answers index_count when all keys are smaller, and 0 when there is no index, so callers must
// check the position before they read a key there.
uint32_t catalog_version_lower_bound(const CatalogVersion* version, uint64_t key) {
  if (version == nullptr || version->index == nullptr || version->index_count == 0) return 0;
  const uint64_t* begin = version->index;
  return static_cast<uint32_t>(std::lower_bound(begin, begin + version->index_count, key) - begin);
}

uint32_t catalog_index_lower_bound(const CatalogHolder& holder, uint64_t key) {
  return catalog_version_lower_bound(holder.current, key);
}

// The choice between index and walk is made once, here, and free pages are always walked because
// they have no keys. Do not change the version in place while a cursor runs: removing the key just
// returned moves the next one into its place, and the cursor would pass over it.
void catalog_pages_begin(CatalogPageCursor& cursor, const CatalogVersion* version, uint8_t kind, uint16_t owner) {
  cursor = CatalogPageCursor{};
  cursor.version = version;
  cursor.kind = kind;
  cursor.owner = owner;
  cursor.base = catalog_index_key(kind, owner, 0);
  if (version == nullptr) return;
  cursor.by_index = kind != kPageKindFree && index_valid(*version);
  if (cursor.by_index) cursor.position = catalog_version_lower_bound(version, cursor.base);
}

bool catalog_pages_next(CatalogPageCursor& cursor, uint32_t* page) {
  const CatalogVersion* version = cursor.version;
  if (version == nullptr) return false;
  if (cursor.by_index) {
    if (cursor.position >= version->index_count) return false;
    uint64_t key = version->index[cursor.position];
    // The base is the key of page 0, so this kind and owner span base to base + 0xFFFFFFFF. A key
    // of base + 7 gives page 7; a larger distance belongs to the next pair and ends the run.
    if (key < cursor.base || key - cursor.base > 0xFFFFFFFFull) return false;
    ++cursor.position;
    *page = static_cast<uint32_t>(key);
    return true;
  }
  while (cursor.position < version->entry_count) {
    // Moved on before the test, so the next call resumes after a page that was returned. Like the
    // index, the walk gives pages in ascending order.
    uint32_t at = cursor.position++;
    const CatalogEntry* entry = cat_get(version, at);
    if (entry->kind == cursor.kind && entry->owner == cursor.owner) {
      *page = at;
      return true;
    }
  }
  return false;
}

bool catalog_owns_pages(const CatalogVersion* version, uint8_t kind, uint16_t owner) {
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, version, kind, owner);
  uint32_t page = 0;
  return catalog_pages_next(cursor, &page);
}

Status catalog_list_pages(const CatalogVersion* version, uint8_t kind, uint16_t owner, uint32_t** pages,
                          uint32_t* count) {
  *pages = nullptr;
  *count = 0;
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, version, kind, owner);
  uint32_t found = 0;
  uint32_t page = 0;
  while (catalog_pages_next(cursor, &page)) ++found;
  // No pages is a success with a null list and a count of 0. Otherwise the caller owns the list
  // and has to free it.
  if (found == 0) return status_ok();
  auto* list = static_cast<uint32_t*>(mem_alloc(uint64_t{found} * sizeof(uint32_t)));
  if (list == nullptr) return status_of(ErrorCode::out_of_memory);
  // The first run used up the cursor, so it is set up again; the bound by found in the second run
  // keeps the writes inside the list.
  catalog_pages_begin(cursor, version, kind, owner);
  uint32_t n = 0;
  while (n < found && catalog_pages_next(cursor, &page)) list[n++] = page;
  *pages = list;
  *count = n;
  return status_ok();
}

// ---- The versions report ------------------------------------------------------

uint64_t catalog_versions_bytes(const CatalogHolder& holder, uint32_t* count, bool skip_expired) {
  // Adds up what the listed versions hold on their own, leaving out the holder's current one. The
  // list is walked under the spin lock, so versions cannot be freed midway by a drop that takes
  // the same lock.
  uint64_t bytes = 0;
  uint32_t kept = 0;
  CatalogPinBlock* block = holder.pin_block;
  if (block != nullptr) {
    SpinGuard guard(block->spin);
    for (const CatalogVersion* version = block->head; version != nullptr; version = version->next) {
      if (version == holder.current || (skip_expired && version->expired != 0)) continue;
      ++kept;
      for (uint32_t i = 0; i < version->chunk_count; ++i) {
        // A chunk counts only when one version alone holds it. One shared by two pinned versions
        // is added for neither, so the sum can be less than what dropping both would free.
        if (version->chunks[i]->refs.load(std::memory_order_relaxed) == 1) bytes += kCatalogChunkBytes;
      }
      // Eight bytes for each index key and each chunk pointer, by capacity and not by use:
      // capacities of 1024 and 4 add 8 * 1028 = 8224 bytes.
      bytes += 8 * (uint64_t{version->index_capacity} + version->chunk_capacity);
    }
  }
  if (count != nullptr) *count = kept;
  return bytes;
}

// ---- Bitmaps ------------------------------------------------------------------

bool catalog_bitmap_test(const CatalogBitmap& bitmap, uint64_t bit) {
  // Bit 130 is bit 2 of word 2. A bit past the allocated words reads as not set, so an empty
  // bitmap needs no special case.
  uint64_t word = bit / 64;
  return word < bitmap.word_count && (bitmap.words[word] >> (bit % 64) & 1) != 0;
}

bool catalog_bitmap_set(CatalogBitmap& bitmap, uint64_t bit) {
  uint64_t word = bit / 64;
  if (word >= bitmap.word_count) {
    // Word number w needs w + 1 words, so the doubling goes on while the size is less than or
    // equal to w. On a refusal the bitmap stays as it was and the bit is not set, which the caller
    // has to handle.
    uint64_t words = bitmap.word_count < kCatalogBitmapInitialWords ? kCatalogBitmapInitialWords
                                                                    : uint64_t{bitmap.word_count};
    while (words <= word) words *= 2;
    if (words > UINT32_MAX) return false;
    auto* grown = static_cast<uint64_t*>(mem_realloc(bitmap.words, words * sizeof(uint64_t)));
    if (grown == nullptr) return false;
    std::memset(grown + bitmap.word_count, 0, (words - bitmap.word_count) * sizeof(uint64_t));
    bitmap.words = grown;
    bitmap.word_count = static_cast<uint32_t>(words);
  }
  bitmap.words[word] |= uint64_t{1} << (bit % 64);
  return true;
}

// Keeps the words allocated, so marking pages again after a clear needs no new memory up to the
// old size.
void catalog_bitmap_clear(CatalogBitmap& bitmap) {
  if (bitmap.words != nullptr) std::memset(bitmap.words, 0, uint64_t{bitmap.word_count} * sizeof(uint64_t));
}

void catalog_bitmap_free(CatalogBitmap& bitmap) {
  mem_free(bitmap.words);
  // Back to the empty state, so that a later test reads 0 and a later set allocates anew instead
  // of touching the freed words.
  bitmap = CatalogBitmap{};
}

}  // namespace zeq
