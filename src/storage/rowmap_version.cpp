#include "storage/rowmap_version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "schema/schema.h"

namespace zeq {
namespace {

[[noreturn]] void rowmap_defect(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

constexpr const char* kPinnedChange = "rm_mut on a pinned version";

// The lock block's spin word when there is a block; a row map without one has
// a version nobody else can see.
class BlockGuard {
 public:
  explicit BlockGuard(RowMapLockBlock* block) : block_(block) {
    if (block_ != nullptr) spin_lock(block_->spin);
  }
  ~BlockGuard() {
    if (block_ != nullptr) spin_unlock(block_->spin);
  }
  BlockGuard(const BlockGuard&) = delete;
  BlockGuard& operator=(const BlockGuard&) = delete;

 private:
  RowMapLockBlock* block_;
};

RowMapChunk* new_chunk() {
  void* block = mem_alloc_page_slot();
  if (block == nullptr) return nullptr;
  return new (block) RowMapChunk;  // zeroed entries, one reference
}

// A private copy of a shared chunk: only its entries below the covered
// count, so that a one-row change to a small table copies a few entries. The
// tail keeps whatever the allocation held: nothing reads a chunk at or past
// the covered count, and an entry becomes counted only by being written
// first (rm_mut_copy writes the one that a refused copy would leave unset).
RowMapChunk* copy_counted_chunk(const RowMapChunk& shared, uint64_t first, uint64_t covered) {
  void* block = mem_alloc_page_slot();
  if (block == nullptr) return nullptr;
  auto* chunk = static_cast<RowMapChunk*>(block);
  new (&chunk->refs) std::atomic<uint32_t>(1);
  const uint64_t counted = covered > first ? covered - first : 0;
  const uint64_t live = counted < kRowMapChunkEntries ? counted : kRowMapChunkEntries;
  std::memcpy(chunk->entries, shared.entries, live * sizeof(RowMapEntry));
  return chunk;
}

void drop_chunk(RowMapChunk* chunk) {
  if (chunk != nullptr && chunk->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    chunk->~RowMapChunk();
    mem_free_page_slot(chunk);
  }
}

// A zeroed buffer of `capacity` slots with one reference; null when refused.
PageRefBuffer* new_ref_buffer(uint32_t capacity) {
  void* block = mem_alloc(page_ref_buffer_bytes(capacity));
  if (block == nullptr) return nullptr;
  auto* buffer = new (block) PageRefBuffer;
  buffer->capacity = capacity;
  std::memset(page_ref_slots(buffer), 0, 8 * uint64_t{capacity});
  return buffer;
}

void drop_ref_buffer(PageRefBuffer* buffer) {
  if (buffer != nullptr && buffer->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    buffer->~PageRefBuffer();
    mem_free(buffer);
  }
}

void drop_version_ref(RowMapVersion* version) {
  if (version != nullptr && version->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rowmap_version_release(version);
  }
}

// The slot capacity a buffer needs for `slot`: 64, or the old capacity when
// larger, doubled while too small, at most 65,536.
uint32_t ref_capacity_for(uint32_t old_capacity, uint32_t slot) {
  uint64_t capacity = old_capacity <= kPageRefsInitialSlots ? kPageRefsInitialSlots : old_capacity;
  while (slot >= capacity && capacity < kPageRefsMaxSlots) capacity *= 2;
  return static_cast<uint32_t>(std::min<uint64_t>(capacity, kPageRefsMaxSlots));
}

// One count less of a record chunk; at 0 its buffers lose one count each
// and it goes. The caller holds the spin word.
void drop_record_chunk(PageRecordChunk* chunk) {
  if (chunk != nullptr && chunk->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    for (PageRowRefs& record : chunk->records) drop_ref_buffer(record.references);
    chunk->~PageRecordChunk();
    mem_free(chunk);
  }
}

// Drops every record chunk of a table and its arrays; the caller holds the
// spin word.
void drop_record_table(PageRecordTable& table) {
  for (uint32_t i = 0; i < table.chunk_count; ++i) drop_record_chunk(table.chunks[i]);
  mem_free(table.chunks);
  mem_free(table.starts);
  table = PageRecordTable{};
}

PageRecordChunk* new_record_chunk() {
  void* block = mem_alloc(sizeof(PageRecordChunk));
  return block == nullptr ? nullptr : new (block) PageRecordChunk;  // zeroed records, one reference
}

// Room in both arrays of a table for one chunk more; false when refused.
bool grow_record_table(PageRecordTable& table) {
  if (table.chunk_count < table.chunk_capacity) return true;
  const uint64_t capacity = table.chunk_capacity < 4 ? 4 : uint64_t{table.chunk_capacity} * 2;
  if (capacity > UINT32_MAX) return false;
  auto* chunks = static_cast<PageRecordChunk**>(mem_realloc(table.chunks, capacity * sizeof(PageRecordChunk*)));
  if (chunks == nullptr) return false;
  table.chunks = chunks;
  auto* starts = static_cast<uint32_t*>(mem_realloc(table.starts, capacity * sizeof(uint32_t)));
  if (starts == nullptr) return false;
  table.starts = starts;
  table.chunk_capacity = static_cast<uint32_t>(capacity);
  return true;
}

// Takes chunk c out of a table's arrays (the chunk itself is the caller's).
void take_out_chunk(PageRecordTable& table, uint32_t c) {
  std::memmove(table.chunks + c, table.chunks + c + 1, uint64_t{table.chunk_count - c - 1} * sizeof(PageRecordChunk*));
  std::memmove(table.starts + c, table.starts + c + 1, uint64_t{table.chunk_count - c - 1} * sizeof(uint32_t));
  --table.chunk_count;
}

// The records of a sorted array laid into full record chunks (the buffers'
// counts move with them); false, nothing kept and the array untouched, when
// refused.
bool records_into_table(const PageRowRefs* records, uint32_t count, PageRecordTable* out) {
  *out = PageRecordTable{};
  if (count == 0) return true;
  const uint32_t chunks = (count + kPageRecordChunkRecords - 1) / kPageRecordChunkRecords;
  out->chunks = static_cast<PageRecordChunk**>(mem_alloc(uint64_t{chunks} * sizeof(PageRecordChunk*)));
  out->starts = static_cast<uint32_t*>(mem_alloc(uint64_t{chunks} * sizeof(uint32_t)));
  bool ok = out->chunks != nullptr && out->starts != nullptr;
  uint32_t made = 0;
  for (; ok && made < chunks; ++made) {
    PageRecordChunk* chunk = new_record_chunk();
    if (chunk == nullptr) {
      ok = false;
      break;
    }
    const uint32_t first = made * kPageRecordChunkRecords;
    chunk->count = std::min(kPageRecordChunkRecords, count - first);
    std::memcpy(static_cast<void*>(chunk->records), records + first, uint64_t{chunk->count} * sizeof(PageRowRefs));
    out->chunks[made] = chunk;
    out->starts[made] = first;
  }
  if (!ok) {
    // Nothing holds a buffer count yet: the chunks go without dropping any.
    for (uint32_t k = 0; k < made; ++k) mem_free(out->chunks[k]);
    mem_free(out->chunks);
    mem_free(out->starts);
    *out = PageRecordTable{};
    return false;
  }
  out->chunk_count = chunks;
  out->chunk_capacity = chunks;
  return true;
}

}  // namespace

// ---- Reading ------------------------------------------------------------------

const RowMapEntry* rowmap_get_partial(const RowMapVersion* version, uint64_t row) {
  const RowMapPartial* fill = version->partial_fill;
  const uint64_t range = row / kRowMapPageEntries;
  if (fill == nullptr) return nullptr;
  if (range < fill->range_count && fill->ranges[range].load(std::memory_order_acquire) != kRangeLoaded) {
    // The entries are the snapshot's all along: reading them in changes
    // nothing a reader of this version could have seen.
    auto& filled = const_cast<RowMapVersion&>(*version);
    if (fill->fill_range(fill->user, filled, static_cast<uint32_t>(range)) != ErrorCode::none) return nullptr;
  }
  return &version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries];
}

Status rowmap_need_rows(const RowMapVersion* version, uint64_t first, uint64_t end) {
  if (!rowmap_is_partial(version)) return status_ok();
  const RowMapPartial* fill = version->partial_fill;
  if (fill == nullptr) return status_of(ErrorCode::internal_error);
  if (end > version->covered) end = version->covered;
  if (first >= end) return status_ok();
  auto& filled = const_cast<RowMapVersion&>(*version);
  const uint64_t last = (end - 1) / kRowMapPageEntries;
  for (uint64_t range = first / kRowMapPageEntries; range <= last && range < fill->range_count; ++range) {
    if (fill->ranges[range].load(std::memory_order_acquire) == kRangeLoaded) continue;
    const ErrorCode code = fill->fill_range(fill->user, filled, static_cast<uint32_t>(range));
    if (code != ErrorCode::none) return status_of(code);
  }
  return status_ok();
}

Status rowmap_need_row_range(const RowMapVersion* version, uint64_t row) {
  if (version == nullptr || rowmap_range_held(version, row / kRowMapPageEntries)) return status_ok();
  const RowMapPartial* fill = version->partial_fill;
  const ErrorCode code = fill->fill_range(fill->user, const_cast<RowMapVersion&>(*version),
                                          static_cast<uint32_t>(row / kRowMapPageEntries));
  return code == ErrorCode::none ? status_ok() : status_of(code);
}

Status rowmap_need_all(const RowMapVersion* version) {
  if (!rowmap_is_partial(version)) return status_ok();
  const RowMapPartial* fill = version->partial_fill;
  if (fill == nullptr) return status_of(ErrorCode::internal_error);
  const ErrorCode code = fill->fill_all(fill->user, const_cast<RowMapVersion&>(*version));
  return code == ErrorCode::none ? status_ok() : status_of(code);
}

bool rowmap_rows_on_pages(const RowMapVersion* version, const uint32_t* pages, uint32_t page_count, uint64_t expected,
                          uint64_t* rows_out) {
  if (version == nullptr || version->covered == 0 || page_count == 0) return expected == 0;
  uint64_t found = 0;
  for (uint64_t end = version->covered; end > 0 && found < expected;) {
    const uint64_t first = (end - 1) / kRowMapPageEntries * kRowMapPageEntries;
    if (!rowmap_need_rows(version, first, end).ok()) return false;
    uint32_t last_page = 0;  // page 0 holds no rows
    bool last_named = false;
    for (uint64_t row = end; row-- > first;) {
      const RowMapEntry& entry = version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries];
      if (entry.page == kRowMapNoPage || entry.page == 0) continue;
      if (entry.page != last_page) {
        last_page = entry.page;
        last_named = std::binary_search(pages, pages + page_count, entry.page);
      }
      if (!last_named) continue;
      if (found == expected) return false;
      rows_out[found++] = row;
    }
    end = first;
  }
  return found == expected;
}

