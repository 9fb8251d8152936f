#include "storage/shared_page_cache.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "core/memory.h"
#include "core/thread_safety.h"

namespace zeq {
namespace {

constexpr uint32_t kBuckets = 1024;
constexpr uint64_t kNodeHead = 192;  // the node record, charged beside its page bytes
constexpr uint64_t kNodeBytes = kNodeHead + kSharedCachePageBytes;
static_assert(kPageSlotBytes == kSharedCachePageBytes);

struct FileCache;

// A node's links, leases, valid_through and (while no lease reads them) its
// page bytes change under its owner's mutex, or under g_list_mutex once the
// owner is gone; a node not yet linked is its maker's alone. The analysis
// cannot tie them to the owner, so only the cache's own fields are marked.
struct Node {
  uint32_t page = 0;
  CatalogEntry key;  // only the storage fields are compared
  uint64_t valid_through = 0;
  uint32_t leases = 0;
  uint8_t linked = 0;  // in the buckets and the recency list
  // The page lies in a heap block a writer handed over (shared_page_adopt)
  // instead of a page slot: only such a page can be handed back.
  uint8_t heap = 0;
  // It may go in at its first read while the cache holds little.
  uint8_t first_read = 1;
  FileCache* owner = nullptr;
  Node* bucket_next = nullptr;
  Node* newer = nullptr;
  Node* older = nullptr;
  // A page slot of its own: pages are decoded straight into it, and slots
  // come from huge-page regions that fault in whole.
  uint8_t* data = nullptr;
  uint8_t* bytes() { return data; }
};
static_assert(sizeof(Node) <= kNodeHead);

// Pages read once are remembered by a hash of their name in sets of eight
// (one cache line), enough for the pages of several bounds' worth of tables
// without two names of one scan pushing each other out. A name leaves its set
// when its page goes in; a full set gives up a place chosen by a rotating
// cursor, so that a few more names than a set holds, read in turn, still get
// in over a few passes instead of always pushing out the next one to come.
constexpr uint32_t kSeenOnceWays = 8;
constexpr uint32_t kSeenOnceSets = 2048;

struct FileCache {
  Mutex mutex;
  Node* buckets[kBuckets] ZEQ_GUARDED_BY(mutex) = {};
  Node* newest ZEQ_GUARDED_BY(mutex) = nullptr;
  Node* oldest ZEQ_GUARDED_BY(mutex) = nullptr;
  uint64_t seen_once[kSeenOnceSets][kSeenOnceWays] ZEQ_GUARDED_BY(mutex) = {};
  uint32_t seen_once_cursor ZEQ_GUARDED_BY(mutex) = 0;
};

std::atomic<bool> g_enabled{true};
std::atomic<bool> g_reclaim{true};
std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_first_read_bytes{kSharedCacheFirstReadBytes};
std::atomic<uint64_t> g_hits{0};
std::atomic<uint64_t> g_misses{0};
std::atomic<uint64_t> g_inserted{0};
std::atomic<uint64_t> g_evicted{0};

// Every live file cache, for the reclaim hook.
Mutex g_list_mutex;
FileCache* g_list[kOpenFileRegistrySize] ZEQ_GUARDED_BY(g_list_mutex) = {};

bool same_bytes(const CatalogEntry& a, const CatalogEntry& b) {
  return a.frame_page == b.frame_page && a.slot == b.slot && a.size_class == b.size_class &&
         a.compressed == b.compressed && a.stored_length == b.stored_length && a.stride == b.stride && a.crc == b.crc &&
         a.kind == b.kind && a.owner == b.owner;
}

uint32_t bucket_of(uint64_t frame_page, uint8_t slot) {
  const uint64_t mixed = (frame_page * 4 + slot) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(mixed >> 54) % kBuckets;
}

void unlink(FileCache& cache, Node* node) ZEQ_REQUIRES(cache.mutex) {
  Node** at = &cache.buckets[bucket_of(node->key.frame_page, node->key.slot)];
  while (*at != nullptr && *at != node) at = &(*at)->bucket_next;
  if (*at == node) *at = node->bucket_next;
  if (node->newer != nullptr) node->newer->older = node->older;
  if (node->older != nullptr) node->older->newer = node->newer;
  if (cache.newest == node) cache.newest = node->older;
  if (cache.oldest == node) cache.oldest = node->newer;
  node->bucket_next = node->newer = node->older = nullptr;
  node->linked = 0;
}

void make_newest(FileCache& cache, Node* node) ZEQ_REQUIRES(cache.mutex) {
  if (cache.newest == node) return;
  if (node->linked != 0) {
    if (node->newer != nullptr) node->newer->older = node->older;
    if (node->older != nullptr) node->older->newer = node->newer;
    if (cache.oldest == node) cache.oldest = node->newer;
  }
  node->newer = nullptr;
  node->older = cache.newest;
  if (cache.newest != nullptr) cache.newest->newer = node;
  cache.newest = node;
  if (cache.oldest == nullptr) cache.oldest = node;
}

void free_node(Node* node) {
  if (node->heap != 0) {
    mem_free(node->data);
  } else {
    mem_free_page_slot(node->data);
  }
  node->~Node();
  mem_free(node);
  g_bytes.fetch_sub(kNodeBytes, std::memory_order_relaxed);
}

// Unlinks the node; frees it unless a lease still reads it (the last release
// frees it then).
void drop_node(FileCache& cache, Node* node) ZEQ_REQUIRES(cache.mutex) {
  unlink(cache, node);
  g_evicted.fetch_add(1, std::memory_order_relaxed);
  if (node->leases == 0) free_node(node);
}

// Evicts unleased pages from the oldest until `wanted` bytes went or none is
// left; the bytes freed.
uint64_t evict_oldest(FileCache& cache, uint64_t wanted) ZEQ_REQUIRES(cache.mutex) {
  uint64_t freed = 0;
  Node* node = cache.oldest;
  while (node != nullptr && freed < wanted) {
    Node* next = node->newer;
    if (node->leases == 0) {
      drop_node(cache, node);
      freed += kNodeBytes;
    }
    node = next;
  }
  return freed;
}

uint64_t reclaim(uint64_t wanted) {
  if (!g_reclaim.load(std::memory_order_relaxed)) return 0;
  // A reclaim never waits: a busy cache is passed over.
  if (!g_list_mutex.try_lock()) return 0;
  uint64_t freed = 0;
  for (FileCache* cache : g_list) {
    if (cache == nullptr || freed >= wanted) continue;
    if (!cache->mutex.try_lock()) continue;
    freed += evict_oldest(*cache, wanted - freed);
    cache->mutex.unlock();
  }
  g_list_mutex.unlock();
  return freed;
}

// The teardown's walk, without the cache's mutex: the cache has left the
// list and has no other user, and in a forked child the mutex may stay held
// by a thread of the parent that is not there to give it back.
void free_cache_nodes(FileCache& cache) ZEQ_NO_THREAD_SAFETY_ANALYSIS {
  Node* node = cache.newest;
  while (node != nullptr) {
    Node* next = node->older;
    // After the last use no lease is left; in a forked child the handles
    // inherited may still hold a page: it outlives its cache, freed at its
    // last release.
    if (node->leases == 0) {
      free_node(node);
    } else {
      node->owner = nullptr;
      node->linked = 0;
    }
    node = next;
  }
}

void drop_cache(void* opaque) {
  auto* cache = static_cast<FileCache*>(opaque);
  {
    MutexGuard<Mutex> list(g_list_mutex);
    for (FileCache*& slot : g_list) {
      if (slot == cache) slot = nullptr;
    }
  }
  free_cache_nodes(*cache);
  cache->~FileCache();
  mem_free(cache);
  g_bytes.fetch_sub(sizeof(FileCache), std::memory_order_relaxed);
}

void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] { set_memory_reclaim_hook(&reclaim); });
}

