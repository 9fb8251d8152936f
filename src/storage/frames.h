// Frames: where the stored image of a logical page lies in the file.
//
// A physical page (262,144 bytes) is free, a system page (page 0 and the
// catalog copies), or cut into frames of one size class: class 1 has four
// frames of 64 KiB, class 2 two of 128 KiB, class 3 the whole page; class 0
// (an all-zero image) takes no frame. The FrameMap keeps one byte per
// physical page: bits 0-2 its kind (0 free, 1-3 the class, 4 system), bits
// 4-7 the mask of taken slots.
//
// Invariants:
//  1. A frame is claimed by at most one catalog entry (or deferred frame);
//     claiming a taken place is damage (70001), never a silent share.
//  2. A frame that a committed catalog named is never released at once: it is
//     deferred, retired at commit with the commit stamp and the pin
//     generation, and given back only when no reader stamp at or below its
//     retire stamp and no pinned version of that generation remain.
//  3. The file is cut only past its last page in use, and never below page 1.
//  4. The map can always be rebuilt from the catalog; a stale map is rebuilt
//     before any use, and a lost deferral only makes the map stale.
//
// The FrameHolder is the part of the catalog holder that this module owns
// (map, deferred frames, reader bound, copy pages, file end); the catalog
// embeds it. The catalog side of a commit (turning deferred frames into
// retired entries, freeing retired entries, claiming every entry's frame)
// lives with the catalog, which this module reaches through FrameCatalogHooks.
//
// Threads: a holder belongs to the one writer of its database. The scratch
// leases are process-wide and safe from any thread.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/file_layer.h"