bool rowmap_find_page(const RowMapVersion* version, uint32_t page, uint32_t* position) {
  if (rowmap_is_partial(version) && !rowmap_need_all(version).ok()) {
    if (position != nullptr) *position = 0;
    return false;
  }
  if (version == nullptr || version->page_count == 0) {
    if (position != nullptr) *position = 0;
    return false;
  }
  // The first chunk whose last page is not below `page`, then the place in it.
  const PageRecordTable& table = version->pages;
  uint32_t low = 0;
  uint32_t high = table.chunk_count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const PageRecordChunk* chunk = table.chunks[mid];
    if (chunk->records[chunk->count - 1].page < page) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == table.chunk_count) {
    if (position != nullptr) *position = version->page_count;
    return false;
  }
  const PageRecordChunk* chunk = table.chunks[low];
  const PageRowRefs* at = std::lower_bound(chunk->records, chunk->records + chunk->count, page,
                                           [](const PageRowRefs& record, uint32_t p) { return record.page < p; });
  if (position != nullptr) *position = table.starts[low] + static_cast<uint32_t>(at - chunk->records);
  return at->page == page;
}

// ---- Versions and the lock block ----------------------------------------------

void rowmap_version_release(RowMapVersion* version) {
  if (version == nullptr) return;
  for (uint32_t i = 0; i < version->chunk_count; ++i) drop_chunk(version->chunks[i]);
  mem_free(version->chunks);
  drop_record_table(version->pages);
  if (version->partial_fill != nullptr && version->partial_fill->release != nullptr) {
    version->partial_fill->release(version->partial_fill->user);
  }
  mem_delete(version);
}