// The record's file cache, made when missing; null for a record of no
// registered file or when the cache record cannot be had.
FileCache* cache_of(FileRecord& file, bool make) {
  OpenFileEntry* entry = file.registered;
  if (entry == nullptr) return nullptr;
  void* found = entry->page_cache.load(std::memory_order_acquire);
  if (found != nullptr || !make) return static_cast<FileCache*>(found);
  install_hooks();
  void* block = mem_alloc(sizeof(FileCache));
  if (block == nullptr) return nullptr;
  auto* made = new (block) FileCache();
  g_bytes.fetch_add(sizeof(FileCache), std::memory_order_relaxed);
  {
    MutexGuard<Mutex> list(g_list_mutex);
    FileCache** free_slot = nullptr;
    for (FileCache*& slot : g_list) {
      if (slot == nullptr) {
        free_slot = &slot;
        break;
      }
    }
    void* expected = nullptr;
    entry->page_cache_drop.store(&drop_cache, std::memory_order_release);
    if (free_slot == nullptr || !entry->page_cache.compare_exchange_strong(expected, made)) {
      made->~FileCache();
      mem_free(made);
      g_bytes.fetch_sub(sizeof(FileCache), std::memory_order_relaxed);
      return static_cast<FileCache*>(expected);
    }
    *free_slot = made;
  }
  return made;
}