namespace zeq {

constexpr uint64_t kFramePageBytes = 262144;
constexpr uint8_t kFrameKindFree = 0;
constexpr uint8_t kFrameKindSystem = 4;
constexpr uint64_t kFrameMapInitialBytes = 256;
constexpr uint64_t kDeferredInitialCapacity = 64;

constexpr uint64_t kFrameClassBytes[4] = {0, 65536, 131072, 262144};
constexpr uint32_t kFramesPerPage[4] = {0, 4, 2, 1};

// The class an encoded image of n bytes needs.
constexpr uint8_t frame_class_for_length(uint64_t n) {
  return n == 0 ? 0 : n <= kFrameClassBytes[1] ? 1 : n <= kFrameClassBytes[2] ? 2 : 3;
}

struct FrameRef {
  uint64_t page = 0;
  uint8_t slot = 0;
  uint8_t size_class = 0;
};
// Class 0 or page 0 names no frame.
constexpr bool frame_ref_empty(const FrameRef& ref) { return ref.size_class == 0 || ref.page == 0; }

struct FrameMap {
  uint64_t length = 0;       // bytes of the array; pages at or past it count as free
  uint8_t* bytes = nullptr;  // accounted, grown by doubling from 256, new bytes zero
  uint64_t page_count = 0;   // physical pages in use: searched below, appended at
  uint64_t cursors[4] = {};  // [0] free pages, [1]-[3] per class
  uint8_t class_exhausted[4] = {};
  uint8_t no_free_page = 0;
};

struct DeferredFrames {
  uint64_t count = 0;
  uint64_t capacity = 0;
  FrameRef* frames = nullptr;       // accounted, parallel to generations
  uint64_t* generations = nullptr;  // pin generation at which each frame was given up
  uint8_t failed = 0;               // an append could not grow the arrays
};

struct PageEncodeCache;

// What one copy page in the file was last written or found to hold, by the
// stamps of the (at most two) catalog chunks its entries lie in and the
// number of its entries.
struct CopyPageMark {
  uint64_t stamps[2] = {};
  uint64_t records = 0;
};
// The marks of one catalog copy, valid for the copy at first_page with
// `pages` pages; none while `marks` is null. With them, the bytes the file
// holds in the copy's first page and the entries they were packed from, so
// that a commit patches that page in memory instead of reading it back:
// valid exactly as long as the marks, and dropped with them.
struct CopyMarks {
  CopyPageMark* marks = nullptr;
  uint32_t first_page = 0;
  uint32_t pages = 0;
  uint8_t* first_image = nullptr;    // a whole copy page, accounted
  uint8_t* first_entries = nullptr;  // the CatalogEntry records packed into it, accounted
  uint64_t first_records = 0;
  uint64_t first_room = 0;  // entries first_entries has room for
};

// The row-map page a one-page save packed last, kept so that the next save of
// that stored page repacks only the entries written since: the packed page
// of the row-map content whose image token (rowmap_version.h) is `token`.
// Judged by that token alone, which a change of the entries outside the
// writer's marks (a reload, a rollback, another writer's commit read in)
// never carries, so nothing here can outlive the content it was packed from.
struct KeptRowMapImage {
  uint8_t* image = nullptr;  // kFramePageBytes, made at its first use
  uint64_t token = 0;        // 0: nothing kept
  uint64_t covered = 0;      // the covered count it was packed at
  uint32_t index = 0;        // the stored page's index within its map
};

// A frame this writer filled, with the kind and owner of the page it held.
struct RecentFrame {
  FrameRef frame;
  uint16_t owner = 0;
  uint8_t kind = 0;
};
inline constexpr uint32_t kRecentFrames = 8;

struct FrameHolder {
  FrameMap map;
  DeferredFrames deferred;
  int64_t oldest_reader_stamp = -1;  // of the last probe; -1 for none
  uint32_t copy_a = 0;               // first file pages of the current catalog copies
  uint32_t copy_b = 0;
  uint32_t pages_per_copy = 0;
  uint32_t old_copy_a = 0;  // superseded copies, kept until the next commit is durable
  uint32_t old_copy_b = 0;
  uint32_t old_pages_per_copy = 0;
  uint64_t file_end = 0;  // the file's length as this process made it
  // The file's length at the last load or landed commit: frames past it hold
  // nothing but this transaction's own writes, so none is worth reading back.
  uint64_t settled_end = 0;
  uint8_t compression_off = 0;
  uint8_t map_stale = 1;  // a fresh or freed holder starts stale
  // A frame write or a commit's sync failed: what reads back from a free
  // frame may be cached bytes the disk never got, so frames are written
  // whole from then on instead of only where they differ.
  uint8_t frames_in_doubt = 0;
  PageEncodeCache* encode_cache = nullptr;  // the writer's, made at its first compressed page
  // A page the writer builds row-map and schema images in, kept across
  // commits so that it is not mapped and faulted in anew each time. Its
  // bytes mean nothing between uses.
  uint8_t* build_page = nullptr;
  KeptRowMapImage kept_rowmap;
  // The highest file page of a frame the coming commit retired (0: none),
  // for the trim after it.
  uint64_t retired_top_page = 0;
  // Copies A and B as this writer last wrote or compared them.
  CopyMarks copy_marks[2];
  // The frames filled last, oldest first: hints of where an image of the
  // same page lies, whatever the map now says of them.
  RecentFrame recent[kRecentFrames];
  uint32_t recent_count = 0;
};

// Forgets what the copies were known to hold (after a failed write or sync
// of one, whose bytes on the disk are then unknown).
void copy_marks_forget(FrameHolder& holder);
// Forgets what one copy was known to hold, and frees what kept it.
void copy_marks_drop(CopyMarks& copy);

inline uint8_t frame_byte_kind(uint8_t byte) { return byte & 0x07; }
inline uint8_t frame_byte_mask(uint8_t byte) { return byte >> 4; }
// The byte of a page; 0 (free) at or past the array.
uint8_t frame_byte(const FrameMap& map, uint64_t page);

// page * 262,144 + slot * the class's frame size; a class above 3 stops the process.
uint64_t frame_offset(uint64_t page, uint32_t slot, uint8_t size_class);
// A page outside the map stops the process: callers grow the map first.
void frame_set(FrameMap& map, uint64_t page, uint8_t kind, uint8_t slot_mask);
bool framemap_reset(FrameMap& map, uint64_t page_count);
bool framemap_mark_pages(FrameMap& map, uint64_t first_page, uint64_t count);
// 70001 for an impossible reference or a taken place; 40002 when the map cannot grow.
Status frame_claim(FrameMap& map, const FrameRef& ref);
// An empty reference (page 0) when nothing can be had; the caller reports 40002.
FrameRef framemap_alloc(FrameMap& map, uint8_t size_class);
// The lowest place below page_limit, without cursors; empty when none.
FrameRef framemap_alloc_below(FrameMap& map, uint8_t size_class, uint64_t page_limit);
void frame_release(FrameMap& map, const FrameRef& ref);
// Notes a frame just filled with an image of a page of the kind and owner.
void frame_note_filled(FrameHolder& holder, const FrameRef& ref, uint8_t kind, uint16_t owner);
// The newest noted frame of the class that held a page of the kind and owner
// and is free in the map now, claimed; empty when none. A page rewritten by
// every commit so lands where an earlier image of itself lies, and its write
// is mostly blocks the frame already holds, even when other pages of its
// class were given up meanwhile.
FrameRef framemap_take_filled_before(FrameHolder& holder, uint8_t size_class, uint8_t kind, uint16_t owner);

// Class 0 does nothing (true); false, with the failed byte set, when the
// arrays cannot grow.
bool defer_frame(FrameHolder& holder, const FrameRef& ref, uint64_t pin_generation);
// Empties the deferred list, keeping its arrays (the catalog has retired them).
void deferred_frames_clear(FrameHolder& holder);
void drop_old_catalog_pages(FrameHolder& holder);

// The two ends of a map rebuild; the catalog claims every entry's frame
// between them (70001 for a taken or impossible frame). Begin resets the map
// to the holder's page count and marks page 0 and the current and superseded
// copies as system pages; finish claims the deferred frames and clears the
// stale byte. 40002 when the map cannot grow.
Status framemap_rebuild_begin(FrameHolder& holder);
Status framemap_rebuild_finish(FrameHolder& holder);

struct FrameCatalogHooks {
  void* user = nullptr;
  // Rebuilds a stale map from the catalog (framemap_rebuild_begin, a claim per
  // entry, framemap_rebuild_finish).
  Status (*rebuild_map)(void* user, FrameHolder& holder) = nullptr;
  // The first pin generation of the oldest pinned catalog version, read under
  // the pin block's spin word; all ones when none is pinned.
  uint64_t (*oldest_pin_generation)(void* user) = nullptr;
  // Frees the retired entries whose retire stamp is at most reader_bound and
  // whose generation is at most pin_bound, releasing their frames in the map
  // when it is not stale.
  void (*free_retired)(void* user, FrameHolder& holder, uint64_t pin_bound, uint64_t reader_bound) = nullptr;
};

// After a commit to new_stamp: probes the readers, drops superseded catalog
// pages, rebuilds a stale map, reclaims what no reader can see and cuts the
// file after its last page in use, except a single free last page that a
// frame this commit retired lay on (the next commit's shadow of the same
// page takes it back). A stale map without a rebuild hook gives
// 90001. A failed length change leaves the page count and file end as they
// were and is the result.
Status trim_after_commit(FileRecord& file, FrameHolder& holder, uint64_t new_stamp, const FrameCatalogHooks& hooks);
// Frees the arrays and resets the holder to a fresh, stale one.
void framemap_free(FrameHolder& holder);
// The holder's build page (kFramePageBytes), made at its first use; null when
// refused.
uint8_t* frame_build_page(FrameHolder& holder);
// The kept row-map image's page, made at its first use (nothing kept then);
// null when refused.
uint8_t* frame_kept_rowmap_page(FrameHolder& holder);

// ---- Scratch leases ----

constexpr uint64_t kScratchLeaseBytes = 524288;

struct ScratchLease {
  uint64_t size = 0;  // kScratchLeaseBytes, or 0 when nothing could be had
  uint8_t* data = nullptr;
};

// One of the 8 process-wide buffers, or a private one when all are claimed.
ScratchLease take_scratch_page();
void give_scratch_page(ScratchLease lease);

}  // namespace zeq