void rowmap_version_retain(RowMapLockBlock& block, RowMapVersion& version) {
  SpinGuard guard(block.spin);
  version.refs.fetch_add(1, std::memory_order_relaxed);
}

void rowmap_version_drop(RowMapLockBlock* block, RowMapVersion* version) {
  if (version == nullptr) return;
  BlockGuard guard(block);
  drop_version_ref(version);
}

void rowmap_pin_list_insert(RowMapLockBlock& block, RowMapVersion& version) {
  version.newer = nullptr;
  version.older = block.newest;
  if (block.newest != nullptr) {
    block.newest->newer = &version;
  } else {
    block.oldest = &version;
  }
  block.newest = &version;
}

void rowmap_pin_list_remove(RowMapLockBlock& block, RowMapVersion& version) {
  if (version.older != nullptr) {
    version.older->newer = version.newer;
  } else if (block.oldest == &version) {
    block.oldest = version.newer;
  }
  if (version.newer != nullptr) {
    version.newer->older = version.older;
  } else if (block.newest == &version) {
    block.newest = version.older;
  }
  version.older = nullptr;
  version.newer = nullptr;
}

uint64_t rowmap_next_image_token() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- The row map ----------------------------------------------------------------

Status new_table_rowmap(uint64_t initial_room, TableRowMap* out) {
  *out = TableRowMap{};
  out->lock_block = mem_new<RowMapLockBlock>();
  out->version = mem_new<RowMapVersion>();
  // No room asked, none taken: a chunk is 384 KiB, and the empty tables an
  // open meets mostly stay so.
  if (out->lock_block == nullptr || out->version == nullptr ||
      (initial_room > 0 && !rowmap_reserve(*out, initial_room))) {
    release_rowmap(*out);
    *out = TableRowMap{};
    return status_of(ErrorCode::out_of_memory);
  }
  return status_ok();
}

void release_rowmap(TableRowMap& rowmap) {
  if (rowmap.pinned == 0) {
    if (rowmap.release_hook != nullptr && rowmap.release_user != nullptr) rowmap.release_hook(rowmap.release_user);
    RowMapLockBlock* block = rowmap.lock_block;
    if (block != nullptr) {
      bool last_user = false;
      {
        SpinGuard guard(block->spin);
        drop_version_ref(rowmap.version);
        last_user = --block->users == 0;
      }
      if (last_user) mem_delete(block);
    } else {
      drop_version_ref(rowmap.version);
    }
  }
  // A pinned view owns no version, but may own a bitmap or a page list.
  mem_free(rowmap.dirty_words);
  mem_free(rowmap.rowmap_pages);
  rowmap = TableRowMap{};
  rowmap.all_dirty = 1;
}

void rowmap_mark_failed(TableRowMap& rowmap) {
  rowmap.failed = 1;
  if (rowmap.catalog_failed != nullptr) *rowmap.catalog_failed = 1;
}

// ---- Copy-on-write ----------------------------------------------------------------

bool rowmap_adopt_stored_pages(TableRowMap& rowmap) {
  const RowMapPartial* fill = rowmap.version != nullptr ? rowmap.version->partial_fill : nullptr;
  if (rowmap.rowmap_pages != nullptr || fill == nullptr || fill->directory == nullptr || fill->range_count == 0) {
    return true;
  }
  auto* list = static_cast<uint32_t*>(mem_alloc(uint64_t{fill->range_count} * sizeof(uint32_t)));
  if (list == nullptr) return false;
  for (uint32_t i = 0; i < fill->range_count; ++i) {
    list[i] = std::atomic_ref<const uint32_t>(fill->directory[i]).load(std::memory_order_acquire);
  }
  rowmap.rowmap_pages = list;
  rowmap.rowmap_page_count = fill->range_count;
  rowmap.rowmap_page_capacity = fill->range_count;
  return true;
}

uint32_t rowmap_stored_page(const TableRowMap& rowmap, uint32_t index) {
  if (rowmap.rowmap_pages == nullptr || index >= rowmap.rowmap_page_count) return kRowMapNoPage;
  const uint32_t listed = rowmap.rowmap_pages[index];
  const RowMapPartial* fill = rowmap.version != nullptr ? rowmap.version->partial_fill : nullptr;
  if (listed != kRowMapNoPage || fill == nullptr || fill->directory == nullptr || index >= fill->range_count) {
    return listed;
  }
  return std::atomic_ref<const uint32_t>(fill->directory[index]).load(std::memory_order_acquire);
}