Node* find_node(FileCache& cache, uint32_t page, const CatalogEntry& entry) ZEQ_REQUIRES(cache.mutex) {
  for (Node* node = cache.buckets[bucket_of(entry.frame_page, entry.slot)]; node != nullptr; node = node->bucket_next) {
    if (node->page == page && same_bytes(node->key, entry)) return node;
  }
  return nullptr;
}

bool cacheable(const CatalogEntry& entry) { return entry.size_class != 0 && entry.stored_length != 0; }

uint64_t name_hash(uint32_t page, const CatalogEntry& e) {
  uint64_t h = page;
  for (const uint64_t part :
       {e.frame_page, uint64_t{e.slot} << 8 | e.size_class | uint64_t{e.compressed} << 16,
        uint64_t{e.stored_length} << 32 | e.crc, uint64_t{e.stride} << 24 | e.kind, uint64_t{e.owner}}) {
    h = (h ^ part) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h | 1;  // 0 marks a free place
}

uint64_t* seen_once_set(FileCache& cache, uint64_t h) ZEQ_REQUIRES(cache.mutex) {
  // The set from the high bits: the low bit of every name is set.
  static_assert(kSeenOnceSets <= uint64_t{1} << 11);
  return cache.seen_once[h >> 53 & (kSeenOnceSets - 1)];
}

// Whether the page goes into the cache; remembers its name either way. Past
// the first few megabytes a page earns its place with its second read: a
// process that reads a large table once (one query, then exit) decodes it
// through the same few slots instead of into fresh memory, whose first
// touch costs more than a second decode would.
bool admitted(FileCache& cache, uint32_t page, const CatalogEntry& entry, bool first_read = true)
    ZEQ_REQUIRES(cache.mutex) {
  const uint64_t h = name_hash(page, entry);
  uint64_t* const set = seen_once_set(cache, h);
  uint64_t* place = nullptr;
  for (uint32_t way = 0; way < kSeenOnceWays; ++way) {
    if (set[way] == h) return true;
    if (set[way] == 0 && place == nullptr) place = &set[way];
  }
  if (place == nullptr) place = &set[cache.seen_once_cursor++ % kSeenOnceWays];
  *place = h;
  return first_read && g_bytes.load(std::memory_order_relaxed) <= g_first_read_bytes.load(std::memory_order_relaxed);
}

// Whether a table of `run_pages` pages (0: not known) may put its pages in at
// their first read: not one whose pages alone pass the first-read bytes.
bool first_read_fits(uint32_t run_pages) {
  return uint64_t{run_pages} * kSharedCachePageBytes <= g_first_read_bytes.load(std::memory_order_relaxed);
}

// A page that went in needs its name no longer: the place goes to the next.
void forget_seen(FileCache& cache, uint32_t page, const CatalogEntry& entry) ZEQ_REQUIRES(cache.mutex) {
  const uint64_t h = name_hash(page, entry);
  uint64_t* const set = seen_once_set(cache, h);
  for (uint32_t way = 0; way < kSeenOnceWays; ++way) {
    if (set[way] == h) set[way] = 0;
  }
}

}  // namespace

void set_shared_page_cache_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool shared_page_cache_enabled() { return g_enabled.load(std::memory_order_relaxed); }

uint64_t shared_page_cache_bound() {
  const uint64_t limit = memory_budget().limit.load(std::memory_order_relaxed);
  return limit == 0 ? kSharedCacheNoLimitBytes : limit / kSharedCacheLimitShare;
}

void set_shared_page_cache_reclaim(bool on) { g_reclaim.store(on, std::memory_order_relaxed); }

uint64_t set_shared_page_cache_first_read_bytes(uint64_t bytes) {
  return g_first_read_bytes.exchange(bytes, std::memory_order_relaxed);
}

uint64_t shared_page_cache_drop_unleased() {
  MutexGuard<Mutex> list(g_list_mutex);
  uint64_t freed = 0;
  for (FileCache* cache : g_list) {
    if (cache == nullptr) continue;
    MutexGuard<Mutex> guard(cache->mutex);
    freed += evict_oldest(*cache, UINT64_MAX);
  }
  return freed;
}

uint64_t shared_page_cache_bytes() { return g_bytes.load(std::memory_order_relaxed); }

SharedPageCacheCounters shared_page_cache_counters() {
  return {g_hits.load(std::memory_order_relaxed), g_misses.load(std::memory_order_relaxed),
          g_inserted.load(std::memory_order_relaxed), g_evicted.load(std::memory_order_relaxed)};
}

