// The shared page cache: decoded, checked pages of one database file, kept
// for every handle of this process on that file (the file's entry in the
// open-file registry holds it), so that a page is read, decoded and checked
// once however many runs and row calls read it.
//
// A cached page is named by its logical page number and the storage fields of
// its catalog entry (frame, class, codec, stored length, stride, CRC, kind,
// owner): a reader finds it only when its own version names exactly that.
// Frames are written only when no reader can see them, so equal fields mean
// equal bytes, with two exceptions the cache closes itself:
//  1. A frame this process writes (a page the transaction owns rewritten in
//     place, a frame freed and claimed again) is forgotten at the write
//     (shared_page_forget_frame).
//  2. A frame another process claims again after it was freed lies outside
//     this process's sight. A cached page therefore keeps the lowest reader
//     stamp the reading record held (valid_through), and serves only records
//     whose every stamp is at or below it: a frame is given back only once no
//     reader holds a stamp at or below the commit that retired it, so a
//     version that a record at or below that stamp reads cannot name the
//     frame's next life. A record without a stamp neither finds nor offers.
//
// Until the cache holds kSharedCacheFirstReadBytes a page read goes in at
// once; past that, and for every page of a table whose pages alone would
// pass that figure, a page is kept from its second read on: its first read
// (a lease or an offer) only remembers its name, and a lease of it reads a
// slot that goes back at its release, so a large table read once passes
// through a few slots rather than taking fresh memory for every page.
//
// The cache is bounded: all files together hold at most the share of the
// memory limit below (or kSharedCacheNoLimitBytes without a limit); the least
// recently used page that no lease holds goes first. Its pages are charged
// to the memory budget like any allocation, and a refused reservation
// anywhere takes them back first (set_memory_reclaim_hook), so the cache
// never makes a caller fail for memory. A page that cannot be had is simply
// not cached.
//
// Threads: safe from any thread; each file's cache has its own mutex, never
// held across a read of the file or an allocation.
#pragma once

#include <cstdint>

#include "storage/catalog_entry.h"
#include "storage/file_layer.h"

namespace zeq {

// The cache's share of the memory limit: one part in this many.
inline constexpr uint64_t kSharedCacheLimitShare = 8;
inline constexpr uint64_t kSharedCacheNoLimitBytes = uint64_t{256} << 20;
inline constexpr uint64_t kSharedCachePageBytes = 262144;
inline constexpr uint64_t kSharedCacheFirstReadBytes = uint64_t{8} << 20;

// On by default. On, every read and offer goes through the cache; off, both
// do nothing (pages already held stay until evicted or their file closes).
void set_shared_page_cache_enabled(bool on);
bool shared_page_cache_enabled();

// A cached page held for reading: it is neither freed nor changed while held.
struct SharedPageLease {
  const uint8_t* page = nullptr;  // 262,144 bytes
  void* node = nullptr;
};

// True with a held lease when the file's cache holds the page as `entry`
// names it and the record's stamps allow it.
bool shared_page_find(FileRecord& file, uint32_t page, const CatalogEntry& entry, SharedPageLease* lease);
void shared_page_release(SharedPageLease* lease);

// Offers a page just decoded and checked; copied in when room can be had.
// `run_pages` as for shared_page_reserve.
void shared_page_offer(FileRecord& file, uint32_t page, const CatalogEntry& entry, const uint8_t* image,
                       uint32_t run_pages = 0);

// A writer's page handed over instead of copied. Adopt: a page just written,
// decoded, in a heap block of 262,144 bytes (mem_alloc), belongs to the cache
// from the call on, cached on the terms of an offer or freed. Take: a page
// that came in by adoption, when the record's stamps allow it and no lease
// holds it, leaves the cache as that block, the caller's to change and free;
// null otherwise (read the page as usual). Other records then decode the
// page afresh, as after an eviction.
void shared_page_adopt(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint8_t* image);
uint8_t* shared_page_take(FileRecord& file, uint32_t page, const CatalogEntry& entry);

// A page read straight into the cache, without a copy: reserve a slot (true
// when room can be had, on the terms of an offer), fill its 262,144 bytes,
// then either publish it, checked, or abandon it. A published slot comes
// back as a held lease; the slot is empty after either call. `run_pages` is
// how many pages the page's table holds of its kind (0: not known): a table
// whose pages alone would pass kSharedCacheFirstReadBytes is read once
// through a few slots as past that figure, its pages kept from their second
// read on, so that a process that reads it once (a query, then exit) takes
// no fresh memory for its first pages either.
struct SharedPageSlot {
  uint8_t* page = nullptr;
  void* node = nullptr;
};
bool shared_page_reserve(FileRecord& file, uint32_t page, const CatalogEntry& entry, SharedPageSlot* slot,
                         uint32_t run_pages = 0);
void shared_page_publish(SharedPageSlot* slot, SharedPageLease* lease);
void shared_page_abandon(SharedPageSlot* slot);

// Forgets whatever the cache holds from the frame (about to be written).
void shared_page_forget_frame(FileRecord& file, uint64_t frame_page, uint8_t slot, uint8_t size_class);

// Evicts every page of every file that no lease holds; the bytes freed.
uint64_t shared_page_cache_drop_unleased();
// Fault sweeps refuse every allocation in turn: with reclaim off, a refused
// reservation leaves the cached pages in place (they count as any memory
// held) instead of being met from them. On by default.
void set_shared_page_cache_reclaim(bool on);
// The bytes held below which a page goes in at its first read (for tests);
// answers the old figure.
uint64_t set_shared_page_cache_first_read_bytes(uint64_t bytes);

// The bytes of cached pages and cache records of every file, and the
// process's bound on them.
uint64_t shared_page_cache_bytes();
uint64_t shared_page_cache_bound();

// Counters for tests and benchmarks (process-wide, since start).
struct SharedPageCacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserted = 0;
  uint64_t evicted = 0;
};
SharedPageCacheCounters shared_page_cache_counters();

}  // namespace zeq