namespace {

// Whether every stored range that chunk c of a partly read version touches
// is held: only such a chunk may be shared with a copy.
bool chunk_held(const RowMapVersion& version, uint64_t c) {
  const uint64_t first = c * kRowMapChunkEntries;
  const uint64_t last = first + kRowMapChunkEntries - 1;
  for (uint64_t range = first / kRowMapPageEntries; range <= last / kRowMapPageEntries; ++range) {
    if (!rowmap_range_held(&version, range)) return false;
  }
  return true;
}

// Fills the holes of the page list that the version's reads have found since
// it was listed, so that a copy without the reader's record still knows them.
void fill_listed_holes(TableRowMap& rowmap) {
  for (uint32_t i = 0; rowmap.rowmap_pages != nullptr && i < rowmap.rowmap_page_count; ++i) {
    if (rowmap.rowmap_pages[i] == kRowMapNoPage) rowmap.rowmap_pages[i] = rowmap_stored_page(rowmap, i);
  }
}

RowMapVersion* unshare_version(TableRowMap& rowmap, bool keep_partial) {
  if (rowmap.pinned != 0) rowmap_defect(kPinnedChange);
  RowMapVersion* old = rowmap.version;
  if (old == nullptr) return nullptr;
  // A change works on whole maps, but for an append's: what was never read is
  // read now, and the stored pages it was read from are where the save writes
  // it back.
  if (!keep_partial && !rowmap_need_all(old).ok()) return nullptr;
  if (!rowmap_adopt_stored_pages(rowmap)) return nullptr;
  // Every writable entry of a partly read map comes through here: the list
  // is walked only for a copy, not on each of them.
  if (old->refs.load(std::memory_order_acquire) == 1) return old;
  fill_listed_holes(rowmap);

  RowMapVersion* copy = mem_new<RowMapVersion>();
  if (copy == nullptr) return nullptr;
  const bool partial = old->records_pending.load(std::memory_order_acquire) != 0;
  if (partial) {
    copy->partial_fill = old->partial_fill->clone(old->partial_fill->user);
    if (copy->partial_fill == nullptr) {
      mem_delete(copy);
      return nullptr;
    }
    copy->partial.store(copy->partial_fill->loaded < copy->partial_fill->range_count ? 1 : 0,
                        std::memory_order_relaxed);
    copy->records_pending.store(1, std::memory_order_relaxed);
  }
  copy->covered = old->covered;
  copy->image_token = old->image_token;
  copy->changed_from = old->changed_from;
  copy->chunk_count = old->chunk_count;
  copy->chunk_capacity = old->chunk_capacity;
  copy->references = old->references;
  auto fail = [&] {
    if (copy->chunks != nullptr) {
      for (uint32_t i = 0; i < copy->chunk_count; ++i) {
        if (copy->chunks[i] != nullptr && copy->chunks[i] != old->chunks[i]) drop_chunk(copy->chunks[i]);
      }
    }
    mem_free(copy->chunks);
    mem_free(copy->pages.chunks);
    mem_free(copy->pages.starts);
    if (copy->partial_fill != nullptr) copy->partial_fill->release(copy->partial_fill->user);
    mem_delete(copy);
    return nullptr;
  };
  if (old->chunk_capacity > 0) {
    copy->chunks = static_cast<RowMapChunk**>(mem_alloc(uint64_t{old->chunk_capacity} * sizeof(RowMapChunk*)));
    if (copy->chunks == nullptr) return fail();
    std::memset(copy->chunks, 0, uint64_t{old->chunk_capacity} * sizeof(RowMapChunk*));
  }
  // The record chunks are shared, not copied: a change copies the few it
  // touches (rowmap_record_mut).
  const uint32_t record_chunks = partial ? 0 : old->pages.chunk_count;
  if (record_chunks > 0) {
    copy->pages.chunks = static_cast<PageRecordChunk**>(mem_alloc(uint64_t{record_chunks} * sizeof(PageRecordChunk*)));
    copy->pages.starts = static_cast<uint32_t*>(mem_alloc(uint64_t{record_chunks} * sizeof(uint32_t)));
    if (copy->pages.chunks == nullptr || copy->pages.starts == nullptr) return fail();
    std::memcpy(copy->pages.chunks, old->pages.chunks, uint64_t{record_chunks} * sizeof(PageRecordChunk*));
    std::memcpy(copy->pages.starts, old->pages.starts, uint64_t{record_chunks} * sizeof(uint32_t));
    copy->pages.chunk_capacity = record_chunks;
  }
  // A chunk of a partly read version that touches a range the copy has not
  // read is the copy's own: the copy's read of that range writes into it.
  // The bytes of the ranges not read are whatever they are, and are never read.
  for (uint32_t i = 0; partial && i < old->chunk_count; ++i) {
    if (old->chunks[i] == nullptr || chunk_held(*copy, i)) continue;
    void* block = mem_alloc_page_slot();
    if (block == nullptr) return fail();
    auto* own = static_cast<RowMapChunk*>(block);
    new (&own->refs) std::atomic<uint32_t>(1);
    std::memcpy(own->entries, old->chunks[i]->entries, sizeof(own->entries));
    copy->chunks[i] = own;
  }
  {
    BlockGuard guard(rowmap.lock_block);
    for (uint32_t i = 0; i < old->chunk_count; ++i) {
      if (copy->chunks[i] != nullptr || old->chunks[i] == nullptr) continue;
      copy->chunks[i] = old->chunks[i];
      copy->chunks[i]->refs.fetch_add(1, std::memory_order_relaxed);
    }
    for (uint32_t i = 0; i < record_chunks; ++i) copy->pages.chunks[i]->refs.fetch_add(1, std::memory_order_relaxed);
    copy->pages.chunk_count = record_chunks;
    copy->page_count = partial ? 0 : old->page_count;
    drop_version_ref(old);
  }
  rowmap.version = copy;
  return copy;
}

}  // namespace

RowMapVersion* rowmap_unshare(TableRowMap& rowmap) { return unshare_version(rowmap, false); }

RowMapVersion* rowmap_unshare_partial(TableRowMap& rowmap) { return unshare_version(rowmap, true); }

bool rowmap_reserve(TableRowMap& rowmap, uint64_t n) {
  RowMapVersion* version = rowmap_unshare_partial(rowmap);
  if (version == nullptr || n >= kRowMapRowLimit) return false;
  uint64_t needed = (n + kRowMapChunkEntries - 1) / kRowMapChunkEntries;
  if (needed <= version->chunk_count) return true;
  if (needed > version->chunk_capacity) {
    uint64_t capacity = version->chunk_capacity < kRowMapTableMinimum ? kRowMapTableMinimum
                                                                      : uint64_t{version->chunk_capacity} * 2;
    while (capacity < needed) capacity *= 2;
    if (capacity > UINT32_MAX) return false;
    auto* grown = static_cast<RowMapChunk**>(mem_realloc(version->chunks, capacity * sizeof(RowMapChunk*)));
    if (grown == nullptr) return false;
    std::memset(grown + version->chunk_capacity, 0, (capacity - version->chunk_capacity) * sizeof(RowMapChunk*));
    version->chunks = grown;
    version->chunk_capacity = static_cast<uint32_t>(capacity);
  }
  while (version->chunk_count < needed) {
    RowMapChunk* chunk = new_chunk();
    if (chunk == nullptr) return false;
    version->chunks[version->chunk_count++] = chunk;
  }
  return true;
}