bool shared_page_find(FileRecord& file, uint32_t page, const CatalogEntry& entry, SharedPageLease* lease) {
  *lease = SharedPageLease{};
  if (!cacheable(entry) || !shared_page_cache_enabled()) return false;
  FileCache* cache = cache_of(file, false);
  if (cache == nullptr) return false;
  uint64_t low = 0;
  uint64_t high = 0;
  if (!held_reader_stamp_range(file, &low, &high)) return false;
  MutexGuard<Mutex> guard(cache->mutex);
  Node* node = find_node(*cache, page, entry);
  if (node == nullptr || high > node->valid_through) {
    g_misses.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ++node->leases;
  make_newest(*cache, node);
  lease->page = node->bytes();
  lease->node = node;
  g_hits.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void shared_page_release(SharedPageLease* lease) {
  if (lease == nullptr || lease->node == nullptr) return;
  auto* node = static_cast<Node*>(lease->node);
  FileCache* cache = node->owner;
  if (cache == nullptr) {
    MutexGuard<Mutex> list(g_list_mutex);
    if (--node->leases == 0) free_node(node);
  } else {
    MutexGuard<Mutex> guard(cache->mutex);
    if (--node->leases == 0 && node->linked == 0) free_node(node);
  }
  *lease = SharedPageLease{};
}

namespace {

// A node for the page with room made for it, not yet linked; null when the
// cache cannot or should not take it. With `heap` the node's page is that
// block (the caller's until a node is answered), else a fresh page slot.
Node* reserve_node(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint8_t* heap = nullptr) {
  if (!cacheable(entry) || !shared_page_cache_enabled()) return nullptr;
  uint64_t low = 0;
  uint64_t high = 0;
  if (!held_reader_stamp_range(file, &low, &high)) return nullptr;
  FileCache* cache = cache_of(file, true);
  if (cache == nullptr) return nullptr;
  const uint64_t bound = shared_page_cache_bound();
  if (bound < kNodeBytes) return nullptr;
  {
    MutexGuard<Mutex> guard(cache->mutex);
    const uint64_t held = g_bytes.load(std::memory_order_relaxed);
    if (held + kNodeBytes > bound) evict_oldest(*cache, held + kNodeBytes - bound);
    if (g_bytes.load(std::memory_order_relaxed) + kNodeBytes > bound) return nullptr;
  }
  // Only from room the budget has: a cache page is never worth a refusal.
  const MemoryBudget& budget = memory_budget();
  const uint64_t limit = budget.limit.load(std::memory_order_relaxed);
  if (limit != 0 && budget.in_use.load(std::memory_order_relaxed) + kNodeBytes + 16 > limit) return nullptr;
  void* block = mem_alloc(kNodeHead);
  if (block == nullptr) return nullptr;
  void* data = heap != nullptr ? heap : mem_alloc_page_slot();
  if (data == nullptr) {
    mem_free(block);
    return nullptr;
  }
  g_bytes.fetch_add(kNodeBytes, std::memory_order_relaxed);
  auto* node = new (block) Node();
  node->data = static_cast<uint8_t*>(data);
  node->heap = heap != nullptr ? 1 : 0;
  node->page = page;
  node->key = entry;
  node->valid_through = low;
  node->owner = cache;
  return node;
}

// Links a filled node in place of any unleased one of the same page; a
// leased twin stays, and the node is then left unlinked (freed at its last
// lease, or at once without one). Takes `leases` leases on the node.
void link_node(Node* node, uint32_t leases) {
  FileCache* cache = node->owner;
  MutexGuard<Mutex> guard(cache->mutex);
  node->leases += leases;
  if (!admitted(*cache, node->page, node->key, node->first_read != 0)) {
    // Read once so far: the lease (if any) reads it unlinked, and its last
    // release gives the slot back for the next page.
    if (node->leases == 0) free_node(node);
    return;
  }
  if (Node* raced = find_node(*cache, node->page, node->key)) {
    if (raced->leases == 0) {
      drop_node(*cache, raced);
    } else {
      if (node->leases == 0) free_node(node);
      return;
    }
  }
  Node*& head = cache->buckets[bucket_of(node->key.frame_page, node->key.slot)];
  node->bucket_next = head;
  head = node;
  make_newest(*cache, node);
  node->linked = 1;
  forget_seen(*cache, node->page, node->key);
  g_inserted.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void shared_page_offer(FileRecord& file, uint32_t page, const CatalogEntry& entry, const uint8_t* image,
                       uint32_t run_pages) {
  if (!cacheable(entry) || image == nullptr || !shared_page_cache_enabled()) return;
  uint64_t low = 0;
  uint64_t high = 0;
  if (!held_reader_stamp_range(file, &low, &high)) return;
  FileCache* cache = cache_of(file, true);
  if (cache == nullptr) return;
  {
    MutexGuard<Mutex> guard(cache->mutex);
    if (Node* old = find_node(*cache, page, entry)) {
      if (old->leases == 0) {
        std::memcpy(old->bytes(), image, kSharedCachePageBytes);
        old->valid_through = low;
        make_newest(*cache, old);
        return;
      }
      drop_node(*cache, old);
    }
    // Nothing is copied for a page not taken yet (admitted).
    if (!admitted(*cache, page, entry, first_read_fits(run_pages))) return;
  }
  Node* node = reserve_node(file, page, entry);
  if (node == nullptr) return;
  std::memcpy(node->bytes(), image, kSharedCachePageBytes);
  link_node(node, 0);
}

void shared_page_adopt(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint8_t* image) {
  if (image == nullptr) return;
  if (!cacheable(entry) || !shared_page_cache_enabled()) {
    mem_free(image);
    return;
  }
  uint64_t low = 0;
  uint64_t high = 0;
  FileCache* cache = held_reader_stamp_range(file, &low, &high) ? cache_of(file, true) : nullptr;
  if (cache == nullptr) {
    mem_free(image);
    return;
  }
  {
    MutexGuard<Mutex> guard(cache->mutex);
    // An older copy of the same name goes (a leased one once its lease ends).
    if (Node* old = find_node(*cache, page, entry)) drop_node(*cache, old);
    if (!admitted(*cache, page, entry)) {
      mem_free(image);
      return;
    }
  }
  Node* node = reserve_node(file, page, entry, image);
  if (node == nullptr) {
    mem_free(image);
    return;
  }
  link_node(node, 0);
}

uint8_t* shared_page_take(FileRecord& file, uint32_t page, const CatalogEntry& entry) {
  if (!cacheable(entry) || !shared_page_cache_enabled()) return nullptr;
  FileCache* cache = cache_of(file, false);
  if (cache == nullptr) return nullptr;
  uint64_t low = 0;
  uint64_t high = 0;
  if (!held_reader_stamp_range(file, &low, &high)) return nullptr;
  Node* node = nullptr;
  {
    MutexGuard<Mutex> guard(cache->mutex);
    node = find_node(*cache, page, entry);
    // The terms of a find, and no reader: the block is about to change.
    if (node == nullptr || node->heap == 0 || node->leases != 0 || high > node->valid_through) return nullptr;
    unlink(*cache, node);
    g_hits.fetch_add(1, std::memory_order_relaxed);
  }
  uint8_t* const data = node->data;
  node->~Node();
  mem_free(node);
  g_bytes.fetch_sub(kNodeBytes, std::memory_order_relaxed);
  return data;
}

bool shared_page_reserve(FileRecord& file, uint32_t page, const CatalogEntry& entry, SharedPageSlot* slot,
                         uint32_t run_pages) {
  *slot = SharedPageSlot{};
  Node* node = reserve_node(file, page, entry);
  if (node == nullptr) return false;
  node->first_read = first_read_fits(run_pages) ? 1 : 0;
  slot->node = node;
  slot->page = node->bytes();
  return true;
}

void shared_page_publish(SharedPageSlot* slot, SharedPageLease* lease) {
  *lease = SharedPageLease{};
  auto* node = static_cast<Node*>(slot->node);
  *slot = SharedPageSlot{};
  if (node == nullptr) return;
  link_node(node, 1);
  lease->page = node->bytes();
  lease->node = node;
}

void shared_page_abandon(SharedPageSlot* slot) {
  if (slot->node != nullptr) free_node(static_cast<Node*>(slot->node));
  *slot = SharedPageSlot{};
}

void shared_page_forget_frame(FileRecord& file, uint64_t frame_page, uint8_t slot, uint8_t size_class) {
  (void)slot;
  (void)size_class;
  FileCache* cache = cache_of(file, false);
  if (cache == nullptr) return;
  MutexGuard<Mutex> guard(cache->mutex);
  // Frames of other classes may overlap this one's bytes: every frame of the
  // physical page goes.
  for (uint8_t s = 0; s < 4; ++s) {
    Node* node = cache->buckets[bucket_of(frame_page, s)];
    while (node != nullptr) {
      Node* next = node->bucket_next;
      if (node->key.frame_page == frame_page) drop_node(*cache, node);
      node = next;
    }
  }
}

}  // namespace zeq