namespace {

// A chunk of a partly read version is placed when a stored range it touches
// is read: a row past the stored ranges whose chunk also holds rows of one
// not read yet (an append into a new range, after an open that only looked
// at the last one) has it read first.
Status need_chunk_ranges(const RowMapVersion* version, uint64_t chunk) {
  if (version->chunks[chunk] != nullptr) return status_ok();
  const uint64_t first = chunk * kRowMapChunkEntries;
  Status status = rowmap_need_row_range(version, first);
  if (status.ok()) status = rowmap_need_row_range(version, first + kRowMapChunkEntries - 1);
  return status;
}

}  // namespace

RowMapEntry* rm_mut_copy(TableRowMap& rowmap, uint64_t row) {
  if (rowmap.pinned != 0) rowmap_defect(kPinnedChange);
  RowMapVersion* version = rowmap.version;
  RowMapChunk* chunk = nullptr;
  if (version != nullptr && row / kRowMapChunkEntries < version->chunk_count &&
      rowmap_need_row_range(version, row).ok() && need_chunk_ranges(version, row / kRowMapChunkEntries).ok()) {
    version = rowmap_unshare_partial(rowmap);
    if (version != nullptr && version->chunks[row / kRowMapChunkEntries] != nullptr) {
      uint64_t at = row / kRowMapChunkEntries;
      RowMapChunk* shared = version->chunks[at];
      if (shared->refs.load(std::memory_order_acquire) == 1) {
        chunk = shared;
      } else {
        chunk = copy_counted_chunk(*shared, at * kRowMapChunkEntries, version->covered);
        BlockGuard guard(rowmap.lock_block);
        if (chunk != nullptr) {
          drop_chunk(shared);
          version->chunks[at] = chunk;
        } else if (row >= version->covered) {
          // An append whose copy is refused still counts its row: the entry
          // lies past every sharer's covered count, so no reader sees it
          // change, and it must read as empty, whatever bytes were there.
          shared->entries[row % kRowMapChunkEntries] = RowMapEntry{};
        }
      }
    }
  }
  if (chunk == nullptr) {
    rowmap_mark_failed(rowmap);
    rowmap.scratch = RowMapEntry{};
    return &rowmap.scratch;
  }
  rowmap_note_changed(*version, row);
  return &chunk->entries[row % kRowMapChunkEntries];
}

namespace {

// Takes the record at `position` out of the version's records, its chunk
// already private; its buffer's count goes with it unless it moves on
// (drop_buffer false). A chunk left empty goes; one left small joins its
// neighbour when that one can be made private and has room, so that the
// chunks stay few.
void cut_record(TableRowMap& rowmap, uint32_t position, bool drop_buffer) {
  RowMapVersion& version = *rowmap.version;
  PageRecordTable& table = version.pages;
  const uint32_t c = table.chunk_of(position);
  PageRecordChunk* chunk = table.chunks[c];
  const uint32_t k = position - table.starts[c];
  BlockGuard guard(rowmap.lock_block);
  if (drop_buffer) drop_ref_buffer(chunk->records[k].references);
  std::memmove(static_cast<void*>(chunk->records + k), chunk->records + k + 1,
               uint64_t{chunk->count - k - 1} * sizeof(PageRowRefs));
  chunk->records[--chunk->count] = PageRowRefs{};
  for (uint32_t j = c + 1; j < table.chunk_count; ++j) --table.starts[j];
  --version.page_count;
  if (chunk->count == 0) {
    drop_record_chunk(chunk);
    take_out_chunk(table, c);
    return;
  }
  if (chunk->count >= kPageRecordChunkRecords / 4 || table.chunk_count < 2) return;
  const uint32_t left = c + 1 < table.chunk_count ? c : c - 1;
  PageRecordChunk* right = table.chunks[left + 1];
  if (table.chunks[left]->count + right->count > kPageRecordChunkRecords) return;
  for (const uint32_t n : {left, left + 1}) {
    PageRecordChunk* other = table.chunks[n];
    if (other->refs.load(std::memory_order_acquire) == 1) continue;
    PageRecordChunk* own = new_record_chunk();
    if (own == nullptr) return;  // the two stay apart
    std::memcpy(static_cast<void*>(own->records), other->records, sizeof(own->records));
    own->count = other->count;
    for (PageRowRefs& record : own->records) {
      if (record.references != nullptr) record.references->refs.fetch_add(1, std::memory_order_relaxed);
    }
    drop_record_chunk(other);
    table.chunks[n] = own;
  }
  PageRecordChunk* into = table.chunks[left];
  PageRecordChunk* from = table.chunks[left + 1];
  std::memcpy(static_cast<void*>(into->records + into->count), from->records,
              uint64_t{from->count} * sizeof(PageRowRefs));
  into->count += from->count;
  // The moved records' counts are the joined chunk's now.
  std::memset(static_cast<void*>(from->records), 0, sizeof(from->records));
  drop_record_chunk(from);
  take_out_chunk(table, left + 1);
}

}  // namespace

uint32_t rowmap_remove_table(TableRowMap& rowmap, uint32_t position) {
  RowMapVersion* version = rowmap_unshare(rowmap);
  if (version == nullptr) {
    rowmap_mark_failed(rowmap);
    return rowmap.version != nullptr ? rowmap.version->page_count : 0;
  }
  if (position >= version->page_count) return version->page_count;
  PageRowRefs* record = rowmap_record_mut(rowmap, position);
  if (record == nullptr) {
    rowmap_mark_failed(rowmap);
    return version->page_count;
  }
  version->references -= static_cast<uint64_t>(std::max<int32_t>(record->used, 0));
  cut_record(rowmap, position, true);
  return version->page_count;
}

PageRowRefs* rowmap_record_mut(TableRowMap& rowmap, uint32_t position) {
  RowMapVersion* version = rowmap.version;
  if (rowmap.pinned != 0) rowmap_defect(kPinnedChange);
  if (version == nullptr || position >= version->page_count) return nullptr;
  const uint32_t c = version->pages.chunk_of(position);
  PageRecordChunk*& slot = version->pages.chunks[c];
  PageRecordChunk* shared = slot;
  if (shared->refs.load(std::memory_order_acquire) != 1) {
    PageRecordChunk* own = new_record_chunk();
    if (own == nullptr) return nullptr;
    std::memcpy(static_cast<void*>(own->records), shared->records, sizeof(own->records));
    own->count = shared->count;
    BlockGuard guard(rowmap.lock_block);
    for (PageRowRefs& record : own->records) {
      if (record.references != nullptr) record.references->refs.fetch_add(1, std::memory_order_relaxed);
    }
    drop_record_chunk(shared);
    slot = own;
  }
  return &slot->records[position - version->pages.starts[c]];
}

bool rowmap_insert_record(TableRowMap& rowmap, uint32_t position, const PageRowRefs& record) {
  RowMapVersion* version = rowmap.version;
  if (version == nullptr || position > version->page_count || version->page_count == UINT32_MAX) return false;
  PageRecordTable& table = version->pages;
  if (table.chunk_count == 0) {
    PageRecordChunk* chunk = grow_record_table(table) ? new_record_chunk() : nullptr;
    if (chunk == nullptr) return false;
    chunk->records[0] = record;
    chunk->count = 1;
    table.chunks[0] = chunk;
    table.starts[0] = 0;
    table.chunk_count = 1;
    version->page_count = 1;
    return true;
  }
  uint32_t c = position == version->page_count ? table.chunk_count - 1 : table.chunk_of(position);
  if (rowmap_record_mut(rowmap, table.starts[c]) == nullptr) return false;
  PageRecordChunk* chunk = table.chunks[c];
  if (chunk->count == kPageRecordChunkRecords) {
    // Split: the upper half goes to a new chunk after it.
    PageRecordChunk* upper = grow_record_table(table) ? new_record_chunk() : nullptr;
    if (upper == nullptr) return false;
    constexpr uint32_t kept = kPageRecordChunkRecords / 2;
    upper->count = kPageRecordChunkRecords - kept;
    std::memcpy(static_cast<void*>(upper->records), chunk->records + kept,
                uint64_t{upper->count} * sizeof(PageRowRefs));
    std::memset(static_cast<void*>(chunk->records + kept), 0, uint64_t{upper->count} * sizeof(PageRowRefs));
    chunk->count = kept;
    std::memmove(table.chunks + c + 2, table.chunks + c + 1,
                 uint64_t{table.chunk_count - c - 1} * sizeof(PageRecordChunk*));
    std::memmove(table.starts + c + 2, table.starts + c + 1, uint64_t{table.chunk_count - c - 1} * sizeof(uint32_t));
    table.chunks[c + 1] = upper;
    table.starts[c + 1] = table.starts[c] + kept;
    ++table.chunk_count;
    if (position > table.starts[c] + kept) {
      ++c;
      chunk = upper;
    }
  }
  const uint32_t k = position - table.starts[c];
  std::memmove(static_cast<void*>(chunk->records + k + 1), chunk->records + k,
               uint64_t{chunk->count - k} * sizeof(PageRowRefs));
  chunk->records[k] = record;
  ++chunk->count;
  for (uint32_t j = c + 1; j < table.chunk_count; ++j) ++table.starts[j];
  ++version->page_count;
  return true;
}

bool rowmap_carry_record(TableRowMap& rowmap, uint32_t from, uint32_t to) {
  RowMapVersion* version = rowmap.version;
  if (version == nullptr || from >= version->page_count || to >= version->page_count) return false;
  if (from == to) return true;
  const PageRowRefs* source = rowmap_record_mut(rowmap, from);
  if (source == nullptr) return false;
  // Placed first, then taken from its old place: a refusal leaves one copy.
  const PageRowRefs moving = *source;
  const uint32_t place = to < from ? to : to + 1;
  if (!rowmap_insert_record(rowmap, place, moving)) return false;
  const uint32_t old_place = place <= from ? from + 1 : from;
  // The insert kept the old place's chunk private (a split makes a private one).
  cut_record(rowmap, old_place, false);
  return true;
}

bool rowmap_reserve_tables(TableRowMap& rowmap, PageRowRefs& record, uint16_t slot) {
  PageRefBuffer* old = record.references;
  if (old != nullptr && slot < record.capacity && old->refs.load(std::memory_order_acquire) == 1) return true;
  uint32_t capacity = ref_capacity_for(record.capacity, slot);
  PageRefBuffer* buffer = new_ref_buffer(capacity);
  if (buffer == nullptr) return false;
  if (old != nullptr) {
    uint32_t keep = std::min(std::min(record.capacity, old->capacity), capacity);
    std::memcpy(page_ref_slots(buffer), page_ref_slots(old), 8 * uint64_t{keep});
    BlockGuard guard(rowmap.lock_block);
    drop_ref_buffer(old);
  }
  record.references = buffer;
  record.capacity = capacity;
  return true;
}

void rowmap_clear_page_refs(TableRowMap& rowmap) {
  RowMapVersion* version = rowmap_unshare(rowmap);
  if (version == nullptr) {
    rowmap_mark_failed(rowmap);
    return;
  }
  {
    BlockGuard guard(rowmap.lock_block);
    drop_record_table(version->pages);
  }
  version->references = 0;
  version->page_count = 0;
}

void rowmap_take_over(TableRowMap& into, TableRowMap& from) {
  if (into.pinned != 0 || from.pinned != 0) rowmap_defect(kPinnedChange);
  // The version moves to another lock block: no pin of `from` may keep it.
  if (from.version != nullptr && from.version->refs.load(std::memory_order_acquire) != 1 &&
      rowmap_unshare(from) == nullptr) {
    rowmap_mark_failed(into);
    release_rowmap(from);
    return;
  }
  RowMapVersion* taken = from.version;
  from.version = nullptr;
  {
    BlockGuard guard(into.lock_block);
    drop_version_ref(into.version);
    into.version = taken;
  }
  release_rowmap(from);
  into.all_dirty = 1;
}

namespace {

// The page records of a version's entries into *records (sorted by page) and
// their count; 40002 when memory is refused, 70001 when two rows name one
// slot (nothing kept either way).
ErrorCode make_page_records(const RowMapVersion* version, PageRecordTable* records_out, uint32_t* distinct_out,
                            uint64_t* total_out) {
  // Pass 1: runs of one page in row order, each with its highest slot; rows
  // are mostly appended page by page, so runs are few.
  uint64_t* runs = nullptr;
  uint64_t run_count = 0;
  uint64_t run_capacity = 0;
  auto push_run = [&](uint32_t page, uint32_t max_slot) {
    if (run_count == run_capacity) {
      uint64_t capacity = run_capacity == 0 ? 64 : run_capacity * 2;
      auto* grown = static_cast<uint64_t*>(mem_realloc(runs, capacity * sizeof(uint64_t)));
      if (grown == nullptr) return false;
      runs = grown;
      run_capacity = capacity;
    }
    runs[run_count++] = (uint64_t{page} << 32) | max_slot;
    return true;
  };
  bool ok = true;
  uint32_t run_page = 0;
  uint32_t run_slot = 0;
  for (uint64_t row = 0; ok && row < version->covered; ++row) {
    const RowMapEntry* entry = &version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries];
    if (entry->page == kRowMapNoPage || entry->page == 0) continue;
    if (entry->page == run_page) {
      run_slot = std::max<uint32_t>(run_slot, entry->slot);
      continue;
    }
    if (run_page != 0) ok = push_run(run_page, run_slot);
    run_page = entry->page;
    run_slot = entry->slot;
  }
  if (ok && run_page != 0) ok = push_run(run_page, run_slot);

  // Distinct pages with their highest slot: after sorting, the last run of a
  // page carries it.
  uint32_t distinct = 0;
  if (ok && run_count > 0) {
    std::sort(runs, runs + run_count);
    for (uint64_t i = 0; i < run_count; ++i) {
      bool last_of_page = i + 1 == run_count || (runs[i + 1] >> 32) != (runs[i] >> 32);
      if (last_of_page) runs[distinct++] = runs[i];
    }
  }

  PageRowRefs* records = nullptr;
  uint32_t built = 0;
  if (ok && distinct > 0) {
    records = static_cast<PageRowRefs*>(mem_alloc(uint64_t{distinct} * sizeof(PageRowRefs)));
    ok = records != nullptr;
    for (; ok && built < distinct; ++built) {
      uint32_t capacity = ref_capacity_for(0, static_cast<uint32_t>(runs[built] & 0xFFFFFFFF));
      PageRefBuffer* buffer = new_ref_buffer(capacity);
      if (buffer == nullptr) {
        ok = false;
        break;
      }
      records[built] = PageRowRefs{static_cast<uint32_t>(runs[built] >> 32), 0, capacity, buffer};
    }
  }
  mem_free(runs);
  auto drop_built = [&] {
    for (uint32_t i = 0; i < built; ++i) drop_ref_buffer(records[i].references);
    mem_free(records);
  };
  if (!ok) {
    drop_built();
    return ErrorCode::out_of_memory;
  }

  // Pass 2: every row into its page's slot. A slot holds one row: a second
  // row naming it is a damaged map, which would hide one of the two.
  uint64_t total = 0;
  uint32_t at = 0;
  for (uint64_t row = 0; row < version->covered; ++row) {
    const RowMapEntry* entry = &version->chunks[row / kRowMapChunkEntries]->entries[row % kRowMapChunkEntries];
    if (entry->page == kRowMapNoPage || entry->page == 0) continue;
    if (records[at].page != entry->page) {
      const PageRowRefs* found = std::lower_bound(records, records + distinct, entry->page,
                                                  [](const PageRowRefs& r, uint32_t p) { return r.page < p; });
      at = static_cast<uint32_t>(found - records);
    }
    uint64_t* slots = page_ref_slots(records[at].references);
    if (slots[entry->slot] != 0) {
      drop_built();
      return ErrorCode::corrupted;
    }
    ++records[at].used;
    ++total;
    slots[entry->slot] = row + 1;
  }

  if (!records_into_table(records, distinct, records_out)) {
    drop_built();
    return ErrorCode::out_of_memory;
  }
  mem_free(records);
  *distinct_out = distinct;
  *total_out = total;
  return ErrorCode::none;
}

}  // namespace

Status list_rowmap_pages(TableRowMap& rowmap) {
  if (rowmap.version == nullptr) return status_ok();
  RowMapVersion* version = rowmap_unshare(rowmap);
  if (version == nullptr) {
    rowmap_mark_failed(rowmap);
    return status_of(ErrorCode::out_of_memory);
  }
  PageRecordTable records;
  uint32_t distinct = 0;
  uint64_t total = 0;
  const ErrorCode made = make_page_records(version, &records, &distinct, &total);
  if (made != ErrorCode::none) return status_of(made);
  {
    BlockGuard guard(rowmap.lock_block);
    drop_record_table(version->pages);
  }
  version->pages = records;
  version->page_count = distinct;
  version->references = total;
  return status_ok();
}

Status rowmap_add_page_records(RowMapVersion& version) {
  PageRecordTable records;
  uint32_t distinct = 0;
  uint64_t total = 0;
  const ErrorCode made = make_page_records(&version, &records, &distinct, &total);
  if (made != ErrorCode::none) return status_of(made);
  version.pages = records;
  version.page_count = distinct;
  version.references = total;
  return status_ok();
}

uint64_t rowmap_versions_bytes(const TableRowMap& rowmap, uint32_t* count, uint64_t stamp) {
  uint64_t bytes = 0;
  uint32_t kept = 0;
  RowMapLockBlock* block = rowmap.lock_block;
  if (block != nullptr) {
    SpinGuard guard(block->spin);
    for (const RowMapVersion* version = block->oldest; version != nullptr; version = version->newer) {
      if (version == rowmap.version || (stamp != 0 && version->pin_stamp - 1 < stamp)) continue;
      ++kept;
      for (uint32_t i = 0; i < version->chunk_count; ++i) {
        const RowMapChunk* chunk = version->chunks[i];  // null in a range not yet read
        if (chunk != nullptr && chunk->refs.load(std::memory_order_relaxed) == 1) bytes += kRowMapChunkBytes;
      }
      // A partly read version's records may be in the making.
      const bool records = version->records_pending.load(std::memory_order_acquire) == 0;
      for (uint32_t c = 0; records && c < version->pages.chunk_count; ++c) {
        const PageRecordChunk* chunk = version->pages.chunks[c];
        if (chunk->refs.load(std::memory_order_relaxed) != 1) continue;
        bytes += kPageRecordChunkBytes;
        for (const PageRowRefs& record : chunk->records) {
          if (record.references != nullptr && record.references->refs.load(std::memory_order_relaxed) == 1) {
            bytes += page_ref_buffer_bytes(record.capacity);
          }
        }
      }
      bytes += 8 * uint64_t{version->chunk_capacity} + (records ? 12 * uint64_t{version->pages.chunk_capacity} : 0);
    }
  }
  if (count != nullptr) *count = kept;
  return bytes;
}

// ---- The cache ----------------------------------------------------------------

Status rowmap_cache_init(RowMapCache& cache) {
  cache = RowMapCache{};
  cache.table_ids = static_cast<uint16_t*>(mem_alloc(kRowMapCacheSlots * sizeof(uint16_t)));
  cache.rowmaps = static_cast<TableRowMap*>(mem_alloc(kRowMapCacheSlots * sizeof(TableRowMap)));
  if (cache.table_ids == nullptr || cache.rowmaps == nullptr) {
    mem_free(cache.table_ids);
    mem_free(cache.rowmaps);
    cache = RowMapCache{};
    return status_of(ErrorCode::out_of_memory);
  }
  // The slots are left untouched: nothing reads one at or past the count, and
  // every append writes its slot whole. Clearing all 8192 here would fault in
  // some 800 KiB on every open, most of it never used.
  return status_ok();
}

void rowmap_cache_release_all(RowMapCache& cache) {
  const uint64_t count = cache.count < kRowMapCacheSlots ? cache.count : kRowMapCacheSlots;
  if (cache.rowmaps != nullptr) {
    for (uint64_t i = 0; i < count; ++i) release_rowmap(cache.rowmaps[i]);
    for (uint64_t i = 0; i < count; ++i) cache.rowmaps[i] = TableRowMap{};
  }
  if (cache.table_ids != nullptr) std::memset(cache.table_ids, 0, count * sizeof(uint16_t));
  cache.count = 0;
}

void rowmap_cache_free(RowMapCache& cache) {
  rowmap_cache_release_all(cache);
  mem_free(cache.table_ids);
  mem_free(cache.rowmaps);
  cache = RowMapCache{};
}

TableRowMap* find_loaded_rowmap(const RowMapCache& cache, uint16_t table_id) {
  if (cache.table_ids == nullptr || cache.rowmaps == nullptr) return nullptr;
  const uint64_t count = rowmap_cache_count(cache);
  for (uint64_t i = 0; i < count; ++i) {
    if (cache.table_ids[i] == table_id) return &cache.rowmaps[i];
  }
  return nullptr;
}

TableRowMap* find_cached_rowmap(const RowMapCache& cache, uint16_t table_id) {
  TableRowMap* found = find_loaded_rowmap(cache, table_id);
  // A map not yet read whole goes through the loader, which reads the rest.
  if ((found != nullptr && !rowmap_is_partial(found->version)) || cache.loader.load == nullptr) return found;
  bool refused = false;
  return cache.loader.load(cache.loader.user, table_id, &refused);
}

TableRowMap* get_table_rowmap(RowMapCache& cache, uint16_t table_id, uint8_t* catalog_failed,
                              const RowMapPinHook& hook) {
  if (cache.table_ids == nullptr || cache.rowmaps == nullptr) return nullptr;
  TableRowMap* found = find_loaded_rowmap(cache, table_id);
  if (found != nullptr) return found;
  if (cache.loader.load != nullptr) {
    bool refused = false;
    found = cache.loader.load(cache.loader.user, table_id, &refused);
    // A stored map that did not load is never replaced by an empty one.
    if (found != nullptr || refused) return found;
  }
  if (cache.count >= kRowMapCacheSlots) return nullptr;
  TableRowMap fresh;
  if (!new_table_rowmap(0, &fresh).ok()) return nullptr;
  fresh.catalog_failed = catalog_failed;
  uint64_t at = cache.count;
  cache.table_ids[at] = table_id;
  cache.rowmaps[at] = fresh;
  rowmap_cache_publish(cache, at + 1);
  if (hook.pin_new != nullptr) hook.pin_new(hook.user, table_id, cache.rowmaps[at]);
  return &cache.rowmaps[at];
}

Status reload_table_rowmaps(const RowMapReload& reload) {
  if (reload.open == 0) return status_of(ErrorCode::wrong_state);
  RowMapCache* cache = reload.cache;
  if (cache == nullptr || cache->table_ids == nullptr || cache->rowmaps == nullptr || reload.load == nullptr) {
    return status_of(ErrorCode::internal_error);
  }
  rowmap_cache_release_all(*cache);

  Schema* schema = reload.schema;
  uint16_t tables = schema != nullptr && schema->tables != nullptr ? schema->table_count : 0;
  for (uint16_t i = 0; i < tables; ++i) {
    TableRecord& table = schema->tables[i];
    TableRowMap loaded;
    Status status = reload.load(reload.user, table.id, table.rowmap_length, &loaded);
    if (status.code == ErrorCode::out_of_memory) {
      if (reload.catalog_failed != nullptr) *reload.catalog_failed = 1;
      return status;
    }
    if (!status.ok()) continue;  // left out: the table is the loader's to mark
    table.rowmap_length = loaded.version != nullptr ? loaded.version->covered : 0;
    if (cache->count >= kRowMapCacheSlots) {
      release_rowmap(loaded);
      continue;
    }
    loaded.catalog_failed = reload.catalog_failed;
    cache->table_ids[cache->count] = table.id;
    cache->rowmaps[cache->count] = loaded;
    ++cache->count;
  }
  return status_ok();
}

}  // namespace zeq
